// The session area: one rectangle of the canvas (not an object of the mark-up) that crops the
// submitted screenshot. A drag sets it; its handles resize it and its move handle moves it. It is a
// workspace setting: a new session keeps it.

import { norm, handlesOf, handleAt, moveHandleOf, onMoveHandle, movedBox } from '../geometry.js';
import { CYAN, dashedRect } from '../objects.js';

const H = 10;
const MIN_SIZE = 20;

export const sessionAreaTool = {
  tools: { 'session-area': { hint: 'Click and drag to set the session focus area', label: 'Area' } },
  menu: [
    {
      slice: 'utilities', tool: 'session-area', label: 'Area',
      icon(ctx) {
        ctx.setLineDash([3, 2]);
        ctx.strokeRect(-H, -H * 0.7, 2 * H, H * 1.4);
        ctx.setLineDash([]);
        for (const [sx, sy] of [[-1, -1], [1, -1], [1, 1], [-1, 1]]) {
          ctx.beginPath();
          ctx.moveTo(sx * H, sy * H * 0.7 - sy * 4);
          ctx.lineTo(sx * H, sy * H * 0.7);
          ctx.lineTo(sx * H - sx * 4, sy * H * 0.7);
          ctx.stroke();
        }
      },
    },
  ],
  drags: ['session-area-drag'],

  press(canvas, x, y) {
    canvas._pressArea(x, y);
  },

  release(canvas, o) {
    const r = norm(o.x1, o.y1, o.x2 - o.x1, o.y2 - o.y1);
    canvas.sessionArea = r.width > MIN_SIZE && r.height > MIN_SIZE ? r : null;
    canvas.redrawAll();
  },

  methods: {
    _areaBox() {
      const a = this.sessionArea;
      return a ? norm(a.x, a.y, a.width, a.height) : null;
    },

    // A press on a handle of the area resizes it, on its move handle moves it; elsewhere a new
    // area is dragged out.
    _pressArea(x, y) {
      const a = this._areaBox();
      if (a) {
        const handle = handleAt(a, x, y);
        if (handle || onMoveHandle(a, x, y)) {
          if (handle) this.sessionAreaResizing = handle.id;
          else this.sessionAreaMoving = true;
          this._dragStart = { x, y };
          this._originalBox = { ...a };
          return;
        }
        this.sessionArea = null;
      }
      this.drawing = true;
      this._inProgress = { type: 'session-area-drag', x1: x, y1: y, x2: x, y2: y };
      this._drawSelection();
    },

    // Moving or resizing the area: true when the pointer's move was that.
    _moveArea(x, y) {
      const o = this._originalBox;
      if (this.sessionAreaMoving) {
        this.sessionArea = { ...o, x: o.x + x - this._dragStart.x, y: o.y + y - this._dragStart.y };
      } else if (this.sessionAreaResizing) {
        const b = movedBox(o, this.sessionAreaResizing, x - this._dragStart.x, y - this._dragStart.y);
        this.sessionArea = { x: b.x, y: b.y, width: Math.max(MIN_SIZE, b.width), height: Math.max(MIN_SIZE, b.height) };
      } else return false;
      this._drawSelection();
      return true;
    },

    _dragArea(o, x, y) {
      o.x2 = x;
      o.y2 = y;
      this.sessionArea = norm(o.x1, o.y1, o.x2 - o.x1, o.y2 - o.y1);
      this._drawSelection();
    },

    // The pointer over the area's handles, with the area tool.
    _areaCursor(x, y) {
      const a = this._areaBox();
      if (!a) return;
      const h = handleAt(a, x, y);
      this._layers.overlay.style.cursor = onMoveHandle(a, x, y) ? 'grab' : h ? h.cursor : 'default';
    },

    // Ends a move or resize of the area: true when that was the operation.
    _endAreaChange() {
      if (!this.sessionAreaMoving && !this.sessionAreaResizing) return false;
      this.sessionAreaMoving = false;
      this.sessionAreaResizing = null;
      return true;
    },

    // The area on the preview layer: the rest dimmed, a dashed outline, and with the area tool its
    // handles.
    _drawArea(ctx) {
      const a = this._areaBox();
      if (!a) return;
      const { width: W, height: H } = ctx.canvas;
      ctx.fillStyle = 'rgba(0, 0, 0, 0.5)';
      ctx.fillRect(0, 0, W, a.y);
      ctx.fillRect(0, a.y + a.height, W, H - a.y - a.height);
      ctx.fillRect(0, a.y, a.x, a.height);
      ctx.fillRect(a.x + a.width, a.y, W - a.x - a.width, a.height);
      dashedRect(ctx, a, CYAN, 2, [6, 4]);
      if (this._tool === 'session-area') {
        for (const h of handlesOf(a)) this._handleSquare(ctx, h, CYAN);
        const m = moveHandleOf(a);
        this._roundHandle(ctx, m.x, m.y, 'rgba(34, 211, 238, 0.8)', 1, '\u2725');
      }
    },
  },
};
