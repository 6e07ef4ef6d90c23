// The comment tool: a dragged focus rectangle, then a press on the side where the comment box goes
// (the nearest side with room), then the editor in that box.

import { norm, inside, union, padOf } from '../geometry.js';
import { ORANGE, tinted } from '../objects.js';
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

export const commentTool = {
  tools: ['comment-area'],
  types: ['comment'],
  drags: ['comment-drag'],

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
export const commentMethods = {
  _washedFocus(ctx, r, stroke) {
    ctx.save();
    ctx.setLineDash([6, 4]);
    ctx.strokeStyle = stroke;
    ctx.lineWidth = 2;
    ctx.strokeRect(r.x, r.y, r.width, r.height);
    ctx.restore();
    ctx.fillStyle = 'rgba(255, 255, 255, 0.08)';
    ctx.fillRect(r.x, r.y, r.width, r.height);
  },

  _endFocusDrag(o) {
    const r = norm(o.x1, o.y1, o.x2 - o.x1, o.y2 - o.y1);
    this.redrawAll();
    if (r.width < 10 || r.height < 10) return;
    if (!fittingSides(r, this.width, this.height).length) {
      this._clearAnnotations();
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
