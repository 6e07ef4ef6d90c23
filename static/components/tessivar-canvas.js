// <tessivar-canvas>: the mark-up surface of the overlay. The capture is the background; the user's
// mark-up is an ordered list of plain objects drawn on four stacked bitmap layers (background,
// drawing, preview, overlay). Only the background and drawing layers ever reach an export.

import { pickerMethods } from './canvas/emoji/picker.js';
import { loadRecentEmojis } from './canvas/emoji/search.js';
import { cloneObject, historyMethods } from './canvas/history.js';
import { textSizeFor, reserveObjectIds, tinted, emojiSizeFor, makeCanvas, pngOf } from './canvas/objects.js';
import { recoveryMethods } from './canvas/pointer-recovery.js';
import { selectionMethods } from './canvas/selection.js';
import { TOOLS, toolNamed, toolOfType, toolInProgress, toolMethods, hitTest } from './canvas/tools/index.js';

const LAYERS = ['background', 'drawing', 'preview', 'overlay'];

const sameRing = (a, b) => a === b || (a && b && a.x === b.x && a.y === b.y && a.r === b.r);
// The box a ring of the overlay covers, with room for its stroke and antialiasing.
const ringBox = ({ x, y, r }) => {
  const x0 = Math.floor(x - r - 2);
  const y0 = Math.floor(y - r - 2);
  return [x0, y0, Math.ceil(x + r + 2) - x0, Math.ceil(y + r + 2) - y0];
};

// ---- the element ---------------------------------------------------------------------------

export class TessivarCanvas extends HTMLElement {
  // Test aid: take the software blur even where the canvas filter works.
  static forceSoftwareBlur = false;

  constructor() {
    super();
    this._tool = 'pencil';
    this.toolChanges = 0;  // every change of tool, chosen or overridden
    this._color = '#ff0000';
    this._fillColor = '#000000';
    this._lineWidth = 4;
    this.sessionArea = null;
    this.objects = [];
    this.selection = new Set();
    this.undoStack = [];
    this.redoStack = [];
    this.inputCooldown = false;
    this._clearOperation();
    this._cursor = { x: -1, y: -1 };
    this._shift = false;
    this._background = null;
    this._trackedPointer = null;
    this._lastTracked = null;
    this._idle = { timer: null, wasDown: false, presses: 0, candidate: null };
    this._poll = { running: false, frame: null };
    this._editor = null;
    this._confirm = null;
    this._reopenBackground = null;
    this.pendingEmoji = null;
    this._picker = null;
    this.recentEmojis = [];
    this._resetTools();
  }

  get emojiPickerOpen() {
    return Boolean(this._picker && !this._picker.hidden);
  }

  // Every tool forgets a step waiting for its next press.
  _resetTools() {
    for (const t of TOOLS) t.reset?.(this);
  }

  _clearOperation() {
    this.drawing = false;
    this.dragging = false;
    this.resizing = false;
    this.bubbleArrowDragging = null;
    this.sessionAreaMoving = false;
    this.sessionAreaResizing = null;
    this._inProgress = null;
    this._dragStart = null;
    this._originals = null;
    this._originalBox = null;
    this._handle = null;
    this._hover = null;
  }

  get operationActive() {
    return Boolean(this.drawing || this.dragging || this.resizing || this.bubbleArrowDragging ||
      this.sessionAreaMoving || this.sessionAreaResizing);
  }

  // Whether the canvas is busy with a tool: an operation, an open editor, or a step that waits.
  get busy() {
    return this.operationActive || Boolean(this._inProgress || this._editor) || TOOLS.some((t) => t.waiting?.(this));
  }

  // ---- lifecycle --------------------------------------------------------------------------

  connectedCallback() {
    if (!this._layers) {
      this._layers = {};
      LAYERS.forEach((name, i) => {
        const c = document.createElement('canvas');
        c.className = `tessivar-canvas__${name}`;
        Object.assign(c.style, { position: 'absolute', left: '0', top: '0', zIndex: String(i + 1), width: '100%', height: '100%' });
        this._layers[name] = c;
        this.appendChild(c);
      });
      this._ctx = Object.fromEntries(LAYERS.map((n) => [n, this._layers[n].getContext('2d', { willReadFrequently: n === 'background' })]));
      this._wireInput();
    }
    this._resizeObserver = new ResizeObserver(() => this._resize());
    this._resizeObserver.observe(this);
    this._resize();
    this._onWindow(true);
    window.tessivarOnOverlayNativeFocus = () => this._focusRecovery();
    this.recentEmojis = loadRecentEmojis();
    // A hidden overlay has no presses to recover: the pointer poll runs only while it is shown.
    this._onVisibility ??= () => {
      if (document.visibilityState !== 'visible') return this._stopIdleWatch();
      this._takeLayersBack();
      this._startIdleWatch();
    };
    document.addEventListener('visibilitychange', this._onVisibility);
    this._onVisibility();
  }

