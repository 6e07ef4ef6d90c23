// The comment tool: a dragged focus rectangle, then a press on the side where the comment box goes
// (the nearest side with room), then the editor in that box.

import { norm, inside, union, padOf } from '../geometry.js';
import { ORANGE, FONT_FAMILY, tinted, dashedRect } from '../objects.js';
import { reflowBox, drawLines } from '../text-layout.js';

const COMMENT_MAX_WIDTH = 480;
const COMMENT_MAX_HEIGHT = 240;
const COMMENT_DEFAULT_HEIGHT = 60;
const COMMENT_MIN_AREA = 5000;
const SIDES = ['top', 'bottom', 'left', 'right'];
export const NO_ROOM = 'No area remaining for text area. Please choose a smaller focus area, or use another tool.';

// The comment box on one side of a focus rectangle inside a W × H canvas, or null.
export function commentBoxFor(side, focus, W, H) {
  const { x: fx, y: fy, width: fw, height: fh } = focus;
  const available = { top: fy, bottom: H - (fy + fh), left: fx, right: W - (fx + fw) }[side];
  if (!(available > 0)) return null;
  if (side === 'top' || side === 'bottom') {
    const height = Math.min(COMMENT_DEFAULT_HEIGHT, available, COMMENT_MAX_HEIGHT);
    const width = Math.min(fw, 720);
    return { x: fx, y: side === 'top' ? fy - height : fy + fh, width, height };
  }
  const width = Math.min(fw, available, COMMENT_MAX_WIDTH);
  const height = Math.min(fh, COMMENT_MAX_HEIGHT);
  return { x: side === 'left' ? fx - width : fx + fw, y: fy, width, height };
}

export function fittingSides(focus, W, H) {
  return SIDES.filter((side) => {
    const b = commentBoxFor(side, focus, W, H);
    return b && b.width * b.height >= COMMENT_MIN_AREA;
  });
}

export function nearestSide(focus, x, y, W, H) {
  const fits = fittingSides(focus, W, H);
  const nx = (x - (focus.x + focus.width / 2)) / (focus.width / 2);
  const ny = (y - (focus.y + focus.height / 2)) / (focus.height / 2);
  const h = nx > 0 ? 'right' : 'left';
  const v = ny > 0 ? 'bottom' : 'top';
  const oppositeH = h === 'right' ? 'left' : 'right';
  const oppositeV = v === 'bottom' ? 'top' : 'bottom';
  const order = Math.abs(nx) > Math.abs(ny) ? [h, v, oppositeV, oppositeH] : [v, h, oppositeH, oppositeV];
  return order.find((side) => fits.includes(side)) ?? null;
}

const H = 10;

