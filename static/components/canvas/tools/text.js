// The text tools: a dragged box (or a click) opens the editor; the typed text wraps to the box.
// 'text-filled' makes the same object with a tinted background.

import { inside } from '../geometry.js';
import { FONT_FAMILY, LINE_HEIGHT, tinted } from '../objects.js';
import { wrapText, widest, fitFontSize } from '../text-layout.js';

// The box a text object covers, its padding included.
export function textBox(o) {
  const padX = o.background ? 8 : 2;
  const padY = o.background ? 6 : 2;
  return { x: o.x - padX, y: o.y - padY, width: (o.measuredWidth ?? 0) + 2 * padX, height: (o.measuredHeight ?? 0) + 2 * padY };
}

// An object's wrapped lines, top-left at (x0, y0).
export function drawLines(ctx, o, x0, y0, color) {
  ctx.fillStyle = color;
  ctx.font = `${o.fontSize}px ${FONT_FAMILY}`;
  ctx.textBaseline = 'top';
  (o.lines || []).forEach((line, i) => ctx.fillText(line, x0, y0 + i * o.fontSize * LINE_HEIGHT));
}

export const textTool = {
  tools: ['text', 'text-filled'],
  types: ['text'],
  drags: ['text-drag'],

  press(canvas, x, y) {
    canvas._startAnnotationDrag('text-drag', x, y);
  },

  release(canvas, o) {
    canvas._endTextDrag(o);
  },

  preview(ctx, o, canvas) {
    canvas._drawDragPreview(ctx, o);
  },

  draw(ctx, o, canvas) {
    if (o.background) {
      const b = textBox(o);
      ctx.beginPath();
      ctx.roundRect(b.x, b.y, b.width, b.height, 4);
      ctx.fillStyle = tinted(o.fillColor || canvas._fillColor, 0.26);
      ctx.fill();
    }
    drawLines(ctx, o, o.x, o.y, o.color);
  },

  bounds(o) {
    return textBox(o);
  },

  hitTest(o, px, py) {
    return inside(px, py, textBox(o));
  },

  translate(o, dx, dy) {
    return { x: o.x + dx, y: o.y + dy };
  },

  scale(o, X, Y, sx, sy) {
    const targetW = Math.abs(o.measuredWidth * sx);
    const targetH = Math.abs(o.measuredHeight * sy);
    const fontSize = fitFontSize(o.text, targetW, 4, 300, 20, (lines, size) => lines.length * size * LINE_HEIGHT <= targetH);
    const lines = wrapText(o.text, targetW, fontSize);
    return {
      x: X(o.x), y: Y(o.y), fontSize, lines,
      measuredWidth: widest(lines, fontSize),
      measuredHeight: lines.length * fontSize * LINE_HEIGHT,
    };
  },
};
