// <tessivar-radial-menu>: the overlay's ring menu of tools, colours, pen sizes, undo, redo and
// submit, drawn into one 400 × 400 canvas; pointer positions map to wedges by polar coordinates.
// The tools' wedges, their labels and icons come from the tools' own modules.

import { menuEntries } from './canvas/tools/index.js';

const OUTER = 180;
const INNER = 36;
const SUBMIT_RADIUS = INNER - 2;
const SIZE = (OUTER + 20) * 2;
const C = SIZE / 2;
const GAP = 0.02;
const MIDDLE = 108;
const HOLD_MS = 500;
const TOTAL_WEIGHT = 5.15;
const TAU = Math.PI * 2;
const BORDER = 'rgba(48, 54, 61, 0.6)';
const HOVER = 'rgba(249, 115, 22, 0.15)';
const TEXT = '#8b949e';
const ACTIVE = '#f97316';
const FONT = 'Inter, system-ui, sans-serif';

// Undo: a bent arrow to the left; redo the same, mirrored.
function historyIcon(ctx, look, id) {
  const h = 10;
  ctx.scale(id === 'undo' ? 1 : -1, 1);
  ctx.beginPath();
  ctx.arc(0, h * 0.2, h * 0.7, Math.PI, 0);
  ctx.stroke();
  ctx.beginPath();
  ctx.moveTo(-h * 0.7 - 4, h * 0.2);
  ctx.lineTo(-h * 0.7 + 4, h * 0.2);
  ctx.lineTo(-h * 0.7, h * 0.2 + 6);
  ctx.closePath();
  ctx.fill();
}

// A tool's menu entry as a wedge: `id` the tool, or `split` an inner and an outer tool.
const wedges = (slice) => menuEntries(slice).map(({ tool, ...entry }) => (entry.split ? entry : { id: tool, ...entry }));

export const SLICES = [
  { id: 'colors', label: 'Colors', type: 'color', weight: 0.55 },
  { id: 'drawing', label: 'Drawing', type: 'segmented', weight: 2.0, items: wedges('drawing') },
  { id: 'pen-size', label: 'Pen Size', type: 'size', weight: 0.4 },
  { id: 'text-comment', label: 'Text & Comments', type: 'segmented', weight: 0.8, items: wedges('text-comment') },
  { id: 'utilities', label: 'Utilities', type: 'segmented', weight: 0.8, items: wedges('utilities') },
  { id: 'history', label: 'History', type: 'segmented', weight: 0.6, items: [{ id: 'undo', label: 'Undo', icon: historyIcon }, { id: 'redo', label: 'Redo', icon: historyIcon }] },
];

// Start and end angle of each slice, clockwise from the top, normalised offsets from −π/2.
const SPANS = (() => {
  let at = 0;
  return SLICES.map((s) => {
    const angle = (s.weight / TOTAL_WEIGHT) * TAU;
    const span = { start: at, end: at + angle, angle };
    at += angle;
    return span;
  });
})();

const norm2pi = (a) => ((a % TAU) + TAU) % TAU;
// Canvas angle of an offset measured clockwise from the top.
const canvasAngle = (offset) => offset - Math.PI / 2;

export function sliceAt(angle) {
  const offset = norm2pi(angle + Math.PI / 2);
  const i = SPANS.findIndex((s) => s.end > offset);
  return i < 0 ? SPANS.length - 1 : i;
}

function localAngle(sliceIndex, angle) {
  return norm2pi(norm2pi(angle + Math.PI / 2) - (SPANS[sliceIndex].start + GAP));
}

export function itemAt(sliceIndex, angle) {
  const items = SLICES[sliceIndex].items;
  const itemAngle = (SPANS[sliceIndex].angle - 2 * GAP) / items.length;
  return Math.min(Math.floor(localAngle(sliceIndex, angle) / itemAngle), items.length - 1);
}

export function penSizeBand(radius) {
  const index = Math.min(Math.floor(((radius - INNER) / (OUTER - INNER)) * 8), 7);
  return { index, size: Math.round(1 + (index / 7) * 23) };
}