  disconnectedCallback() {
    this._resizeObserver?.disconnect();
    this._onWindow(false);
    if (window.tessivarOnOverlayNativeFocus) delete window.tessivarOnOverlayNativeFocus;
    this._stopTracking();
    document.removeEventListener('visibilitychange', this._onVisibility);
    this._stopIdleWatch();
  }

  _resize() {
    const w = this.clientWidth;
    const h = this.clientHeight;
    for (const c of Object.values(this._layers)) {
      if (c.width !== w) c.width = w;
      if (c.height !== h) c.height = h;
    }
    this._overlayDrawn = null;  // a resized layer is blank
    this._drawBackground();
    this.redrawAll();
  }

  get width() {
    return this._layers.drawing.width;
  }

  get height() {
    return this._layers.drawing.height;
  }

  // ---- background -------------------------------------------------------------------------

  setBackgroundImage(url) {
    const img = new Image();
    img.onload = () => {
      this._background = img;
      this._drawBackground();
      this.redrawAll();
    };
    img.src = url;
  }

  // Every capture's pixels go into one bitmap, kept for the next: a fresh full-screen bitmap per
  // capture would linger until the page's garbage is collected.
  setBackgroundPixels(width, height, rgba) {
    this._takeLayersBack();
    let c = this._pixels;
    if (!c || c.width !== width || c.height !== height) {
      if (c) c.width = c.height = 0;
      c = this._pixels = makeCanvas(width, height);
    }
    const data = new ImageData(new Uint8ClampedArray(rgba.buffer ?? rgba, rgba.byteOffset ?? 0, width * height * 4), width, height);
    c.getContext('2d').putImageData(data, 0, 0);
    this._background = c;
    this._drawBackground();
    this.redrawAll();
  }

  // Drops the background. With `captureBeneath` (the shell paints the capture under the page) the
  // empty background is transparent, else the dark fill.
  clearBackground() {
    this._background = null;
    this._drawBackground();
    this.redrawAll();
  }

  _drawBackground() {
    const ctx = this._ctx.background;
    const { width: W, height: H } = ctx.canvas;
    ctx.clearRect(0, 0, W, H);
    const img = this._background;
    if (!img && this.captureBeneath) return;
    ctx.fillStyle = '#0d1117';
    ctx.fillRect(0, 0, W, H);
    const iw = img?.naturalWidth ?? img?.width;
    const ih = img?.naturalHeight ?? img?.height;
    if (!img || !iw || !ih) return;
    const scale = Math.min(W / iw, H / ih);
    const dw = iw * scale;
    const dh = ih * scale;
    ctx.drawImage(img, (W - dw) / 2, (H - dh) / 2, dw, dh);
  }

  // ---- styles -----------------------------------------------------------------------------

  get color() {
    return this._color;
  }

  set color(value) {
    this._color = value;
    if (this._editor) {
      this._editor.el.style.color = value;
      this._editor.el.style.borderColor = value;
    }
    const selected = this._selectedObjects();
    if (selected.length) {
      this._snapshot();
      for (const o of selected) o.color = value;
      this.redrawAll();
    }
  }

  get fillColor() {
    return this._fillColor;
  }

  set fillColor(value) {
    this._fillColor = value;
    if (this._editor?.background) this._editor.el.style.background = tinted(value);
    const selected = this._selectedObjects().filter(
      (o) => 'fillColor' in o || 'background' in o || o.type === 'bubble' || o.type === 'comment',
    );
    if (selected.length) {
      this._snapshot();
      for (const o of selected) o.fillColor = value;
      this.redrawAll();
    }
  }

  get lineWidth() {
    return this._lineWidth;
  }

  set lineWidth(value) {
    this._lineWidth = value;
    if (this._editor) {
      this._editor.el.style.fontSize = textSizeFor(value) + 'px';
      this._editorInput();
    }
    for (const t of TOOLS) t.penSize?.(this, value);
    const selected = this._selectedObjects();
    if (selected.length) {
      this._snapshot();
      for (const o of selected) {
        o.lineWidth = value;
        if (o.type === 'emoji') o.fontSize = emojiSizeFor(value);
      }
      this.redrawAll();
    }
  }