export const commentTool = {
  tools: { 'comment-area': { hint: '1. Drag to select focus area  2. Pick a side', label: 'Comment' } },
  menu: [
    {
      slice: 'text-comment', tool: 'comment-area', label: 'Note',
      icon(ctx) {
        ctx.beginPath();
        ctx.moveTo(-H * 0.7, -H);
        ctx.lineTo(H * 0.3, -H);
        ctx.lineTo(H * 0.7, -H * 0.6);
        ctx.lineTo(H * 0.7, H);
        ctx.lineTo(-H * 0.7, H);
        ctx.closePath();
        ctx.moveTo(H * 0.3, -H);
        ctx.lineTo(H * 0.3, -H * 0.6);
        ctx.lineTo(H * 0.7, -H * 0.6);
        ctx.moveTo(-H * 0.4, 0);
        ctx.lineTo(H * 0.4, 0);
        ctx.moveTo(-H * 0.4, H * 0.45);
        ctx.lineTo(H * 0.4, H * 0.45);
        ctx.stroke();
      },
    },
  ],
  types: ['comment'],
  drags: ['comment-drag'],
  reopens: true,

  press(canvas, x, y) {
    if (canvas.commentPhase === 'side') canvas._confirmSide(x, y);
    else canvas._startAnnotationDrag('comment-drag', x, y);
  },

  release(canvas, o) {
    canvas._endFocusDrag(o);
  },

  preview(ctx, o, canvas) {
    canvas._drawDragPreview(ctx, o);
  },

  draw(ctx, o, canvas) {
    const focus = norm(o.focusX, o.focusY, o.focusWidth, o.focusHeight);
    const box = norm(o.commentX, o.commentY, o.commentWidth, o.commentHeight);
    canvas._washedFocus(ctx, focus, ORANGE);
    ctx.fillStyle = tinted(o.fillColor || canvas._fillColor);
    ctx.fillRect(box.x, box.y, box.width, box.height);
    ctx.lineWidth = 1;
    ctx.strokeStyle = o.color || ORANGE;
    ctx.strokeRect(box.x, box.y, box.width, box.height);
    ctx.save();
    ctx.beginPath();
    ctx.rect(box.x, box.y, box.width, box.height);
    ctx.clip();
    drawLines(ctx, o, box.x + 8, box.y + 6, o.color || '#e6edf3');
    ctx.restore();
  },

  bounds(o) {
    const pad = padOf(o);
    const b = union([
      norm(o.focusX, o.focusY, o.focusWidth, o.focusHeight),
      norm(o.commentX, o.commentY, o.commentWidth, o.commentHeight),
    ]);
    return { x: b.x - pad, y: b.y - pad, width: b.width + 2 * pad, height: b.height + 2 * pad };
  },

  hitTest(o, px, py) {
    return (
      inside(px, py, { x: o.focusX, y: o.focusY, width: o.focusWidth, height: o.focusHeight }) ||
      inside(px, py, { x: o.commentX, y: o.commentY, width: o.commentWidth, height: o.commentHeight })
    );
  },

  translate(o, dx, dy) {
    return { focusX: o.focusX + dx, focusY: o.focusY + dy, commentX: o.commentX + dx, commentY: o.commentY + dy };
  },

  // The steps between the presses: the side phase (a focus area waits for the press that picks its
  // side), then the comment's text in the editor.
  reset(canvas) {
    canvas.commentPhase = null;
    canvas.pendingComment = null;
    canvas.commentData = null;
  },

  leave(canvas) {
    canvas.commentPhase = null;
    canvas.pendingComment = null;
  },

  cancel(canvas) {
    if (canvas.commentPhase === 'side') {
      canvas.commentPhase = null;
      canvas.pendingComment = null;
      return true;
    }
    if (!canvas.commentData) return false;
    canvas.commentData = null;
    canvas._removeEditor();
    return true;
  },

  waiting(canvas) {
    return Boolean(canvas.commentPhase || canvas.commentData);
  },

  overlayShown(canvas) {
    return Boolean((canvas.commentPhase === 'side' && canvas.pendingComment) || canvas.commentData);
  },

  // The focus area, and in the side phase the box of the side nearest the pointer.
  drawOverlay(ctx, canvas) {
    if (canvas.commentPhase === 'side' && canvas.pendingComment) {
      const f = canvas.pendingComment;
      canvas._washedFocus(ctx, f, ORANGE);
      if (canvas._cursor.x >= 0) {
        const side = nearestSide(f, canvas._cursor.x, canvas._cursor.y, canvas.width, canvas.height);
        const b = side && commentBoxFor(side, f, canvas.width, canvas.height);
        if (b) {
          ctx.fillStyle = tinted(canvas._fillColor, 0.26);
          ctx.fillRect(b.x, b.y, b.width, b.height);
          ctx.strokeStyle = canvas._color;
          ctx.lineWidth = 1;
          ctx.strokeRect(b.x, b.y, b.width, b.height);
          ctx.fillStyle = 'rgba(139, 148, 158, 0.5)';
          ctx.font = `14px ${FONT_FAMILY}`;
          ctx.textBaseline = 'top';
          ctx.fillText('Text goes here...', b.x + 8, b.y + 8);
        }
      }
    }
    const d = canvas.commentData;
    if (d) canvas._washedFocus(ctx, { x: d.focusX, y: d.focusY, width: d.focusWidth, height: d.focusHeight }, ORANGE);
  },

  scale(o, X, Y, sx, sy) {
    const cw = Math.abs(o.commentWidth * sx);
    const ch = Math.abs(o.commentHeight * sy);
    return {
      focusX: X(o.focusX), focusY: Y(o.focusY),
      focusWidth: Math.abs(o.focusWidth * sx), focusHeight: Math.abs(o.focusHeight * sy),
      commentX: X(o.commentX), commentY: Y(o.commentY), commentWidth: cw, commentHeight: ch,
      ...reflowBox(o, cw, ch),
    };
  },
};

// These methods join the canvas element's own.
commentTool.methods = {
  _washedFocus(ctx, r, stroke) {
    dashedRect(ctx, r, stroke, 2, [6, 4]);
    ctx.fillStyle = 'rgba(255, 255, 255, 0.08)';
    ctx.fillRect(r.x, r.y, r.width, r.height);
  },

  _endFocusDrag(o) {
    const r = norm(o.x1, o.y1, o.x2 - o.x1, o.y2 - o.y1);
    this.redrawAll();
    if (r.width < 10 || r.height < 10) return;
    if (!fittingSides(r, this.width, this.height).length) {
      commentTool.reset(this);
      this.dispatchEvent(new CustomEvent('comment-no-room', { bubbles: true, detail: { message: NO_ROOM } }));
      return;
    }
    this.commentPhase = 'side';
    this.pendingComment = r;
    this._drawOverlay();
  },

  _confirmSide(x, y) {
    const f = this.pendingComment;
    const side = nearestSide(f, x, y, this.width, this.height);
    this.commentPhase = null;
    this.pendingComment = null;
    if (!side) {
      this._drawOverlay();
      return;
    }
    const b = commentBoxFor(side, f, this.width, this.height);
    this.commentData = {
      focusX: f.x, focusY: f.y, focusWidth: f.width, focusHeight: f.height, side,
      commentX: b.x, commentY: b.y, commentWidth: b.width, commentHeight: b.height,
    };
    this.openEditor(b.x + 8, b.y + 6, { width: b.width - 16, height: b.height - 12 });
    this._drawOverlay();
  },
};