const clamp01 = (v) => Math.min(1, Math.max(0, v));

export function colorAt(radius, angle) {
  const colourSlice = SLICES.findIndex((s) => s.type === 'color');
  const hue = clamp01((radius - INNER) / (OUTER - INNER)) * 360;
  const lightness = clamp01(localAngle(colourSlice, angle) / (SPANS[colourSlice].angle - 2 * GAP)) * 100;
  return `hsl(${hue}, 100%, ${lightness}%)`;
}

export const backgroundAlpha = (base, opacity) => base + (1 - base) * Math.max(0, (opacity - 0.5) * 2);

// One channel (n: 0 red, 8 green, 4 blue) of an HSL colour, s and l in %. Per channel, with
// nothing allocated: the colour wheel asks it for some 20 000 pixels as the overlay starts, and
// the garbage of an array and two closures a pixel made most of that page's first collection.
function hslChannel(n, h, s, l) {
  s /= 100;
  l /= 100;
  const k = (n + h / 30) % 12;
  const a = s * Math.min(l, 1 - l);
  return Math.round((l - a * Math.max(-1, Math.min(k - 3, Math.min(9 - k, 1)))) * 255);
}

// The colour slice's hues and lightnesses as a bitmap of the menu's size (transparent elsewhere):
// the same for every menu, made once. Only the slice's bounding box is walked.
function buildWheel() {
  const slice = SLICES.findIndex((s) => s.type === 'color');
  const span = SPANS[slice];
  const box = { x0: SIZE, y0: SIZE, x1: 0, y1: 0 };
  for (let a = span.start; a <= span.end + GAP; a += 0.01) {
    for (const r of [INNER, OUTER]) {
      const x = C + r * Math.cos(canvasAngle(a));
      const y = C + r * Math.sin(canvasAngle(a));
      box.x0 = Math.min(box.x0, x);
      box.y0 = Math.min(box.y0, y);
      box.x1 = Math.max(box.x1, x);
      box.y1 = Math.max(box.y1, y);
    }
  }
  // The arc between the ends may bulge past them: take the whole outer circle where it does.
  const x0 = Math.max(0, Math.floor(box.x0) - 1);
  const y0 = Math.max(0, Math.min(Math.floor(box.y0), C - OUTER) - 1);
  const x1 = Math.min(SIZE, Math.ceil(box.x1) + 2);
  const y1 = Math.min(SIZE, Math.ceil(box.y1) + 2);
  const w = x1 - x0;
  const h = y1 - y0;
  const img = new ImageData(w, h);
  const data = img.data;
  for (let y = y0; y < y1; y++) {
    for (let x = x0; x < x1; x++) {
      const dx = x - C;
      const dy = y - C;
      const radius = Math.hypot(dx, dy);
      if (radius < INNER || radius > OUTER) continue;
      const offset = norm2pi(Math.atan2(dy, dx) + Math.PI / 2);
      if (offset > span.end + GAP) continue;
      const local = Math.min(Math.max(0, offset - (span.start + GAP)), span.angle - 2 * GAP);
      const hue = clamp01((radius - INNER) / (OUTER - INNER)) * 360;
      const light = clamp01(local / (span.angle - 2 * GAP)) * 100;
      const i = ((y - y0) * w + (x - x0)) * 4;
      data[i] = hslChannel(0, hue, 100, light);
      data[i + 1] = hslChannel(8, hue, 100, light);
      data[i + 2] = hslChannel(4, hue, 100, light);
      data[i + 3] = 255;
    }
  }
  const c = document.createElement('canvas');
  c.width = c.height = SIZE;
  c.getContext('2d').putImageData(img, x0, y0);
  return c;
}

export class TessivarRadialMenu extends HTMLElement {
  constructor() {
    super();
    this._visible = false;
    this._hover = { slice: -1, item: -1, half: -1, band: -1, centre: false };
    this._color = '#ff0000';
    this._colorPoint = null;
    this._fillColor = '#000000';
    this._fillPoint = null;
    this._size = 4;
    this._tool = 'pencil';
    this._opacity = 1.0;
    this._hold = null;
    this._left = false;
    this._right = false;
    this._wheel = null;
  }

