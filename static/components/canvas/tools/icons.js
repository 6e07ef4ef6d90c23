// What the radial menu's tool icons share.

// A glyph centred on (0, 0).
export function glyphIcon(ctx, text, font, color) {
  ctx.fillStyle = color;
  ctx.font = font;
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  ctx.fillText(text, 0, 0);
}
