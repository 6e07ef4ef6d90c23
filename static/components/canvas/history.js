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

  // With an editor open (an undo from the menu, or Ctrl+Z while it lacks the focus), the press
  // closes it into its object, as the editor's own Ctrl+Z does: stepping the list under it would
  // bring back the annotation it was reopened from, and committing would then add a second copy.
  undo() {
    if (this._editor) return this.commitEditor();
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