  connectedCallback() {
    if (this._canvas) return;
    const canvas = document.createElement('canvas');
    canvas.width = SIZE;
    canvas.height = SIZE;
    canvas.className = 'tessivar-radial-menu__canvas';
    this._canvas = canvas;
    this._ctx = canvas.getContext('2d');
    this.appendChild(canvas);
    canvas.addEventListener('pointermove', (e) => this._pointerMove(e));
    canvas.addEventListener('pointerdown', (e) => this._pointerDown(e));
    canvas.addEventListener('click', (e) => this._click(e));
    canvas.addEventListener('contextmenu', (e) => {
      e.preventDefault();
      e.stopPropagation();
    });
    canvas.addEventListener('pointerleave', () => {
      this._hover = { slice: -1, item: -1, half: -1, band: -1, centre: false };
      if (this._visible) this._draw();
    });
    window.addEventListener('pointerup', (e) => {
      if (e.button === 0) {
        this._left = false;
        this._cancelHold();
      } else if (e.button === 2) this._right = false;
    });
    // The colour wheel and a first drawing are made while nobody waits for them, so that Space
    // finds everything ready: the first drawing also warms the script and the font caches.
    setTimeout(() => {
      this._wheel ??= buildWheel();
      if (!this._visible) this._draw();
    }, 0);
  }

  // ---- state ------------------------------------------------------------------------------

  get visible() {
    return this._visible;
  }

  get activeTool() {
    return this._tool;
  }

  set activeTool(tool) {
    this._tool = tool;
    if (this._visible) this._draw();
  }

  get selectedSize() {
    return this._size;
  }

  set selectedSize(size) {
    const next = Math.round(size);
    if (next === this._size) return;
    this._size = next;
    if (this._visible) this._draw();
  }

  get selectedColor() {
    return this._color;
  }

  get selectedFillColor() {
    return this._fillColor;
  }

  applyState({ tool, color, fillColor, size } = {}) {
    if (typeof tool === 'string' && tool) this._tool = tool;
    if (typeof color === 'string' && color) this._color = color;
    if (typeof fillColor === 'string' && fillColor) this._fillColor = fillColor;
    if (typeof size === 'number' && size > 0) this._size = size;
    this._colorPoint = null;
    this._fillPoint = null;
    if (this._visible) this._draw();
  }

  setBackgroundOpacity(value) {
    if (typeof value !== 'number' || Number.isNaN(value)) return;
    this._opacity = clamp01(value);
    if (this._visible) this._draw();
  }

  show(x, y) {
    const wasHidden = !this._visible;
    this._visible = true;
    this.style.visibility = 'visible';
    const left = Math.min(Math.max(0, x - C), Math.max(0, window.innerWidth - SIZE));
    const top = Math.min(Math.max(0, y - C), Math.max(0, window.innerHeight - SIZE));
    this.style.left = left + 'px';
    this.style.top = top + 'px';
    this._wheel ??= buildWheel();
    this._draw();
    if (wasHidden) this._emit('show');
  }

  hide() {
    const wasVisible = this._visible;
    this._visible = false;
    this.style.visibility = '';
    this._hover = { slice: -1, item: -1, half: -1, band: -1, centre: false };
    this._left = false;
    this._right = false;
    this._cancelHold();
    if (wasVisible) this._emit('hide');
  }

  toggle(x, y) {
    if (this._visible) this.hide();
    else this.show(x, y);
  }

  _emit(name, detail) {
    this.dispatchEvent(new CustomEvent(name, { bubbles: true, detail }));
  }

  // ---- pointer ----------------------------------------------------------------------------

  _polar(e) {
    const r = this._canvas.getBoundingClientRect();
    const dx = e.clientX - r.left - C;
    const dy = e.clientY - r.top - C;
    return { radius: Math.hypot(dx, dy), angle: norm2pi(Math.atan2(dy, dx)) };
  }