  get tool() {
    return this._tool;
  }

  // A step waiting for the next press of the tool left (a bubble's arrow, a note's side, an emoji
  // to place) ends with it, as an open editor is committed for any tool but the text tools.
  set tool(value) {
    const before = toolNamed(this._tool);
    const after = toolNamed(value);
    if (!after?.keepsEditor) this.commitEditor();
    if (before !== after) before?.leave?.(this);
    if (value !== 'pointer') this.selection.clear();
    this._tool = value;
    this.toolChanges++;
    this.redrawAll();
    this._drawOverlay();
    after?.enter?.(this);
  }

  hasObjects() {
    return this.objects.length > 0;
  }

  static cloneObject = cloneObject;

  // Appends an object after an undo snapshot.
  addObject(o) {
    this._snapshot();
    this.objects.push(o);
    this.redrawAll();
    return o;
  }

  resetSession() {
    this._stopTracking();
    this.objects = [];
    this.selection.clear();
    this.undoStack = [];
    this.redoStack = [];
    this._clearOperation();
    this._resetTools();
    this._removeEditor();
    this._drawBackground();
    this.redrawAll();
    this._drawOverlay();
  }

  // ---- drawing ----------------------------------------------------------------------------

  redrawAll() {
    if (!this._ctx) return;
    const ctx = this._ctx.drawing;
    ctx.clearRect(0, 0, ctx.canvas.width, ctx.canvas.height);
    for (const o of this.objects) this._drawObject(ctx, o);
    this._drawSelection();
  }

  // `exceptBlur`: the id of the blur region being computed, which a bubble's window must not show
  // (its old pixels, or its grey cover, would be blurred into its new ones).
  _drawObject(ctx, o, exceptBlur) {
    ctx.save();
    ctx.strokeStyle = o.color;
    ctx.fillStyle = o.color;
    ctx.lineWidth = o.lineWidth;
    ctx.lineCap = 'round';
    ctx.lineJoin = 'round';
    if (typeof o.opacity === 'number') ctx.globalAlpha = o.opacity;
    toolOfType(o.type)?.draw(ctx, o, this, exceptBlur);
    ctx.restore();
  }

  // The object being drawn, on the preview layer after a full redraw.
  _drawInProgress() {
    this.redrawAll();
    const o = this._inProgress;
    if (!o || o.type === 'session-area-drag') return;
    const ctx = this._ctx.preview;
    const tool = toolInProgress(o.type);
    if (tool?.preview) tool.preview(ctx, o, this);
    else this._drawObject(ctx, o);
  }

  // The overlay layer: the pen's ring under the pointer and the placement previews. The page
  // repaints as much of itself as a canvas was drawn over, so the ring is cleared and drawn in
  // its own box, and a move that changes nothing draws nothing: a whole-layer clear on every
  // pointer move kept the page painting full-screen frames, and a key's frame (the radial menu)
  // waited behind them.
  _drawOverlay() {
    if (!this._ctx) return;
    const ctx = this._ctx.overlay;
    const { width, height } = ctx.canvas;
    const tool = this._shift ? 'pointer' : this._tool;
    let ring = null;
    if (this._cursor.x >= 0 && !this.drawing && (tool === 'pencil' || tool === 'brush')) {
      const r = Math.max(2, tool === 'pencil' ? this._lineWidth / 2 : this._lineWidth * 1.25);
      ring = { x: this._cursor.x, y: this._cursor.y, r };
    }
    const wide = TOOLS.some((t) => t.overlayShown?.(this));
    const last = this._overlayDrawn;
    const same = last && last.width === width && last.height === height;
    if (same && !wide && !last.wide && sameRing(ring, last.ring)) return;
    if (!same || last.wide) ctx.clearRect(0, 0, width, height);
    else if (last.ring) ctx.clearRect(...ringBox(last.ring));
    this._overlayDrawn = { width, height, ring, wide };
    if (ring) {
      ctx.beginPath();
      ctx.arc(ring.x, ring.y, ring.r, 0, Math.PI * 2);
      ctx.strokeStyle = 'rgba(255, 255, 255, 0.6)';
      ctx.lineWidth = 1;
      ctx.stroke();
    }
    if (!wide) return;
    for (const t of TOOLS) t.drawOverlay?.(ctx, this);
  }

  // ---- export -----------------------------------------------------------------------------

