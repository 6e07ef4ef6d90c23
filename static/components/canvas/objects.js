// The mark-up's objects: plain records with an id, a type, a colour and a pen size, and the few
// styles every tool shares.

export const ORANGE = '#f97316';
export const CYAN = '#22d3ee';
export const FONT_FAMILY = 'Inter, system-ui, sans-serif';
export const EMOJI_FAMILY = '"Apple Color Emoji", "Segoe UI Emoji", "Noto Color Emoji", "Twemoji Mozilla", sans-serif';
export const LINE_HEIGHT = 1.4;
export const BLUR_COVER = '#6e7681';

// Font size of typed text for a pen size.
export const textSizeFor = (penSize) => Math.max(penSize * 4, 16);

// A page-wide counter: every created object gets the next id.
let nextObjectId = 1;

export function createObject(type, fields = {}) {
  const { color, lineWidth, ...rest } = fields;
  return { id: nextObjectId++, type, color: color ?? ORANGE, lineWidth: lineWidth ?? 4, ...rest };
}

// Objects read back from a store keep their ids; new ones start past the largest of them.
export function reserveObjectIds(id) {
  if (Number.isFinite(id) && id >= nextObjectId) nextObjectId = Math.floor(id) + 1;
}

// ---- colours -------------------------------------------------------------------------------

let colourProbe = null;
export function rgbOf(color) {
  const text = String(color ?? '');
  if (text.startsWith('hsl')) {
    colourProbe ??= document.createElement('canvas').getContext('2d', { willReadFrequently: true });
    colourProbe.canvas.width = colourProbe.canvas.height = 1;
    colourProbe.clearRect(0, 0, 1, 1);
    colourProbe.fillStyle = text;
    colourProbe.fillRect(0, 0, 1, 1);
    const [r, g, b] = colourProbe.getImageData(0, 0, 1, 1).data;
    return [r, g, b];
  }
  if (text.startsWith('#')) {
    const hex = text.slice(1, 7);
    return [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16) || 0);
  }
  return [249, 115, 22];
}

export function tinted(color, alpha = 0.28) {
  const [r, g, b] = rgbOf(color);
  return `rgba(${r}, ${g}, ${b}, ${alpha})`;
}

// Emoji size from a pen size: 1..4 spans 12..32 px, 4..24 spans 32..240 px.
export function emojiSizeFor(penSize) {
  let s = typeof penSize === 'number' && penSize > 0 ? penSize : 4;
  s = Math.min(24, Math.max(1, s));
  return s <= 4 ? Math.round(12 + ((s - 1) / 3) * 20) : Math.round(32 + ((s - 4) / 20) * 208);
}

// A dashed outline of the rectangle r, leaving the context's other styles as they were.
export function dashedRect(ctx, r, color, width = 1, dash = [4, 4]) {
  ctx.save();
  ctx.setLineDash(dash);
  ctx.strokeStyle = color;
  ctx.lineWidth = width;
  ctx.strokeRect(r.x, r.y, r.width, r.height);
  ctx.restore();
}

// A scratch canvas of a whole number of pixels.
export function makeCanvas(w, h) {
  const c = document.createElement('canvas');
  c.width = Math.max(0, Math.round(w));
  c.height = Math.max(0, Math.round(h));
  return c;
}

// A scratch canvas's PNG; its pixels are let go at once rather than whenever the page's garbage is
// collected (a full-screen canvas holds megabytes).
export function pngOf(c) {
  const url = c.toDataURL('image/png');
  c.width = c.height = 0;
  return url;
}