  _pointerMove(e) {
    if (!this._visible) return;
    const { radius, angle } = this._polar(e);
    this._hover = { slice: -1, item: -1, half: -1, band: -1, centre: radius < SUBMIT_RADIUS };
    if (radius >= INNER && radius <= OUTER) {
      const slice = sliceAt(angle);
      this._hover.slice = slice;
      const def = SLICES[slice];
      if (def.type === 'segmented') {
        this._hover.item = itemAt(slice, angle);
        this._hover.half = radius < MIDDLE ? 0 : 1;
      } else if (def.type === 'size') this._hover.band = penSizeBand(radius).index;
      if (this._left) this._interactive(radius, angle);
      if (this._right && def.type === 'color') this._pickFill(radius, angle);
    }
    this._draw();
  }

  _pointerDown(e) {
    if (!this._visible) return;
    const { radius, angle } = this._polar(e);
    if (e.button === 0) {
      this._left = true;
      if (radius < SUBMIT_RADIUS) {
        e.preventDefault();
        this._startHold();
      } else if (radius >= INNER && radius <= OUTER) this._interactive(radius, angle);
      return;
    }
    if (e.button === 2) {
      e.preventDefault();
      e.stopPropagation();
      if (radius >= INNER && radius <= OUTER && SLICES[sliceAt(angle)].type === 'color') {
        this._right = true;
        this._pickFill(radius, angle);
      } else this.hide();
    }
  }

  _pickFill(radius, angle) {
    this._fillColor = colorAt(radius, angle);
    this._fillPoint = { radius, angle };
    this._emit('fill-color-change', { color: this._fillColor });
    this._draw();
  }

  _interactive(radius, angle) {
    const def = SLICES[sliceAt(angle)];
    if (def.type === 'color') {
      this._color = colorAt(radius, angle);
      this._colorPoint = { radius, angle };
      this._emit('color-change', { color: this._color });
    } else if (def.type === 'size') {
      this._size = penSizeBand(radius).size;
      this._emit('size-change', { size: this._size });
    }
    this._draw();
  }

  _click(e) {
    if (!this._visible) return;
    const { radius, angle } = this._polar(e);
    if (radius < INNER || radius > OUTER) return;
    const slice = sliceAt(angle);
    const def = SLICES[slice];
    if (def.type !== 'segmented') {
      this._interactive(radius, angle);
      return;
    }
    const item = def.items[itemAt(slice, angle)];
    const tool = item.split ? item.split[radius < MIDDLE ? 0 : 1] : item.id;
    if (tool === 'undo' || tool === 'redo') {
      this._emit('tool-select', { tool, sliceId: def.id });
      return;
    }
    this._tool = tool;
    this._emit('tool-select', { tool, sliceId: def.id });
    this.hide();
  }

  _startHold() {
    this._cancelHold();
    const hold = { start: performance.now(), frame: null, progress: 0 };
    this._hold = hold;
    const step = () => {
      if (this._hold !== hold) return;
      hold.progress = Math.min(1, (performance.now() - hold.start) / HOLD_MS);
      this._draw();
      if (hold.progress >= 1) {
        this._hold = null;
        this._emit('submit');
        this.hide();
        return;
      }
      hold.frame = requestAnimationFrame(step);
    };
    hold.frame = requestAnimationFrame(step);
  }

  _cancelHold() {
    if (this._hold?.frame) cancelAnimationFrame(this._hold.frame);
    const had = Boolean(this._hold);
    this._hold = null;
    if (had && this._visible) this._draw();
  }

  // ---- drawing ----------------------------------------------------------------------------

  _sector(ctx, r1, r2, a1, a2) {
    ctx.beginPath();
    ctx.arc(C, C, r2, canvasAngle(a1), canvasAngle(a2));
    ctx.arc(C, C, r1, canvasAngle(a2), canvasAngle(a1), true);
    ctx.closePath();
  }

  _radialLine(ctx, offset, r1, r2) {
    const a = canvasAngle(offset);
    ctx.beginPath();
    ctx.moveTo(C + r1 * Math.cos(a), C + r1 * Math.sin(a));
    ctx.lineTo(C + r2 * Math.cos(a), C + r2 * Math.sin(a));
    ctx.stroke();
  }

