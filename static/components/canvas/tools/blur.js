// The blur tool: a region shows the capture and the mark-up under it blurred, so what it covers
// cannot be read back. The canvas filter does the blurring where it works; a three-pass box blur in
// script does it elsewhere.

import { norm, inside } from '../geometry.js';
import { BLUR_COVER, createObject, makeCanvas } from '../objects.js';

export const blurRadius = (w, h) => Math.max(8, Math.floor(Math.min(w, h) / 8));

export function filterBlurWorks() {
  const c = makeCanvas(4, 4);
  const ctx = c.getContext('2d', { willReadFrequently: true });
  ctx.fillStyle = 'rgb(255, 0, 0)';
  ctx.fillRect(0, 0, 2, 2);
  const before = ctx.getImageData(3, 3, 1, 1).data[0];
  ctx.filter = 'blur(2px)';
  ctx.drawImage(c, 0, 0);
  ctx.filter = 'none';
  return ctx.getImageData(3, 3, 1, 1).data[0] !== before;
}

// Three passes of a horizontal then vertical box blur of radius r, every channel, running sums.
export function softwareBlur(imageData, r) {
  const { width: w, height: h } = imageData;
  let src = imageData.data;
  const div = 2 * r + 1;
  const pass = (input, horizontal) => {
    const out = new Uint8ClampedArray(input.length);
    const outer = horizontal ? h : w;
    const len = horizontal ? w : h;
    const at = (line, i) => (horizontal ? (line * w + i) * 4 : (i * w + line) * 4);
    for (let line = 0; line < outer; line++) {
      for (let c = 0; c < 4; c++) {
        let sum = 0;
        for (let k = -r; k <= r; k++) sum += input[at(line, Math.min(len - 1, Math.max(0, k))) + c];
        for (let i = 0; i < len; i++) {
          out[at(line, i) + c] = Math.trunc(sum / div);
          sum += input[at(line, Math.min(len - 1, i + r + 1)) + c];
          sum -= input[at(line, Math.max(0, i - r)) + c];
        }
      }
    }
    return out;
  };
  for (let i = 0; i < 3; i++) src = pass(pass(src, true), false);
  imageData.data.set(src);
  return imageData;
}

// These methods join the canvas element's own.
const blurMethods = {
  computeBlur(x, y, w, h, id) {
    const r = blurRadius(w, h);
    const p = 2 * r;
    const W = this.width;
    const H = this.height;
    const composite = makeCanvas(W, H);
    const cctx = composite.getContext('2d');
    cctx.drawImage(this._layers.background, 0, 0);
    for (const o of this.objects) {
      if (o.id === id) break;
      if (o.type !== 'blur') this._drawObject(cctx, o, id);
    }
    const left = Math.max(0, x - p);
    const top = Math.max(0, y - p);
    const right = Math.min(W, x + w + p);
    const bottom = Math.min(H, y + h + p);
    const padded = makeCanvas(right - left, bottom - top);
    const pctx = padded.getContext('2d', { willReadFrequently: true });
    pctx.drawImage(composite, left, top, right - left, bottom - top, 0, 0, right - left, bottom - top);
    if (!this.constructor.forceSoftwareBlur && filterBlurWorks()) {
      for (let i = 0; i < 2; i++) {
        const tmp = makeCanvas(padded.width, padded.height);
        const tctx = tmp.getContext('2d');
        tctx.filter = `blur(${r}px)`;
        tctx.drawImage(padded, 0, 0);
        pctx.clearRect(0, 0, padded.width, padded.height);
        pctx.drawImage(tmp, 0, 0);
      }
      // The filter blends in transparency from beyond the bitmap's edges, and a region drawn
      // with see-through edges shows the capture under it: at the canvas's edge, the secret
      // itself. The colours are already averages of the pixels inside (the composite is opaque),
      // so making every pixel opaque leaves the blur as it would be without an outside.
      if (padded.width && padded.height) {
        const data = pctx.getImageData(0, 0, padded.width, padded.height);
        for (let i = 3; i < data.data.length; i += 4) data.data[i] = 255;
        pctx.putImageData(data, 0, 0);
      }
    } else if (padded.width && padded.height) {
      const data = pctx.getImageData(0, 0, padded.width, padded.height);
      pctx.putImageData(softwareBlur(data, r), 0, 0);
    }
    const out = makeCanvas(w, h);
    out.getContext('2d').drawImage(padded, -(x - left), -(y - top));
    return out;
  },

  _commitBlur(o) {
    const r = norm(o.x, o.y, o.width, o.height);
    if (r.width < 4 || r.height < 4) {
      this.redrawAll();
      return;
    }
    const blur = createObject('blur', { color: this._color, lineWidth: this._lineWidth, ...r });
    this._snapshot();
    this.objects.push(blur);
    blur.blurCanvas = this.computeBlur(r.x, r.y, r.width, r.height, blur.id);
    this.redrawAll();
  },

  _refreshMovedBlurs() {
    for (const o of this._selectedObjects()) {
      if (o.type !== 'blur') continue;
      const w = Math.round(Math.abs(o.width));
      const h = Math.round(Math.abs(o.height));
      if (w < 4 || h < 4) continue;
      o.blurCanvas = this.computeBlur(Math.round(o.x), Math.round(o.y), w, h, o.id);
    }
    this.redrawAll();
  },

  // Recomputes every blur region's pixels from its rectangle.
  refreshBlurs() {
    for (const o of this.objects) {
      if (o.type !== 'blur') continue;
      const r = norm(o.x, o.y, o.width, o.height);
      const [x, y, w, h] = [r.x, r.y, r.width, r.height].map(Math.round);
      o.blurCanvas = w >= 4 && h >= 4 ? this.computeBlur(x, y, w, h, o.id) : undefined;
    }
    this.redrawAll();
  },
};

