// The emoji tool: a press opens the picker, or places the emoji picked from it, centred on the
// press and sized from the pen size.

import { inside } from '../geometry.js';
import { EMOJI_FAMILY, emojiSizeFor } from '../objects.js';
import { glyphIcon } from './icons.js';

export const emojiSize = (o) => o.fontSize || emojiSizeFor(o.lineWidth);

// The picker and the placing are the canvas's (emoji/picker.js); the steps are: the picker open,
// then an emoji waiting for the press that places it.
export const emojiTool = {
  tools: { emoji: { hint: 'Pick an emoji, then click to place it', label: 'Emoji' } },
  menu: [{ slice: 'utilities', tool: 'emoji', label: 'Emoji', icon: (ctx, look) => glyphIcon(ctx, '\u{1F600}', '18px sans-serif', look.color) }],
  types: ['emoji'],

  press(canvas, x, y) {
    if (canvas.pendingEmoji) canvas.placeEmoji(x, y);
    else canvas.openEmojiPicker(x, y);
  },

  reset(canvas) {
    canvas.pendingEmoji = null;
    canvas.closeEmojiPicker();
  },

  leave(canvas) {
    canvas.cancelEmojiPlacement();
  },

  enter(canvas) {
    requestAnimationFrame(() => canvas.openEmojiPicker(canvas._cursor.x, canvas._cursor.y));
  },

  cancel(canvas) {
    return canvas.cancelEmojiPlacement();
  },

  waiting(canvas) {
    return Boolean(canvas.pendingEmoji || canvas.emojiPickerOpen);
  },

  // The emoji waiting to be placed follows the pointer, at the pen's size.
  hover(canvas, x, y) {
    if (!canvas.pendingEmoji) return;
    canvas.pendingEmoji.x = x;
    canvas.pendingEmoji.y = y;
    canvas._drawOverlay();
  },

  penSize(canvas, size) {
    if (!canvas.pendingEmoji) return;
    canvas.pendingEmoji.lineWidth = size;
    canvas.pendingEmoji.fontSize = emojiSizeFor(size);
    canvas._drawOverlay();
  },

  overlayShown(canvas) {
    return Boolean(canvas.pendingEmoji);
  },

  drawOverlay(ctx, canvas) {
    if (!canvas.pendingEmoji) return;
    ctx.save();
    ctx.globalAlpha = 0.9;
    canvas._drawObject(ctx, { ...canvas.pendingEmoji, color: '#000000' });
    ctx.restore();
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
