// Plane geometry the tools share: normalised boxes, distances, unions, and the handles of a
// selection box.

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

// The margin a selection box keeps around a stroke of the object's width.
export const padOf = (o) => (o.lineWidth || 4) / 2 + 2;

// How far from a stroke's centre a press still touches it.
export const reachOf = (o, t) => t + (o.lineWidth || 0) / 2;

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