  exportWhole() {
    const c = makeCanvas(this.width, this.height);
    const ctx = c.getContext('2d');
    ctx.drawImage(this._layers.background, 0, 0);
    ctx.drawImage(this._layers.drawing, 0, 0);
    return pngOf(c);
  }

  exportBackground() {
    const c = makeCanvas(this.width, this.height);
    c.getContext('2d').drawImage(this._layers.background, 0, 0);
    return pngOf(c);
  }

  exportRegion(x, y, width, height) {
    const [rx, ry, rw, rh] = [x, y, width, height].map(Math.round);
    const c = makeCanvas(rw, rh);
    const ctx = c.getContext('2d');
    for (const layer of [this._layers.background, this._layers.drawing]) {
      ctx.drawImage(layer, rx, ry, rw, rh, 0, 0, rw, rh);
    }
    return pngOf(c);
  }

  // ---- pointer input ----------------------------------------------------------------------

  _wireInput() {
    const overlay = this._layers.overlay;
    overlay.addEventListener('pointerdown', (e) => this._pointerDown(e));
    overlay.addEventListener('lostpointercapture', () => {
      if (!this.operationActive) this._stopTracking();
    });
    overlay.addEventListener('pointerleave', () => {
      // WebKit sends a leave as a drag's pointer capture ends.
      if (this.operationActive || toolNamed(this._tool)?.holdsPreview?.(this)) return;
      this._cursor = { x: -1, y: -1 };
      this._hover = null;
      this._drawOverlay();
      this._drawSelection();
    });
    overlay.addEventListener('dblclick', (e) => this._doubleClick(e));
    this._handlers = {
      pointerdown: (e) => {
        if (e.button === 0) this._notePress();
      },
      pointermove: (e) => this._pointerMove(e),
      pointerup: (e) => this._pointerUp(e),
      pointercancel: (e) => this._pointerCancel(e),
      keydown: (e) => this._keyDown(e),
      keyup: (e) => this._keyUp(e),
      wheel: (e) => this._wheel(e),
      focus: () => {
        this._focusRecovery();
        requestAnimationFrame(() => this._focusRecovery());
      },
    };
  }

  _onWindow(on) {
    if (!this._handlers) return;
    for (const [type, fn] of Object.entries(this._handlers)) {
      // Presses anywhere on the page are seen first (the menu's and the widgets' too).
      const capture = type === 'pointerdown';
      if (on) window.addEventListener(type, fn, type === 'wheel' ? { passive: false } : capture);
      else window.removeEventListener(type, fn, capture);
    }
  }

  _point(e) {
    const overlay = this._layers.overlay;
    let x;
    let y;
    if (e.target === overlay && Number.isFinite(e.offsetX) && Number.isFinite(e.offsetY)) {
      x = e.offsetX;
      y = e.offsetY;
    } else {
      const r = overlay.getBoundingClientRect();
      x = e.clientX - r.left;
      y = e.clientY - r.top;
    }
    if (this.operationActive) {
      x = Math.min(this.width, Math.max(0, x));
      y = Math.min(this.height, Math.max(0, y));
    }
    return { x, y };
  }

  _pointerDown(e) {
    if (e.button !== 0) return;
    if (this.inputCooldown || this._trackedPointer !== null || this.operationActive) return;
    this._idle.wasDown = true;
    e.preventDefault();
    this._trackedPointer = e.pointerId;
    try {
      this._layers.overlay.setPointerCapture(e.pointerId);
    } catch {
      // capture failures are ignored: the window's handlers still end the operation
    }
    const p = this._point(e);
    this._lastTracked = p;
    // No native poll for the page's own press: its moves and its release come as events, and
    // the shell's pointer state runs ahead of those still on their way to a busy page, so a
    // release seen there would end the drag wherever the pointer had gone since.
    this.beginOperation(p.x, p.y, e.shiftKey);
  }

  _pointerMove(e) {
    const p = this._point(e);
    const overCanvas = e.target === this._layers.overlay;
    if (overCanvas || this.operationActive) this._cursor = p;
    this._drawOverlay();
    if (e.pointerId === this._trackedPointer && this.operationActive && !(e.buttons & 1)) {
      this._release(p);
      return;
    }
    if (e.pointerId === this._trackedPointer) this._lastTracked = p;
    this._move(p, e.shiftKey || this._shift, overCanvas);
  }

  _pointerUp(e) {
    if (e.pointerId !== this._trackedPointer) return;
    this._release(this._point(e));
  }

  _pointerCancel(e) {
    if (e.pointerId !== this._trackedPointer) return;
    if (this.operationActive) this._release(this._point(e));
    else this._stopTracking();
  }

