// Where objects are: their boxes, whether a point touches them, the handles of a selection box,
// and objects moved or scaled as a box is dragged.

import { LINE_HEIGHT, emojiSizeFor } from './objects.js';
import { wrapText, widest, fitFontSize, reflowBox } from './text-layout.js';

export const HIT_TOLERANCE = 8;
export const HANDLE_CURSORS = {
  nw: 'nw-resize', n: 'n-resize', ne: 'ne-resize', e: 'e-resize',
  se: 'se-resize', s: 's-resize', sw: 'sw-resize', w: 'w-resize',
};

export const norm = (x, y, w, h) => ({
  x: w < 0 ? x + w : x,
  y: h < 0 ? y + h : y,
  width: Math.abs(w),
  height: Math.abs(h),
});

export const inside = (px, py, r) => {
  const n = norm(r.x, r.y, r.width, r.height);
  return px >= n.x && px <= n.x + n.width && py >= n.y && py <= n.y + n.height;
};

export function segmentDistance(px, py, x1, y1, x2, y2) {
  const dx = x2 - x1;
  const dy = y2 - y1;
  const len2 = dx * dx + dy * dy;
  if (len2 === 0) return Math.hypot(px - x1, py - y1);
  const t = Math.max(0, Math.min(1, ((px - x1) * dx + (py - y1) * dy) / len2));
  return Math.hypot(px - (x1 + t * dx), py - (y1 + t * dy));
}

export function union(boxes) {
  if (!boxes.length) return { x: 0, y: 0, width: 0, height: 0 };
  let x1 = Infinity, y1 = Infinity, x2 = -Infinity, y2 = -Infinity;
  for (const b of boxes) {
    x1 = Math.min(x1, b.x);
    y1 = Math.min(y1, b.y);
    x2 = Math.max(x2, b.x + b.width);
    y2 = Math.max(y2, b.y + b.height);
  }
  return { x: x1, y: y1, width: x2 - x1, height: y2 - y1 };
}

export function textBox(o) {
  const padX = o.background ? 8 : 2;
  const padY = o.background ? 6 : 2;
  return { x: o.x - padX, y: o.y - padY, width: (o.measuredWidth ?? 0) + 2 * padX, height: (o.measuredHeight ?? 0) + 2 * padY };
}

export const emojiSize = (o) => o.fontSize || emojiSizeFor(o.lineWidth);

export function boundingBox(o) {
  const pad = (o.lineWidth || 4) / 2 + 2;
  switch (o.type) {
    case 'pencil':
    case 'brush': {
      const pts = o.points || [];
      if (!pts.length) return { x: 0, y: 0, width: 0, height: 0 };
      const xs = pts.map((p) => p.x);
      const ys = pts.map((p) => p.y);
      const x = Math.min(...xs) - pad;
      const y = Math.min(...ys) - pad;
      return { x, y, width: Math.max(...xs) + pad - x, height: Math.max(...ys) + pad - y };
    }
    case 'line':
    case 'arrow': {
      const x = Math.min(o.x1, o.x2) - pad;
      const y = Math.min(o.y1, o.y2) - pad;
      return { x, y, width: Math.max(o.x1, o.x2) + pad - x, height: Math.max(o.y1, o.y2) + pad - y };
    }
    case 'rectangle':
    case 'rectangle-filled':
      return { x: o.x - pad, y: o.y - pad, width: o.width + 2 * pad, height: o.height + 2 * pad };
    case 'circle':
    case 'circle-filled':
      return {
        x: o.centerX - o.radiusX - pad,
        y: o.centerY - o.radiusY - pad,
        width: 2 * o.radiusX + 2 * pad,
        height: 2 * o.radiusY + 2 * pad,
      };
    case 'text':
      return textBox(o);
    case 'emoji': {
      const s = emojiSize(o);
      const p = Math.max(4, 0.12 * s);
      return { x: o.x - s / 2 - p, y: o.y - s / 2 - p, width: s + 2 * p, height: s + 2 * p };
    }
    case 'blur':
      return { x: o.x, y: o.y, width: o.width, height: o.height };
    case 'bubble':
      return { x: o.textX, y: o.textY, width: o.textWidth, height: o.textHeight };
    case 'comment': {
      const b = union([
        norm(o.focusX, o.focusY, o.focusWidth, o.focusHeight),
        norm(o.commentX, o.commentY, o.commentWidth, o.commentHeight),
      ]);
      return { x: b.x - pad, y: b.y - pad, width: b.width + 2 * pad, height: b.height + 2 * pad };
    }
    default:
      return { x: 0, y: 0, width: 0, height: 0 };
  }
}

