// The speech bubble: a box of text with an arrow to what it speaks about. A dragged box (or a
// click) places the box, the next press places the arrow's tip, and the editor opens in the box.

import { norm, inside, segmentDistance } from '../geometry.js';
import { tinted } from '../objects.js';
import { reflowBox, drawLines } from '../text-layout.js';
import { drawArrow } from './shapes.js';

// The text box a drag (or a click) gives.
export const bubbleDragBox = (o) => {
  const r = norm(o.x1, o.y1, o.x2 - o.x1, o.y2 - o.y1);
  return r.width > 10 && r.height > 10
    ? { textX: r.x, textY: r.y, textWidth: r.width, textHeight: r.height, fixed: true }
    : { textX: o.x1, textY: o.y1, textWidth: 120, textHeight: 40, fixed: false };
};

const H = 10;

export const bubbleTool = {
  tools: { 'comment-bubble': { hint: 'Drag a text box, then click where the arrow points', label: 'Bubble' } },
  menu: [
    {
      slice: 'text-comment', tool: 'comment-bubble', label: 'Bubble',
      icon(ctx) {
        ctx.beginPath();
        ctx.roundRect(-H, -H * 0.8, 2 * H, H * 1.3, 3);
        ctx.moveTo(-H * 0.5, H * 0.5);
        ctx.lineTo(-H * 0.8, H);
        ctx.lineTo(-H * 0.1, H * 0.5);
        ctx.stroke();
      },
    },
  ],
  types: ['bubble'],
  drags: ['bubble-text-drag'],
  reopens: true,

  press(canvas, x, y) {
    if (canvas.bubblePlacement) canvas._finishBubble(x, y);
    else canvas._startAnnotationDrag('bubble-text-drag', x, y);
  },

  release(canvas, o) {
    canvas._endBubbleDrag(o);
  },

  preview(ctx, o, canvas) {
    canvas._drawDragPreview(ctx, o);
  },

  // `exceptBlur`: the id of the blur region being computed, which the box's window must not show.
  draw(ctx, o, canvas, exceptBlur) {
    const box = norm(o.textX, o.textY, o.textWidth, o.textHeight);
    drawArrow(ctx, box.x + box.width / 2, box.y + box.height / 2, o.targetX, o.targetY, o.lineWidth);
    if (box.width > 0 && box.height > 0) {
      // The box is a window onto the capture that hides the arrow's tail and the mark-up beneath,
      // but never a blurred secret: every blur region shows in it as it shows on its own, wherever
      // it lies in the stacking order.
      ctx.save();
      ctx.beginPath();
      ctx.rect(box.x, box.y, box.width, box.height);
      ctx.clip();
      ctx.drawImage(canvas._layers.background, box.x, box.y, box.width, box.height, box.x, box.y, box.width, box.height);
      for (const b of canvas.objects) if (b.type === 'blur' && b.id !== exceptBlur) canvas._drawObject(ctx, b);
      ctx.restore();
    }
    ctx.beginPath();
    ctx.roundRect(box.x, box.y, box.width, box.height, 6);
    ctx.fillStyle = tinted(o.fillColor || canvas._fillColor);
    ctx.fill();
    ctx.lineWidth = 2;
    ctx.strokeStyle = o.color;
    ctx.stroke();
    ctx.save();
    ctx.beginPath();
    ctx.rect(box.x, box.y, box.width, box.height);
    ctx.clip();
    drawLines(ctx, o, box.x + 8, box.y + 6, o.color);
    ctx.restore();
  },

  bounds(o) {
    return { x: o.textX, y: o.textY, width: o.textWidth, height: o.textHeight };
  },

  hitTest(o, px, py, t) {
    const box = { x: o.textX, y: o.textY, width: o.textWidth, height: o.textHeight };
    if (inside(px, py, box)) return true;
    const n = norm(box.x, box.y, box.width, box.height);
    return segmentDistance(px, py, o.targetX, o.targetY, n.x + n.width / 2, n.y + n.height / 2) < t;
  },

  translate(o, dx, dy) {
    return { targetX: o.targetX + dx, targetY: o.targetY + dy, textX: o.textX + dx, textY: o.textY + dy };
  },

  // The steps between the presses: the arrow placement (a box waits for the press at the arrow's
  // tip), then the bubble's text in the editor.
  reset(canvas) {
    canvas.bubblePlacement = false;
    canvas.bubbleBox = null;
    canvas.pendingBubble = null;
  },

  // Left behind, a box in placement went on following the pointer and took the tool's next press.
  leave(canvas) {
    canvas.bubblePlacement = false;
    canvas.bubbleBox = null;
  },

  cancel(canvas) {
    if (canvas.bubblePlacement) {
      bubbleTool.leave(canvas);
      return true;
    }
    if (!canvas.pendingBubble) return false;
    canvas.pendingBubble = null;
    canvas._removeEditor();
    return true;
  },

  waiting(canvas) {
    return Boolean(canvas.bubblePlacement || canvas.pendingBubble);
  },

  hover(canvas, x, y) {
    if (canvas.bubblePlacement) canvas._drawArrowPlacement(x, y);
  },

  // WebKit sends a leave as a drag's pointer capture ends: the box waiting for its arrow stays.
  holdsPreview(canvas) {
    return canvas.bubblePlacement;
  },

  overlayShown(canvas) {
    return Boolean(canvas.pendingBubble);
  },

  // While its text is typed: the arrow from the box's centre to the tip, and the box.
  drawOverlay(ctx, canvas) {
    if (!canvas.pendingBubble) return;
    const b = { ...canvas.pendingBubble };
    if (!b.textWidth || !b.textHeight) {
      b.textWidth = 120;
      b.textHeight = 40;
    }
    ctx.save();
    ctx.strokeStyle = canvas._color;
    ctx.lineCap = 'round';
    drawArrow(ctx, b.textX + b.textWidth / 2, b.textY + b.textHeight / 2, b.targetX, b.targetY, canvas._lineWidth);
    ctx.restore();
    canvas._bubbleBoxPreview(ctx, b);
  },

  scale(o, X, Y, sx, sy) {
    let x = X(o.textX);
    let y = Y(o.textY);
    let w = o.textWidth * sx;
    let h = o.textHeight * sy;
    if (w < 0) {
      x += w;
      w = -w;
    }
    if (h < 0) {
      y += h;
      h = -h;
    }
    return { textX: x, textY: y, textWidth: w, textHeight: h, ...reflowBox(o, w, h) };
  },
};

