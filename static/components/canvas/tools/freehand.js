// The pencil and the brush: a stroke through every point the pointer passed. The pencil draws a
// plain line; the brush stamps soft round dabs along it at a wider width and lower opacity.

import { segmentDistance, padOf, reachOf } from '../geometry.js';
import { createObject, rgbOf } from '../objects.js';

function drawBrush(ctx, o) {
  const pts = o.points || [];
  if (pts.length < 2) return;
  const r = o.lineWidth / 2;
  const spacing = Math.max(2, r * 0.3);
  const [cr, cg, cb] = rgbOf(o.color);
  const rgba = (a) => `rgba(${cr}, ${cg}, ${cb}, ${a})`;
  for (let i = 1; i < pts.length; i++) {
    const a = pts[i - 1];
    const b = pts[i];
    const d = Math.hypot(b.x - a.x, b.y - a.y);
    const steps = Math.max(1, Math.floor(d / spacing));
    for (let s = 0; s < steps; s++) {
      const t = s / steps;
      const x = a.x + (b.x - a.x) * t;
      const y = a.y + (b.y - a.y) * t;
      const g = ctx.createRadialGradient(x, y, 0, x, y, r);
      g.addColorStop(0, rgba(0.25));
      g.addColorStop(0.4, rgba(0.12));
      g.addColorStop(0.7, rgba(0.04));
      g.addColorStop(1, rgba(0));
      ctx.fillStyle = g;
      ctx.fillRect(x - r, y - r, 2 * r, 2 * r);
    }
  }
}

export const freehandTool = {
  tools: {
    pencil: { hint: 'Click and drag to draw', label: 'Pencil' },
    brush: { hint: 'Click and drag to paint', label: 'Brush' },
  },
  // Each shows the pen as it draws: its colour at its size.
  menu: [
    {
      slice: 'drawing', tool: 'pencil', label: 'Pencil',
      icon(ctx, look) {
        ctx.beginPath();
        ctx.arc(0, 0, Math.max(look.size / 2, 2), 0, Math.PI * 2);
        ctx.fillStyle = look.pen;
        ctx.fill();
      },
    },
    {
      slice: 'drawing', tool: 'brush', label: 'Brush',
      icon(ctx, look) {
        const r = Math.max(look.size * 1.25, 4);
        const g = ctx.createRadialGradient(0, 0, 0, 0, 0, r);
        const [cr, cg, cb] = rgbOf(look.pen);
        [[0, 0.6], [0.4, 0.3], [0.7, 0.1], [1, 0]].forEach(([stop, a]) => g.addColorStop(stop, `rgba(${cr}, ${cg}, ${cb}, ${a})`));
        ctx.fillStyle = g;
        ctx.beginPath();
        ctx.arc(0, 0, r, 0, Math.PI * 2);
        ctx.fill();
      },
    },
  ],
  types: ['pencil', 'brush'],

  press(canvas, x, y, tool) {
    const brush = tool === 'brush';
    canvas.drawing = true;
    canvas._inProgress = createObject(tool, {
      color: canvas._color,
      lineWidth: brush ? canvas._lineWidth * 2.5 : canvas._lineWidth,
      points: [{ x, y }],
      opacity: brush ? 0.4 : 1,
    });
  },

  move(o, x, y) {
    o.points.push({ x, y });
  },

  release(canvas, o) {
    canvas.addObject(o);
  },

  draw(ctx, o) {
    if (o.type === 'brush') {
      drawBrush(ctx, o);
      return;
    }
    const pts = o.points || [];
    if (pts.length >= 2) {
      ctx.beginPath();
      ctx.moveTo(pts[0].x, pts[0].y);
      for (const p of pts.slice(1)) ctx.lineTo(p.x, p.y);
      ctx.stroke();
    }
  },

  bounds(o) {
    const pad = padOf(o);
    const pts = o.points || [];
    if (!pts.length) return { x: 0, y: 0, width: 0, height: 0 };
    const xs = pts.map((p) => p.x);
    const ys = pts.map((p) => p.y);
    const x = Math.min(...xs) - pad;
    const y = Math.min(...ys) - pad;
    return { x, y, width: Math.max(...xs) + pad - x, height: Math.max(...ys) + pad - y };
  },

  hitTest(o, px, py, t) {
    const reach = reachOf(o, t);
    const pts = o.points || [];
    for (let i = 1; i < pts.length; i++) {
      if (segmentDistance(px, py, pts[i - 1].x, pts[i - 1].y, pts[i].x, pts[i].y) < reach) return true;
    }
    return false;
  },

  translate(o, dx, dy) {
    return { points: o.points.map((p) => ({ x: p.x + dx, y: p.y + dy })) };
  },

  scale(o, X, Y) {
    return { points: o.points.map((p) => ({ x: X(p.x), y: Y(p.y) })) };
  },
};
