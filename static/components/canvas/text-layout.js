// Text in boxes: greedy word wrap, and the largest font size whose wrapped text fits a box.

import { FONT_FAMILY, LINE_HEIGHT } from './objects.js';

let measureCtx = null;
export function measurer(fontSize) {
  measureCtx ??= document.createElement('canvas').getContext('2d');
  measureCtx.font = `${fontSize}px ${FONT_FAMILY}`;
  return measureCtx;
}

// Greedy word wrap at `maxWidth`: explicit line breaks are kept, an empty paragraph is an empty
// line, and a word that would overflow starts a new line unless the line is empty (a long word is
// never broken).
export function wrapText(text, maxWidth, fontSize) {
  const ctx = measurer(fontSize);
  const lines = [];
  for (const paragraph of String(text ?? '').split('\n')) {
    let line = '';
    for (const word of paragraph.split(' ')) {
      const candidate = line ? `${line} ${word}` : word;
      if (!line || ctx.measureText(candidate).width <= maxWidth) line = candidate;
      else {
        lines.push(line);
        line = word;
      }
    }
    lines.push(line);
  }
  return lines;
}

export const widest = (lines, fontSize) => {
  const ctx = measurer(fontSize);
  return Math.max(0, ...lines.map((l) => ctx.measureText(l).width));
};

// A width at which `text` wraps into `lines` again: at least the widest line (unless that is a
// single word too long for any width that keeps the other breaks) and short of every break the
// wrap made. Null when no line was broken for width, or when `lines` are not a wrap of `text`.
export function wrapWidthOf(text, lines, fontSize) {
  const ctx = measurer(fontSize);
  const width = (s) => ctx.measureText(s).width;
  let joined = 0; // the widest line of more than one word
  let widestLine = 0;
  let breaks = Infinity; // the narrowest line with the next line's first word
  let i = 0;
  for (const paragraph of String(text ?? '').split('\n')) {
    let line = lines[i];
    if (typeof line !== 'string') return null;
    while (line !== paragraph) {
      const next = lines[i + 1];
      if (typeof next !== 'string' || !paragraph.startsWith(`${line} ${next}`)) return null;
      breaks = Math.min(breaks, width(`${lines[i]} ${next.split(' ')[0]}`));
      line = `${line} ${next}`;
      i++;
    }
    i++;
  }
  if (i !== lines.length || breaks === Infinity) return null;
  for (const l of lines) {
    const w = width(l);
    widestLine = Math.max(widestLine, w);
    if (l.includes(' ')) joined = Math.max(joined, w);
  }
  if (joined >= breaks) return null;
  // A pixel past the widest line where there is room: the editor's own rounding never breaks it.
  const floor = widestLine < breaks ? widestLine : joined;
  return Math.min(floor + 1, (floor + breaks) / 2);
}

// The largest font size in lo..hi (by `steps` halvings) whose wrapped text fits `fits`.
export function fitFontSize(text, wrapWidth, lo, hi, steps, fits) {
  let best = lo;
  for (let i = 0; i < steps; i++) {
    const mid = (lo + hi) / 2;
    const lines = wrapText(text, wrapWidth, mid);
    if (fits(lines, mid)) {
      best = mid;
      lo = mid;
    } else hi = mid;
  }
  return best;
}

export function reflowBox(orig, width, height) {
  if (!orig.text || width <= 20) return {};
  const fontSize = fitFontSize(orig.text, width - 16, 4, 200, 16, (lines, size) => lines.length * size * LINE_HEIGHT + 12 <= height);
  return { fontSize, lines: wrapText(orig.text, width - 16, fontSize) };
}

// An object's wrapped lines, top-left at (x0, y0).
export function drawLines(ctx, o, x0, y0, color) {
  ctx.fillStyle = color;
  ctx.font = `${o.fontSize}px ${FONT_FAMILY}`;
  ctx.textBaseline = 'top';
  (o.lines || []).forEach((line, i) => ctx.fillText(line, x0, y0 + i * o.fontSize * LINE_HEIGHT));
}
