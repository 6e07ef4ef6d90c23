// Undo and redo. Every change to the mark-up first pushes a deep copy of the object list (a
// blur region's pixels included), and a new change drops what could be redone. The stacks live on
// the element; these methods join its own.

import { makeCanvas } from './objects.js';

export function cloneObject(o) {
  const copy = { ...o };
  if (o.points) copy.points = o.points.map((p) => ({ ...p }));
  if (o.lines) copy.lines = o.lines.slice();
  if (o.blurCanvas) {
    const c = makeCanvas(o.blurCanvas.width, o.blurCanvas.height);
    c.getContext('2d').drawImage(o.blurCanvas, 0, 0);
    copy.blurCanvas = c;
  }
  return copy;
}

export const historyMethods = {
  _copyList() {
    return this.objects.map((o) => cloneObject(o));
  },

  _snapshot() {
    this.undoStack.push(this._copyList());
    this.redoStack = [];
  },

  undo() {
    if (!this.undoStack.length) return;
    this.redoStack.push(this._copyList());
    this.objects = this.undoStack.pop();
    this.selection.clear();
    this.redrawAll();
  },

  redo() {
    if (!this.redoStack.length) return;
    this.undoStack.push(this._copyList());
    this.objects = this.redoStack.pop();
    this.selection.clear();
    this.redrawAll();
  },
};