  _stopTracking() {
    const overlay = this._layers?.overlay;
    if (overlay && typeof this._trackedPointer === 'number') {
      try {
        overlay.releasePointerCapture(this._trackedPointer);
      } catch {
        // already released
      }
    }
    this._trackedPointer = null;
    this._poll.running = false;
    if (this._poll.frame) cancelAnimationFrame(this._poll.frame);
    this._poll.frame = null;
  }

  beginOperation(x, y, shift) {
    const tool = this._tool;
    // The area is the canvas's own, not the mark-up's: it leaves an editor and Shift alone.
    if (tool !== 'session-area') {
      this.commitEditor();
      if (shift && tool !== 'pointer') {
        this._selectionClick(x, y, true);
        return;
      }
    }
    const handler = toolNamed(tool);
    if (handler) handler.press(this, x, y, tool, shift);
    else this.drawing = false;
  }

  _move(p, shift, overCanvas) {
    const { x, y } = p;
    if (this._moveArea(x, y)) return;
    if (this._tool === 'session-area' && overCanvas) this._areaCursor(x, y);
    if (this._moveSelection(x, y)) return;
    if (this._tool === 'pointer' || shift) {
      if (overCanvas) this._updateCursor(x, y);
      this._hover = { x, y };
      this.redrawAll();
    }
    for (const t of TOOLS) t.hover?.(this, x, y);
    if (!this.drawing || !this._inProgress) return;
    const o = this._inProgress;
    if (o.type === 'session-area-drag') {
      this._dragArea(o, x, y);
      return;
    }
    const tool = toolInProgress(o.type);
    if (tool?.move) tool.move(o, x, y);
    else {
      o.x2 = x;
      o.y2 = y;
    }
    this._drawInProgress();
  }

  _release(p) {
    this._cursor = p;
    this._endOperation();
    this._stopTracking();
    this._drawOverlay();
  }

  _endOperation() {
    if (this._endAreaChange() || this._endSelectionChange() || !this.drawing) return;
    const o = this._inProgress;
    this.drawing = false;
    this._inProgress = null;
    if (!o) return;
    const tool = toolInProgress(o.type);
    if (tool) tool.release(this, o);
    else this.addObject(o);
  }

  // ---- keys, wheel, cancel ----------------------------------------------------------------

  cancelCurrentOperation() {
    this._stopTracking();
    const done = () => {
      this.redrawAll();
      this._drawOverlay();
      return true;
    };
    // A tool's waiting step (only one tool's at a time), else a drawing in progress.
    if (TOOLS.some((t) => t.cancel?.(this))) return done();
    if (this.drawing) {
      this.drawing = false;
      this._inProgress = null;
      return done();
    }
    return false;
  }

  _keyDown(e) {
    if (e.key === 'Shift' && !this._shift) {
      this._shift = true;
      this._layers.overlay.style.cursor = 'pointer';
    }
    const mod = e.ctrlKey || e.metaKey;
    if (mod && e.key === 'z' && !e.shiftKey) {
      e.preventDefault();
      if (this.cancelCurrentOperation()) return;
      this.undo();
      return;
    }
    if (mod && e.shiftKey && e.key === 'Z') {
      e.preventDefault();
      this.redo();
      return;
    }
    if (e.key === 'Escape') {
      // An editor that lost the focus (to the menu) is committed, as a focused one commits itself:
      // cancelling would throw its text away. The default is suppressed to tell the page so.
      if (this._editor) {
        e.preventDefault();
        this.commitEditor();
        return;
      }
      if (this.cancelCurrentOperation()) {
        e.preventDefault();
        e.stopImmediatePropagation();
      }
      return;
    }
    if ((e.key === 'Delete' || e.key === 'Backspace') && this.selection.size && !this._editor) {
      this._snapshot();
      this.objects = this.objects.filter((o) => !this.selection.has(o.id));
      this.selection.clear();
      this.redrawAll();
      return;
    }
    if (e.key === 'PageUp') this._reorder(true);
    else if (e.key === 'PageDown') this._reorder(false);
  }

  _keyUp(e) {
    if (e.key !== 'Shift') return;
    this._shift = false;
    this._layers.overlay.style.cursor = this._tool === 'pointer' ? 'pointer' : 'default';
  }