  _at(offset, radius) {
    const a = canvasAngle(offset);
    return [C + radius * Math.cos(a), C + radius * Math.sin(a)];
  }

  _label(ctx, text, offset, radius, color, tangential) {
    const [x, y] = this._at(offset, radius);
    let rot = canvasAngle(offset) + (tangential ? Math.PI / 2 : 0);
    const deg = ((rot * 180) / Math.PI + 360) % 360;
    if (deg > 90 && deg < 270) rot += Math.PI;
    ctx.save();
    ctx.translate(x, y);
    ctx.rotate(rot);
    ctx.fillStyle = color;
    ctx.font = `10px ${FONT}`;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.fillText(text, 0, 0);
    ctx.restore();
  }

  _draw() {
    const ctx = this._ctx;
    if (!ctx) return;
    ctx.clearRect(0, 0, SIZE, SIZE);
    const o = this._opacity;
    SLICES.forEach((def, i) => {
      const span = SPANS[i];
      const a1 = span.start + GAP;
      const a2 = span.end - GAP;
      const hovered = this._hover.slice === i;
      this._sector(ctx, INNER, OUTER, a1, a2);
      ctx.fillStyle = `rgba(13, 17, 23, ${backgroundAlpha(hovered ? 0.85 : 0.35, o)})`;
      ctx.fill();
      ctx.strokeStyle = BORDER;
      ctx.lineWidth = 2;
      this._radialLine(ctx, a1, INNER, OUTER);
      this._radialLine(ctx, a2, INNER, OUTER);
      const mid = (a1 + a2) / 2;
      if (def.type === 'color') {
        ctx.save();
        this._sector(ctx, INNER + 1, OUTER - 1, a1, a2);
        ctx.clip();
        if (this._wheel) ctx.drawImage(this._wheel, 0, 0);
        ctx.restore();
        this._label(ctx, 'Colors', mid, 192, 'rgba(139, 148, 158, 0.6)', true);
      } else if (def.type === 'size') {
        for (let b = 0; b < 8; b++) {
          const size = Math.round(1 + (b / 7) * 23);
          this._sector(ctx, INNER + 18 * b, INNER + 18 * (b + 1) - 1, a1, a2);
          ctx.fillStyle = size === this._size ? ACTIVE : this._hover.band === b && hovered
            ? 'rgba(249, 115, 22, 0.4)' : `rgba(139, 148, 158, ${0.15 + (0.35 * b) / 7})`;
          ctx.fill();
          ctx.strokeStyle = BORDER;
          ctx.lineWidth = 0.5;
          ctx.stroke();
        }
        this._label(ctx, 'Size', mid, 192, 'rgba(139, 148, 158, 0.6)', true);
      } else {
        this._drawItems(ctx, i, a1, a2);
        this._label(ctx, def.label, mid, 194, 'rgba(139, 148, 158, 0.6)', true);
      }
    });
    this._indicator(ctx, this._colorPoint, this._color, '#ffffff', false);
    this._indicator(ctx, this._fillPoint, this._fillColor, '#000000', true);
    // The centre button with the submit hold.
    const centre = this._hover.centre;
    ctx.beginPath();
    ctx.arc(C, C, INNER, 0, TAU);
    ctx.fillStyle = centre ? `rgba(30, 35, 42, ${backgroundAlpha(0.98, o)})` : `rgba(13, 17, 23, ${backgroundAlpha(0.95, o)})`;
    ctx.fill();
    if (this._hold?.progress > 0) {
      ctx.beginPath();
      ctx.arc(C, C, 33, -Math.PI / 2, -Math.PI / 2 + this._hold.progress * TAU);
      ctx.strokeStyle = ACTIVE;
      ctx.lineWidth = 4;
      ctx.lineCap = 'round';
      ctx.stroke();
      ctx.lineCap = 'butt';
    }
    ctx.beginPath();
    ctx.arc(C, C, INNER, 0, TAU);
    ctx.strokeStyle = centre ? ACTIVE : BORDER;
    ctx.lineWidth = 2;
    ctx.stroke();
    ctx.fillStyle = centre ? ACTIVE : TEXT;
    ctx.font = `bold 10px ${FONT}`;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.fillText('Submit', C, C);
    ctx.beginPath();
    ctx.arc(C, C, OUTER, 0, TAU);
    ctx.strokeStyle = BORDER;
    ctx.lineWidth = 2;
    ctx.stroke();
  }

