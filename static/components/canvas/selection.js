// The selection: picking objects (Shift adds or takes away), dragging them, scaling them by the
// handles of their combined box, a bubble's tip by its own handle, the stacking order, and the
// marks on the preview layer. These methods join the canvas element's own.

import { union, handlesOf, handleAt, moveHandleOf, onMoveHandle, movedBox } from './geometry.js';
import { cloneObject } from './history.js';
import { ORANGE, dashedRect } from './objects.js';
import { boundingBox, hitTest, translated, scaled } from './tools/index.js';

const onTip = (o, x, y) => o.type === 'bubble' && Math.abs(x - o.targetX) < 10 && Math.abs(y - o.targetY) < 10;

export const selectionMethods = {
  _selectedObjects() {
    return this.objects.filter((o) => this.selection.has(o.id));
  },

  _topmostAt(x, y) {
    for (let i = this.objects.length - 1; i >= 0; i--) if (hitTest(this.objects[i], x, y)) return this.objects[i];
    return null;
  },

  _selectionClick(x, y, toggle) {
    const selected = this._selectedObjects();
    if (selected.length) {
      const tip = selected.find((o) => onTip(o, x, y));
      if (tip) {
        this.bubbleArrowDragging = tip.id;
        this._dragStart = { x, y };
        this._originals = [cloneObject(tip)];
        this._snapshot();
        return;
      }
      const box = union(selected.map(boundingBox));
      if (onMoveHandle(box, x, y)) {
        this._startDrag(x, y);
        return;
      }
      const handle = handleAt(box, x, y);
      if (handle) {
        this.resizing = true;
        this._dragStart = { x, y };
        this._handle = handle.id;
        this._originalBox = box;
        this._originals = selected.map((o) => cloneObject(o));
        this._snapshot();
        return;
      }
    }
    const hit = this._topmostAt(x, y);
    if (!hit) {
      if (!toggle) this.selection.clear();
      this.redrawAll();
      return;
    }
    if (toggle) {
      if (this.selection.has(hit.id)) this.selection.delete(hit.id);
      else this.selection.add(hit.id);
    } else if (!this.selection.has(hit.id)) {
      this.selection = new Set([hit.id]);
    }
    if (this._tool !== 'pointer') {
      this._tool = 'pointer';
      this.toolChanges++;
      this.dispatchEvent(new CustomEvent('tool-override', { bubbles: true, detail: { tool: 'pointer' } }));
    }
    this.redrawAll();
    this._startDrag(x, y);
  },

  _startDrag(x, y) {
    this.dragging = true;
    this._dragStart = { x, y };
    this._originals = this._selectedObjects().map((o) => cloneObject(o));
    this._snapshot();
  },

  // A move during a tip drag, a drag or a resize of the selection: true when it was one.
  _moveSelection(x, y) {
    const dx = x - this._dragStart?.x;
    const dy = y - this._dragStart?.y;
    if (this.bubbleArrowDragging) {
      const o = this.objects.find((ob) => ob.id === this.bubbleArrowDragging);
      const orig = this._originals?.[0];
      if (o && orig) {
        o.targetX = orig.targetX + dx;
        o.targetY = orig.targetY + dy;
      }
    } else if (this.dragging) {
      for (const orig of this._originals) {
        const o = this.objects.find((ob) => ob.id === orig.id);
        if (o) Object.assign(o, translated(orig, dx, dy));
      }
    } else if (this.resizing) {
      this._scale(x, y);
    } else return false;
    this.redrawAll();
    return true;
  },

  // Ends a tip drag, a drag or a resize: true when that was the operation.
  _endSelectionChange() {
    if (this.bubbleArrowDragging) {
      this.bubbleArrowDragging = null;
      return true;
    }
    if (!this.dragging && !this.resizing) return false;
    this.dragging = false;
    this.resizing = false;
    this._refreshMovedBlurs();
    return true;
  },

  _scale(x, y) {
    const ob = this._originalBox;
    const b = movedBox(ob, this._handle, x - this._dragStart.x, y - this._dragStart.y);
    const atLeast2 = (v) => (Math.abs(v) < 2 ? (v < 0 ? -2 : 2) : v);
    b.width = atLeast2(b.width);
    b.height = atLeast2(b.height);
    const sx = ob.width ? b.width / ob.width : 1;
    const sy = ob.height ? b.height / ob.height : 1;
    const X = (v) => b.x + (v - ob.x) * sx;
    const Y = (v) => b.y + (v - ob.y) * sy;
    for (const orig of this._originals) {
      const o = this.objects.find((ob2) => ob2.id === orig.id);
      if (o) Object.assign(o, scaled(orig, X, Y, sx, sy));
    }
  },

  _updateCursor(x, y) {
    let cursor = 'default';
    const selected = this._selectedObjects();
    if (selected.length) {
      const box = union(selected.map(boundingBox));
      if (selected.some((o) => onTip(o, x, y)) || onMoveHandle(box, x, y)) cursor = 'grab';
      else cursor = handleAt(box, x, y)?.cursor ?? 'default';
    }
    if (cursor === 'default' && this._topmostAt(x, y)) cursor = 'pointer';
    this._layers.overlay.style.cursor = cursor;
  },

  // One step up (PageUp) or down the stacking order for every selected object.
  _reorder(raise) {
    if (!this.selection.size) return;
    this._snapshot();
    const list = this.objects;
    const sel = (i) => this.selection.has(list[i].id);
    if (raise) {
      for (let i = list.length - 1; i >= 0; i--) {
        if (sel(i) && i < list.length - 1 && !sel(i + 1)) [list[i], list[i + 1]] = [list[i + 1], list[i]];
      }
    } else {
      for (let i = 0; i < list.length; i++) {
        if (sel(i) && i > 0 && !sel(i - 1)) [list[i], list[i - 1]] = [list[i - 1], list[i]];
      }
    }
    this.redrawAll();
  },

  _handleSquare(ctx, h, stroke) {
    ctx.fillStyle = '#ffffff';
    ctx.fillRect(h.x - 4, h.y - 4, 8, 8);
    ctx.strokeStyle = stroke;
    ctx.lineWidth = 1.5;
    ctx.strokeRect(h.x - 4, h.y - 4, 8, 8);
  },

  _roundHandle(ctx, x, y, fill, strokeWidth, glyph, dy = 0) {
    ctx.beginPath();
    ctx.arc(x, y, 7, 0, Math.PI * 2);
    ctx.fillStyle = fill;
    ctx.fill();
    ctx.strokeStyle = '#ffffff';
    ctx.lineWidth = strokeWidth;
    ctx.stroke();
    ctx.fillStyle = '#ffffff';
    ctx.font = '10px sans-serif';
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.fillText(glyph, x, y + dy);
  },

  // The preview layer: the session area, the outline of the object under the pointer, and the
  // selection's box with its handles.
  _drawSelection() {
    const ctx = this._ctx.preview;
    const { width: W, height: H } = ctx.canvas;
    ctx.clearRect(0, 0, W, H);
    ctx.save();
    this._drawArea(ctx);
    if ((this._tool === 'pointer' || this._shift) && this._hover) {
      const top = this._topmostAt(this._hover.x, this._hover.y);
      if (top && !this.selection.has(top.id)) dashedRect(ctx, boundingBox(top), ORANGE);
    }
    const selected = this._selectedObjects();
    if (selected.length) {
      const b = union(selected.map(boundingBox));
      dashedRect(ctx, b, ORANGE);
      for (const h of handlesOf(b)) this._handleSquare(ctx, h, ORANGE);
      for (const o of selected) {
        if (o.type === 'bubble') this._roundHandle(ctx, o.targetX, o.targetY, 'rgba(249, 115, 22, 0.9)', 1.5, '\u2022', -0.5);
      }
      const m = moveHandleOf(b);
      this._roundHandle(ctx, m.x, m.y, 'rgba(249, 115, 22, 0.8)', 1, '\u2725');
    }
    ctx.restore();
  },
};
