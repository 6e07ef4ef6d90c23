// Rectangles, ellipses, lines and arrows, outlined or filled: dragged from one corner (or end) to
// the other.

import { norm, inside, segmentDistance, padOf, reachOf } from '../geometry.js';
import { createObject } from '../objects.js';
import { glyphIcon } from './icons.js';

const RECTANGLES = new Set(['rectangle', 'rectangle-filled']);
const ELLIPSES = new Set(['circle', 'circle-filled']);

export function drawArrow(ctx, x1, y1, x2, y2, lineWidth) {
  const head = Math.max(lineWidth * 4, 16);
  const angle = Math.atan2(y2 - y1, x2 - x1);
  ctx.beginPath();
  ctx.moveTo(x1, y1);
  ctx.lineTo(x2, y2);
  ctx.moveTo(x2, y2);
  ctx.lineTo(x2 - head * Math.cos(angle - Math.PI / 6), y2 - head * Math.sin(angle - Math.PI / 6));
  ctx.moveTo(x2, y2);
  ctx.lineTo(x2 - head * Math.cos(angle + Math.PI / 6), y2 - head * Math.sin(angle + Math.PI / 6));
  ctx.stroke();
}

// A rectangle or ellipse from the (x1, y1)–(x2, y2) form; other types as they are.
export function shapeFromDrag(o, committing = false) {
  if (RECTANGLES.has(o.type)) {
    const r = committing ? norm(o.x1, o.y1, o.x2 - o.x1, o.y2 - o.y1) : { x: o.x1, y: o.y1, width: o.x2 - o.x1, height: o.y2 - o.y1 };
    return { ...o, ...r };
  }
  if (ELLIPSES.has(o.type)) {
    const rx = Math.abs(o.x2 - o.x1) / 2;
    const ry = Math.abs(o.y2 - o.y1) / 2;
    if (!committing && !(rx > 0 && ry > 0)) return null;
    return { ...o, centerX: (o.x1 + o.x2) / 2, centerY: (o.y1 + o.y2) / 2, radiusX: rx, radiusY: ry };
  }
  return o;
}

const H = 10;

// A wedge's half: the filled shape in the fill colour, outlined, or the glyph of the outlined one.
const shapeIcon = (filled, glyph) => (ctx, look, tool) => {
  if (tool === filled.tool) filled.draw(ctx);
  else glyphIcon(ctx, glyph, '14px sans-serif', look.color);
};

