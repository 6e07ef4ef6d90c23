// The emoji tool: a press opens the picker, or places the emoji picked from it, centred on the
// press and sized from the pen size.

import { inside } from '../geometry.js';
import { EMOJI_FAMILY, emojiSizeFor } from '../objects.js';

export const emojiSize = (o) => o.fontSize || emojiSizeFor(o.lineWidth);

export const emojiTool = {
  tools: ['emoji'],
  types: ['emoji'],

  press(canvas, x, y) {
    if (canvas.pendingEmoji) canvas.placeEmoji(x, y);
    else canvas.openEmojiPicker(x, y);
  },

  draw(ctx, o) {
    const s = emojiSize(o);
    ctx.font = `${s}px ${EMOJI_FAMILY}`;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.fillText(o.emoji || '\u{1F600}', o.x, o.y);
  },

  bounds(o) {
    const s = emojiSize(o);
    const p = Math.max(4, 0.12 * s);
    return { x: o.x - s / 2 - p, y: o.y - s / 2 - p, width: s + 2 * p, height: s + 2 * p };
  },

  hitTest(o, px, py) {
    return inside(px, py, emojiTool.bounds(o));
  },

  translate(o, dx, dy) {
    return { x: o.x + dx, y: o.y + dy };
  },

  scale(o, X, Y, sx, sy) {
    const size = Math.max(12, emojiSize(o) * Math.max(Math.abs(sx), Math.abs(sy)));
    return { x: X(o.x), y: Y(o.y), fontSize: size, lineWidth: Math.max(1, size / 8) };
  },
};