export function hitTest(o, px, py, t = HIT_TOLERANCE) {
  const reach = t + (o.lineWidth || 0) / 2;
  switch (o.type) {
    case 'pencil':
    case 'brush': {
      const pts = o.points || [];
      for (let i = 1; i < pts.length; i++) {
        if (segmentDistance(px, py, pts[i - 1].x, pts[i - 1].y, pts[i].x, pts[i].y) < reach) return true;
      }
      return false;
    }
    case 'line':
    case 'arrow':
      return segmentDistance(px, py, o.x1, o.y1, o.x2, o.y2) < reach;
    case 'rectangle':
    case 'rectangle-filled': {
      const r = norm(o.x, o.y, o.width, o.height);
      if (inside(px, py, r)) return true;
      const x1 = r.x, y1 = r.y, x2 = r.x + r.width, y2 = r.y + r.height;
      const nearH = px >= x1 - reach && px <= x2 + reach && (Math.abs(py - y1) <= reach || Math.abs(py - y2) <= reach);
      const nearV = py >= y1 - reach && py <= y2 + reach && (Math.abs(px - x1) <= reach || Math.abs(px - x2) <= reach);
      return nearH || nearV;
    }
    case 'circle':
    case 'circle-filled': {
      const rx = Math.abs(o.radiusX);
      const ry = Math.abs(o.radiusY);
      if (!rx || !ry) return false;
      const d = Math.hypot((px - o.centerX) / rx, (py - o.centerY) / ry);
      return Math.abs(d - 1) < reach / Math.min(rx, ry) || d < 1;
    }
    case 'text':
    case 'emoji':
      return inside(px, py, boundingBox(o));
    case 'blur':
      return inside(px, py, o);
    case 'bubble': {
      const box = { x: o.textX, y: o.textY, width: o.textWidth, height: o.textHeight };
      if (inside(px, py, box)) return true;
      const n = norm(box.x, box.y, box.width, box.height);
      return segmentDistance(px, py, o.targetX, o.targetY, n.x + n.width / 2, n.y + n.height / 2) < t;
    }
    case 'comment':
      return (
        inside(px, py, { x: o.focusX, y: o.focusY, width: o.focusWidth, height: o.focusHeight }) ||
        inside(px, py, { x: o.commentX, y: o.commentY, width: o.commentWidth, height: o.commentHeight })
      );
    default:
      return false;
  }
}

export function handlesOf(b) {
  const { x, y, width: w, height: h } = b;
  return [
    ['nw', x, y], ['n', x + w / 2, y], ['ne', x + w, y], ['e', x + w, y + h / 2],
    ['se', x + w, y + h], ['s', x + w / 2, y + h], ['sw', x, y + h], ['w', x, y + h / 2],
  ].map(([id, hx, hy]) => ({ id, x: hx, y: hy, cursor: HANDLE_CURSORS[id] }));
}

export const handleAt = (b, px, py) => handlesOf(b).find((h) => Math.abs(px - h.x) < 6 && Math.abs(py - h.y) < 6) || null;
export const moveHandleOf = (b) => ({ x: b.x + 16.8, y: b.y - 1.4 });
export const onMoveHandle = (b, px, py) => {
  const m = moveHandleOf(b);
  return Math.abs(px - m.x) < 9 && Math.abs(py - m.y) < 9;
};

// A box with the handle's edges moved by (dx, dy).
export function movedBox(orig, handle, dx, dy) {
  let { x, y, width, height } = orig;
  if (handle.includes('w')) {
    x += dx;
    width -= dx;
  }
  if (handle.includes('e')) width += dx;
  if (handle.includes('n')) {
    y += dy;
    height -= dy;
  }
  if (handle.includes('s')) height += dy;
  return { x, y, width, height };
}

export function translated(o, dx, dy) {
  switch (o.type) {
    case 'pencil':
    case 'brush':
      return { points: o.points.map((p) => ({ x: p.x + dx, y: p.y + dy })) };
    case 'line':
    case 'arrow':
      return { x1: o.x1 + dx, y1: o.y1 + dy, x2: o.x2 + dx, y2: o.y2 + dy };
    case 'rectangle':
    case 'rectangle-filled':
    case 'blur':
    case 'text':
    case 'emoji':
      return { x: o.x + dx, y: o.y + dy };
    case 'circle':
    case 'circle-filled':
      return { centerX: o.centerX + dx, centerY: o.centerY + dy };
    case 'bubble':
      return { targetX: o.targetX + dx, targetY: o.targetY + dy, textX: o.textX + dx, textY: o.textY + dy };
    case 'comment':
      return { focusX: o.focusX + dx, focusY: o.focusY + dy, commentX: o.commentX + dx, commentY: o.commentY + dy };
    default:
      return {};
  }
}

export function scaled(o, X, Y, sx, sy) {
  switch (o.type) {
    case 'pencil':
    case 'brush':
      return { points: o.points.map((p) => ({ x: X(p.x), y: Y(p.y) })) };
    case 'line':
    case 'arrow':
      return { x1: X(o.x1), y1: Y(o.y1), x2: X(o.x2), y2: Y(o.y2) };
    case 'rectangle':
    case 'rectangle-filled':
    case 'blur':
      return { x: X(o.x), y: Y(o.y), width: o.width * sx, height: o.height * sy };
    case 'circle':
    case 'circle-filled':
      return { centerX: X(o.centerX), centerY: Y(o.centerY), radiusX: o.radiusX * sx, radiusY: o.radiusY * sy };
    case 'text': {
      const targetW = Math.abs(o.measuredWidth * sx);
      const targetH = Math.abs(o.measuredHeight * sy);
      const fontSize = fitFontSize(o.text, targetW, 4, 300, 20, (lines, size) => lines.length * size * LINE_HEIGHT <= targetH);
      const lines = wrapText(o.text, targetW, fontSize);
      return {
        x: X(o.x), y: Y(o.y), fontSize, lines,
        measuredWidth: widest(lines, fontSize),
        measuredHeight: lines.length * fontSize * LINE_HEIGHT,
      };
    }
    case 'emoji': {
      const size = Math.max(12, emojiSize(o) * Math.max(Math.abs(sx), Math.abs(sy)));
      return { x: X(o.x), y: Y(o.y), fontSize: size, lineWidth: Math.max(1, size / 8) };
    }
    case 'bubble': {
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
    }
    case 'comment': {
      const cw = Math.abs(o.commentWidth * sx);
      const ch = Math.abs(o.commentHeight * sy);
      return {
        focusX: X(o.focusX), focusY: Y(o.focusY),
        focusWidth: Math.abs(o.focusWidth * sx), focusHeight: Math.abs(o.focusHeight * sy),
        commentX: X(o.commentX), commentY: Y(o.commentY), commentWidth: cw, commentHeight: ch,
        ...reflowBox(o, cw, ch),
      };
    }
    default:
      return {};
  }
}