export const shapesTool = {
  tools: {
    rectangle: { hint: 'Click and drag for outline rect', label: 'Rectangle' },
    'rectangle-filled': { hint: 'Click and drag for filled rect' },
    circle: { hint: 'Click and drag for outline circle', label: 'Circle' },
    'circle-filled': { hint: 'Click and drag for filled circle' },
    line: { hint: 'Click and drag to draw a line', label: 'Line' },
    arrow: { hint: 'Click and drag to draw an arrow', label: 'Arrow' },
  },
  menu: [
    {
      slice: 'drawing', label: 'Rect', split: ['rectangle-filled', 'rectangle'],
      icon: shapeIcon({ tool: 'rectangle-filled', draw: (ctx) => {
        ctx.fillRect(-8, -5.6, 16, 11.2);
        ctx.strokeRect(-8, -5.6, 16, 11.2);
      } }, '\u25ad'),
    },
    {
      slice: 'drawing', label: 'Circle', split: ['circle-filled', 'circle'],
      icon: shapeIcon({ tool: 'circle-filled', draw: (ctx) => {
        ctx.beginPath();
        ctx.arc(0, 0, 8, 0, Math.PI * 2);
        ctx.fill();
        ctx.stroke();
      } }, '\u25ef'),
    },
    {
      slice: 'drawing', tool: 'line', label: 'Line',
      icon(ctx) {
        ctx.beginPath();
        ctx.moveTo(-H, H);
        ctx.lineTo(H, -H);
        ctx.stroke();
      },
    },
    {
      slice: 'drawing', tool: 'arrow', label: 'Arrow',
      icon(ctx) {
        ctx.beginPath();
        ctx.moveTo(-H, 0);
        ctx.lineTo(H * 0.4, 0);
        ctx.stroke();
        ctx.beginPath();
        ctx.moveTo(H, 0);
        ctx.lineTo(H * 0.3, -H * 0.5);
        ctx.lineTo(H * 0.3, H * 0.5);
        ctx.closePath();
        ctx.fill();
      },
    },
  ],
  types: ['rectangle', 'rectangle-filled', 'circle', 'circle-filled', 'line', 'arrow'],

  press(canvas, x, y, tool) {
    canvas.drawing = true;
    canvas._inProgress = createObject(tool, {
      color: canvas._color, lineWidth: canvas._lineWidth, fillColor: canvas._fillColor, x1: x, y1: y, x2: x, y2: y,
    });
  },

  release(canvas, o) {
    let committed = o;
    if (RECTANGLES.has(o.type) || ELLIPSES.has(o.type)) {
      const { x1, y1, x2, y2, ...rest } = shapeFromDrag(o, true);
      committed = rest;
    }
    canvas.addObject(committed);
  },

  preview(ctx, o, canvas) {
    const shape = shapeFromDrag(o);
    if (shape) canvas._drawObject(ctx, shape);
  },

  draw(ctx, o) {
    switch (o.type) {
      case 'line':
        ctx.beginPath();
        ctx.moveTo(o.x1, o.y1);
        ctx.lineTo(o.x2, o.y2);
        ctx.stroke();
        break;
      case 'arrow':
        drawArrow(ctx, o.x1, o.y1, o.x2, o.y2, o.lineWidth);
        break;
      case 'rectangle':
        ctx.strokeRect(o.x, o.y, o.width, o.height);
        break;
      case 'rectangle-filled':
        ctx.fillStyle = o.fillColor || o.color;
        ctx.fillRect(o.x, o.y, o.width, o.height);
        ctx.strokeRect(o.x, o.y, o.width, o.height);
        break;
      case 'circle':
      case 'circle-filled':
        ctx.beginPath();
        ctx.ellipse(o.centerX, o.centerY, Math.abs(o.radiusX), Math.abs(o.radiusY), 0, 0, Math.PI * 2);
        if (o.type === 'circle-filled') {
          ctx.fillStyle = o.fillColor || o.color;
          ctx.fill();
        }
        ctx.stroke();
        break;
      default:
        break;
    }
  },

  bounds(o) {
    const pad = padOf(o);
    if (RECTANGLES.has(o.type)) return { x: o.x - pad, y: o.y - pad, width: o.width + 2 * pad, height: o.height + 2 * pad };
    if (ELLIPSES.has(o.type)) {
      return {
        x: o.centerX - o.radiusX - pad,
        y: o.centerY - o.radiusY - pad,
        width: 2 * o.radiusX + 2 * pad,
        height: 2 * o.radiusY + 2 * pad,
      };
    }
    const x = Math.min(o.x1, o.x2) - pad;
    const y = Math.min(o.y1, o.y2) - pad;
    return { x, y, width: Math.max(o.x1, o.x2) + pad - x, height: Math.max(o.y1, o.y2) + pad - y };
  },

  hitTest(o, px, py, t) {
    const reach = reachOf(o, t);
    if (RECTANGLES.has(o.type)) {
      const r = norm(o.x, o.y, o.width, o.height);
      if (inside(px, py, r)) return true;
      const x1 = r.x, y1 = r.y, x2 = r.x + r.width, y2 = r.y + r.height;
      const nearH = px >= x1 - reach && px <= x2 + reach && (Math.abs(py - y1) <= reach || Math.abs(py - y2) <= reach);
      const nearV = py >= y1 - reach && py <= y2 + reach && (Math.abs(px - x1) <= reach || Math.abs(px - x2) <= reach);
      return nearH || nearV;
    }
    if (ELLIPSES.has(o.type)) {
      const rx = Math.abs(o.radiusX);
      const ry = Math.abs(o.radiusY);
      if (!rx || !ry) return false;
      const d = Math.hypot((px - o.centerX) / rx, (py - o.centerY) / ry);
      return Math.abs(d - 1) < reach / Math.min(rx, ry) || d < 1;
    }
    return segmentDistance(px, py, o.x1, o.y1, o.x2, o.y2) < reach;
  },

  translate(o, dx, dy) {
    if (RECTANGLES.has(o.type)) return { x: o.x + dx, y: o.y + dy };
    if (ELLIPSES.has(o.type)) return { centerX: o.centerX + dx, centerY: o.centerY + dy };
    return { x1: o.x1 + dx, y1: o.y1 + dy, x2: o.x2 + dx, y2: o.y2 + dy };
  },

  scale(o, X, Y, sx, sy) {
    if (RECTANGLES.has(o.type)) return { x: X(o.x), y: Y(o.y), width: o.width * sx, height: o.height * sy };
    if (ELLIPSES.has(o.type)) return { centerX: X(o.centerX), centerY: Y(o.centerY), radiusX: o.radiusX * sx, radiusY: o.radiusY * sy };
    return { x1: X(o.x1), y1: Y(o.y1), x2: X(o.x2), y2: Y(o.y2) };
  },
};