  _indicator(ctx, point, color, ring, dot) {
    if (!point) return;
    const x = C + point.radius * Math.cos(point.angle);
    const y = C + point.radius * Math.sin(point.angle);
    ctx.beginPath();
    ctx.arc(x, y, 5, 0, TAU);
    ctx.fillStyle = color;
    ctx.fill();
    ctx.strokeStyle = ring;
    ctx.lineWidth = 2;
    ctx.stroke();
    if (dot) {
      ctx.beginPath();
      ctx.arc(x, y, 2, 0, TAU);
      ctx.fillStyle = '#000000';
      ctx.fill();
    }
  }

  _drawItems(ctx, sliceIndex, a1, a2) {
    const def = SLICES[sliceIndex];
    const share = (a2 - a1) / def.items.length;
    def.items.forEach((item, k) => {
      const s = a1 + k * share;
      const e = s + share;
      const mid = (s + e) / 2;
      const hovered = this._hover.slice === sliceIndex && this._hover.item === k;
      if (item.split) {
        item.split.forEach((tool, half) => {
          const [r1, r2] = half === 0 ? [INNER + 1, MIDDLE] : [MIDDLE, OUTER - 1];
          const active = this._tool === tool;
          const hoverHalf = hovered && this._hover.half === half;
          if (active || hoverHalf) {
            this._sector(ctx, r1, r2, s, e);
            ctx.fillStyle = active ? 'rgba(249, 115, 22, 0.3)' : 'rgba(249, 115, 22, 0.075)';
            ctx.fill();
          }
          const iconColor = active ? ACTIVE : hoverHalf ? '#e6edf3' : TEXT;
          const [x, y] = this._at(mid, (r1 + r2) / 2);
          this._icon(ctx, item, x, y, iconColor, tool);
        });
        ctx.beginPath();
        ctx.arc(C, C, MIDDLE, canvasAngle(s), canvasAngle(e));
        ctx.strokeStyle = 'rgba(48, 54, 61, 0.5)';
        ctx.lineWidth = 0.5;
        ctx.stroke();
        this._label(ctx, item.label, mid, MIDDLE, TEXT, true);
      } else {
        const active = this._tool === item.id;
        if (active || hovered) {
          this._sector(ctx, INNER + 1, OUTER - 1, s, e);
          ctx.fillStyle = active ? 'rgba(249, 115, 22, 0.25)' : HOVER;
          ctx.fill();
        }
        const iconColor = active ? ACTIVE : hovered ? '#e6edf3' : TEXT;
        const [x, y] = this._at(mid, MIDDLE);
        this._icon(ctx, item, x, y, iconColor);
        this._label(ctx, item.label, mid, 138, active ? ACTIVE : TEXT, false);
      }
      if (k > 0) {
        ctx.strokeStyle = 'rgba(48, 54, 61, 0.5)';
        ctx.lineWidth = 1;
        this._radialLine(ctx, s, 40, 176);
      }
    });
  }

  // An item's icon centred at (x, y); a wedge split in two draws one per half, `tool` its half's.
  _icon(ctx, item, x, y, color, tool) {
    ctx.save();
    ctx.translate(x, y);
    ctx.strokeStyle = color;
    if (tool) {
      ctx.fillStyle = this._fillColor;
      ctx.lineWidth = 1.5;
    } else {
      ctx.fillStyle = color;
      ctx.lineWidth = 1.25;
      ctx.lineCap = 'round';
      ctx.lineJoin = 'round';
    }
    item.icon?.(ctx, { color, pen: this._color, fill: this._fillColor, size: this._size }, tool ?? item.id);
    ctx.restore();
  }
}

if (!customElements.get('tessivar-radial-menu')) customElements.define('tessivar-radial-menu', TessivarRadialMenu);