  _wheel(e) {
    if (!this._shown || e.target?.closest?.('.emoji-picker')) return;
    const step = e.deltaY < 0 ? 1 : -1;
    const next = Math.min(24, Math.max(1, Math.round(this._lineWidth + step)));
    if (next === this._lineWidth) return;
    this.lineWidth = next;
    if (this.drawing && this._inProgress && this._inProgress.type !== 'blur') {
      this._inProgress.lineWidth = this._inProgress.type === 'brush' ? next * 2.5 : next;
      this._drawInProgress();
    }
    e.preventDefault();
    this._drawOverlay();
    this.dispatchEvent(new CustomEvent('pen-size-changed', { bubbles: true, detail: { size: next } }));
  }

  _doubleClick(e) {
    // The presses of a double-click with a text or bubble tool have opened an empty editor of
    // their own; it gives way. An editor holding text is the user's and stays.
    if (this._editor && this._editor.el.value.trim()) return;
    if (this._editor) this.commitEditor();
    const { x, y } = this._point(e);
    // A text, bubble or note, with the pointer or the tool that makes it.
    const qualifies = (o) => {
      const maker = toolOfType(o.type);
      return Boolean(maker?.reopens) && (this._tool === 'pointer' || toolNamed(this._tool) === maker);
    };
    for (let i = this.objects.length - 1; i >= 0; i--) {
      const o = this.objects[i];
      if (!qualifies(o) || !hitTest(o, x, y)) continue;
      this._snapshot();
      this.objects.splice(i, 1);
      this.selection.delete(o.id);
      this.redrawAll();
      this.reopen(o);
      e.preventDefault();
      return;
    }
  }

  get _shown() {
    return this.isConnected && this.getClientRects().length > 0;
  }
}

Object.assign(TessivarCanvas.prototype, historyMethods, selectionMethods, recoveryMethods, pickerMethods, toolMethods);

if (!customElements.get('tessivar-canvas')) customElements.define('tessivar-canvas', TessivarCanvas);

// Objects read back from a stored session: shallow copies, new ids start past the largest
// restored one. A stored blur region has no pixels (its canvas was written as {}); every region is
// blurred again over the current background before anything is drawn, so the capture under it
// never shows.
TessivarCanvas.prototype.restoreObjects = function restoreObjects(list) {
  this.objects = list
    .filter((o) => o && typeof o === 'object' && !Array.isArray(o))
    .map((o) => {
      const copy = { ...o };
      if (!(copy.blurCanvas instanceof HTMLCanvasElement)) delete copy.blurCanvas;
      return copy;
    });
  for (const o of this.objects) {
    reserveObjectIds(o.id);
  }
  this.selection.clear();
  this.refreshBlurs();
};

// Takes an image that has already loaded (or any drawable) as the background.
TessivarCanvas.prototype.setBackground = function setBackground(img) {
  if (img) this._takeLayersBack();
  this._background = img;
  this._drawBackground();
  this.redrawAll();
};

// The capture shown now (null when none), and dropping it so the canvas shows only its plain fill.
TessivarCanvas.prototype.currentBackground = function currentBackground() {
  return this._background;
};

TessivarCanvas.prototype.clearBackground = function clearBackground() {
  this.setBackground(null);
};

// With nothing drawn to keep, the layers and the capture's bitmap (each as large as the screen)
// are let go while the window is hidden, rather than held between captures all day; the next
// background or showing makes them again. The background goes with them.
TessivarCanvas.prototype.releaseLayers = function releaseLayers() {
  if (this.hasObjects() || this._editor || this._layersReleased) return false;
  this._background = null;
  for (const c of Object.values(this._layers)) c.width = c.height = 0;
  if (this._pixels) this._pixels.width = this._pixels.height = 0;
  this._pixels = null;
  this._overlayDrawn = null;
  this._layersReleased = true;
  return true;
};

TessivarCanvas.prototype._takeLayersBack = function takeLayersBack() {
  if (!this._layersReleased) return;
  this._layersReleased = false;
  this._resize();
};

// The pure helpers stay importable from the element's module, where callers and tests find them.
export { textSizeFor, createObject, rgbOf, emojiSizeFor } from './canvas/objects.js';
export { handlesOf } from './canvas/geometry.js';
export { boundingBox, hitTest } from './canvas/tools/index.js';
export { commentBoxFor, fittingSides, nearestSide } from './canvas/tools/comment.js';
export { wrapText } from './canvas/text-layout.js';
export { blurRadius, softwareBlur } from './canvas/tools/blur.js';
export { EMOJI_ENTRIES, scoreEmoji, searchEmoji, loadRecentEmojis } from './canvas/emoji/search.js';
