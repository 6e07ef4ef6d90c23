// Every tool behind one interface, and the object-wide questions answered through it. A new tool
// is its module and one line in TOOLS; the canvas, the radial menu, the cursor hint and the
// settings' start tools find it here.
//
// A tool is a plain object:
//   tools                     the toolbar's tool names it serves, each with its cursor `hint` and,
//                             when it can be the tool a capture starts with, its settings `label`
//   menu                      its entries in the radial menu: {slice, label, tool, icon} or, for a
//                             wedge split in two, {slice, label, split: [inner, outer], icon};
//                             icon(ctx, look, tool) draws at (0, 0), `look` holding the icon colour
//                             and the menu's pen colour, fill colour and pen size
//   types                     the object types it makes and owns
//   drags                     in-progress types of its own (a box being dragged before an editor)
//   press(canvas, x, y, tool, shift)  starts making one (or places it, or opens what it needs)
//   move(o, x, y)             follows the pointer while one is in progress (default: the far corner)
//   release(canvas, o)        ends it: commits the object, or opens the next step
//   preview(ctx, o, canvas)   draws the one in progress (default: as it would be drawn)
//   draw(ctx, o, canvas, exceptBlur)  draws one; colour, width, caps and opacity are already set
//   bounds(o), hitTest(o, x, y, tolerance)
//   translate(o, dx, dy), scale(o, X, Y, sx, sy)  the fields that change when moved or scaled
// and, for a tool whose object takes more than one press (a step waits on the canvas), any of:
//   methods                   methods it adds to the canvas element
//   reset(canvas)             forgets a waiting step (a new session)
//   leave(canvas)             another tool's was chosen: a waiting step ends
//   enter(canvas)             one of its tools was chosen (also when it was the tool already)
//   cancel(canvas)            cancels a waiting step; true when there was one
//   waiting(canvas)           whether a step waits, which keeps the cursor hint away
//   hover(canvas, x, y)       the pointer moved (no button held for it)
//   holdsPreview(canvas)      the pointer leaving the canvas keeps the step's preview where it is
//   overlayShown(canvas), drawOverlay(ctx, canvas)  what a waiting step shows on the overlay layer
//   penSize(canvas, size)     the pen size changed
//   keepsEditor               the open text editor stays open when this tool is chosen
//   reopens                   a double-click opens its objects in the editor again

import { HIT_TOLERANCE } from '../geometry.js';
import { blurTool } from './blur.js';
import { bubbleTool } from './bubble.js';
import { commentTool } from './comment.js';
import { emojiTool } from './emoji.js';
import { freehandTool } from './freehand.js';
import { pointerTool } from './pointer.js';
import { sessionAreaTool } from './session-area.js';
import { shapesTool } from './shapes.js';
import { textTool } from './text.js';

// In the order of their entries in the radial menu.
export const TOOLS = [pointerTool, freehandTool, shapesTool, textTool, commentTool, bubbleTool, sessionAreaTool, blurTool, emojiTool];
const byTool = new Map(TOOLS.flatMap((t) => Object.keys(t.tools).map((name) => [name, t])));
const byType = new Map(TOOLS.flatMap((t) => (t.types ?? []).map((type) => [type, t])));
const byDrag = new Map(TOOLS.flatMap((t) => (t.drags ?? []).map((type) => [type, t])));

export const toolNamed = (name) => byTool.get(name);
export const toolOfType = (type) => byType.get(type);
export const toolInProgress = (type) => byType.get(type) ?? byDrag.get(type);

// The methods the tools add to the canvas element.
export const toolMethods = Object.assign({}, ...TOOLS.map((t) => t.methods ?? {}));

export const toolHint = (name) => byTool.get(name)?.tools[name].hint;

// The radial menu's entries of one slice, in order.
export const menuEntries = (slice) => TOOLS.flatMap((t) => (t.menu ?? []).filter((e) => e.slice === slice));

// [tool name, label] of every tool a capture can start with.
export const startTools = () =>
  TOOLS.flatMap((t) => Object.entries(t.tools).filter(([, about]) => about.label).map(([name, about]) => [name, about.label]));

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