// These methods join the canvas element's own.
bubbleTool.methods = {
  _bubbleBoxPreview(ctx, b) {
    ctx.save();
    ctx.beginPath();
    ctx.roundRect(b.textX, b.textY, b.textWidth, b.textHeight, 6);
    ctx.fillStyle = tinted(this._fillColor, 0.26);
    ctx.fill();
    ctx.setLineDash([4, 4]);
    ctx.strokeStyle = this._color;
    ctx.lineWidth = 1;
    ctx.stroke();
    ctx.restore();
  },

  _drawArrowPlacement(x, y) {
    this.redrawAll();
    const ctx = this._ctx.preview;
    const b = this.bubbleBox;
    ctx.save();
    ctx.strokeStyle = this._color;
    ctx.lineCap = 'round';
    drawArrow(ctx, b.textX + b.textWidth / 2, b.textY + b.textHeight / 2, x, y, this._lineWidth);
    ctx.restore();
    this._bubbleBoxPreview(ctx, b);
  },

  _endBubbleDrag(o) {
    this.bubbleBox = bubbleDragBox(o);
    this.bubblePlacement = true;
    this._drawArrowPlacement(o.x2, o.y2);
  },

  _finishBubble(x, y) {
    const b = this.bubbleBox;
    this.bubblePlacement = false;
    this.bubbleBox = null;
    this.pendingBubble = { targetX: x, targetY: y, ...b };
    this.redrawAll();
    const size = b.fixed ? { width: Math.max(20, b.textWidth - 16), height: Math.max(20, b.textHeight - 12) } : null;
    this.openEditor(b.textX + 8, b.textY + 6, size);
    this._drawOverlay();
  },
};
