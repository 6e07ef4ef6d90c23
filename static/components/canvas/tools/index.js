// Every tool behind one interface, and the object-wide questions answered through it.
//
// A tool is a plain object:
//   tools                     the toolbar's tool names it serves
//   types                     the object types it makes and owns
//   drags                     in-progress types of its own (a box being dragged before an editor)
//   press(canvas, x, y, tool) starts making one (or places it, or opens what it needs)
//   move(o, x, y)             follows the pointer while one is in progress (default: the far corner)
//   release(canvas, o)        ends it: commits the object, or opens the next step
//   preview(ctx, o, canvas)   draws the one in progress (default: as it would be drawn)
//   draw(ctx, o, canvas, exceptBlur)  draws one; colour, width, caps and opacity are already set
//   bounds(o), hitTest(o, x, y, tolerance)
//   translate(o, dx, dy), scale(o, X, Y, sx, sy)  the fields that change when moved or scaled

import { HIT_TOLERANCE } from '../geometry.js';
import { blurTool } from './blur.js';
import { bubbleTool } from './bubble.js';
import { commentTool } from './comment.js';
import { emojiTool } from './emoji.js';
import { freehandTool } from './freehand.js';
import { shapesTool } from './shapes.js';
import { textTool } from './text.js';

const TOOLS = [freehandTool, shapesTool, textTool, bubbleTool, commentTool, emojiTool, blurTool];
const byTool = new Map(TOOLS.flatMap((t) => t.tools.map((name) => [name, t])));
const byType = new Map(TOOLS.flatMap((t) => t.types.map((type) => [type, t])));
const byDrag = new Map(TOOLS.flatMap((t) => (t.drags ?? []).map((type) => [type, t])));

export const toolNamed = (name) => byTool.get(name);
export const toolOfType = (type) => byType.get(type);
export const toolInProgress = (type) => byType.get(type) ?? byDrag.get(type);

const EMPTY = { x: 0, y: 0, width: 0, height: 0 };

export function boundingBox(o) {
  return toolOfType(o.type)?.bounds(o) ?? { ...EMPTY };
}

export function hitTest(o, px, py, t = HIT_TOLERANCE) {
  const tool = toolOfType(o.type);
  return tool ? tool.hitTest(o, px, py, t) : false;
}

export function translated(o, dx, dy) {
  return toolOfType(o.type)?.translate(o, dx, dy) ?? {};
}

export function scaled(o, X, Y, sx, sy) {
  return toolOfType(o.type)?.scale(o, X, Y, sx, sy) ?? {};
}
