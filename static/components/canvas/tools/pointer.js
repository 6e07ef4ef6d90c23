// The pointer: a press selects what lies under it (Shift adds or takes away) and drags it; the
// selection's handles resize it. The selection itself is the canvas's (selection.js).

const H = 10;

export const pointerTool = {
  tools: { pointer: { hint: 'Click to select / Shift+click for multi-select', label: 'Select' } },
  menu: [
    {
      slice: 'drawing', tool: 'pointer', label: 'Select',
      icon(ctx) {
        ctx.beginPath();
        ctx.moveTo(-H * 0.5, -H);
        ctx.lineTo(-H * 0.5, H * 0.6);
        ctx.lineTo(-H * 0.1, H * 0.2);
        ctx.lineTo(H * 0.3, H);
        ctx.lineTo(H * 0.5, H * 0.85);
        ctx.lineTo(H * 0.1, H * 0.1);
        ctx.lineTo(H * 0.6, H * 0.1);
        ctx.closePath();
        ctx.fill();
      },
    },
  ],

  press(canvas, x, y, tool, shift) {
    canvas._selectionClick(x, y, shift);
  },
};