export const blurTool = {
  tools: { blur: { hint: 'Click and drag to blur an area', label: 'Blur' } },
  menu: [
    {
      slice: 'utilities', tool: 'blur', label: 'Blur',
      icon(ctx) {
        for (let gy = 0; gy < 3; gy++) {
          for (let gx = 0; gx < 3; gx++) {
            ctx.globalAlpha = [0.35, 0.55, 0.75][(gx + gy) % 3];
            ctx.beginPath();
            ctx.arc((gx - 1) * 6, (gy - 1) * 6, 2, 0, Math.PI * 2);
            ctx.fill();
          }
        }
      },
    },
  ],
  types: ['blur'],
  methods: blurMethods,

  press(canvas, x, y) {
    canvas.drawing = true;
    canvas._inProgress = { type: 'blur', x, y, width: 0, height: 0 };
  },

  move(o, x, y) {
    o.width = x - o.x;
    o.height = y - o.y;
  },

  release(canvas, o) {
    canvas._commitBlur(o);
  },

  preview(ctx, o) {
    ctx.save();
    ctx.setLineDash([6, 4]);
    ctx.strokeStyle = 'rgba(255, 255, 255, 0.6)';
    ctx.lineWidth = 1;
    ctx.fillStyle = 'rgba(128, 128, 128, 0.3)';
    ctx.fillRect(o.x, o.y, o.width, o.height);
    ctx.strokeRect(o.x, o.y, o.width, o.height);
    ctx.restore();
  },

  draw(ctx, o) {
    // A region whose pixels are not computed yet covers its place rather than showing it.
    if (o.blurCanvas) ctx.drawImage(o.blurCanvas, o.x, o.y);
    else {
      ctx.globalAlpha = 1;
      ctx.fillStyle = BLUR_COVER;
      ctx.fillRect(o.x, o.y, o.width, o.height);
    }
  },

  bounds(o) {
    return { x: o.x, y: o.y, width: o.width, height: o.height };
  },

  hitTest(o, px, py) {
    return inside(px, py, o);
  },

  translate(o, dx, dy) {
    return { x: o.x + dx, y: o.y + dy };
  },

  scale(o, X, Y, sx, sy) {
    return { x: X(o.x), y: Y(o.y), width: o.width * sx, height: o.height * sy };
  },
};
