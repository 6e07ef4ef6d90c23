// <tessivar-canvas>: the mark-up surface of the overlay. The capture is the background; the user's
// mark-up is an ordered list of plain objects drawn on four stacked bitmap layers (background,
// drawing, preview, overlay). Only the background and drawing layers ever reach an export.

import { pickerMethods } from './canvas/emoji/picker.js';
import { loadRecentEmojis } from './canvas/emoji/search.js';
import {
  norm,
  union,
  handlesOf,
  handleAt,
  moveHandleOf,
  onMoveHandle,
  movedBox,
} from './canvas/geometry.js';
import { cloneObject, historyMethods } from './canvas/history.js';
import {
  ORANGE,
  CYAN,
  textSizeFor,
  reserveObjectIds,
  tinted,
  emojiSizeFor,
  makeCanvas,
  pngOf,
} from './canvas/objects.js';
import { blurMethods } from './canvas/tools/blur.js';
import { bubbleMethods } from './canvas/tools/bubble.js';
import { commentMethods } from './canvas/tools/comment.js';
import {
  toolNamed,
  toolOfType,
  toolInProgress,
  boundingBox,
  hitTest,
  translated,
  scaled,
} from './canvas/tools/index.js';
import { textMethods } from './canvas/tools/text.js';

const LAYERS = ['background', 'drawing', 'preview', 'overlay'];

const sameRing = (a, b) => a === b || (a && b && a.x === b.x && a.y === b.y && a.r === b.r);
// The box a ring of the overlay covers, with room for its stroke and antialiasing.
const ringBox = ({ x, y, r }) => {
  const x0 = Math.floor(x - r - 2);
  const y0 = Math.floor(y - r - 2);
  return [x0, y0, Math.ceil(x + r + 2) - x0, Math.ceil(y + r + 2) - y0];
};
const INPUT_COOLDOWN_MS = 300;
const TEXT_TOOLS = new Set(['text', 'text-filled']);

// ---- the element ---------------------------------------------------------------------------

export class TessivarCanvas extends HTMLElement {
  // Test aid: take the software blur even where the canvas filter works.
  static forceSoftwareBlur = false;

  constructor() {
    super();
    this._tool = 'pencil';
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
    this._clearAnnotations();
    this._editor = null;
    this._confirm = null;
    this._reopenBackground = null;
    this.pendingEmoji = null;
    this._picker = null;
    this.recentEmojis = [];
  }

  get emojiPickerOpen() {
    return Boolean(this._picker && !this._picker.hidden);
  }

  _clearAnnotations() {
    this.commentPhase = null;
    this.pendingComment = null;
    this.commentData = null;
    this.bubblePlacement = false;
    this.bubbleBox = null;
    this.pendingBubble = null;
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
    this._onVisibility ??= () => (document.visibilityState === 'visible' ? this._startIdleWatch() : this._stopIdleWatch());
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
    if (this.pendingEmoji) {
      this.pendingEmoji.lineWidth = value;
      this.pendingEmoji.fontSize = emojiSizeFor(value);
      this._drawOverlay();
    }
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

  set tool(value) {
    if (!TEXT_TOOLS.has(value)) this.commitEditor();
    if (this._tool === 'emoji' && value !== 'emoji') this.cancelEmojiPlacement();
    // A bubble waiting for its arrow's tip and a note waiting for its side end with their tool,
    // as an open editor does: left behind, they went on following the pointer and took the
    // tool's next press.
    if (value !== 'comment-bubble') {
      this.bubblePlacement = false;
      this.bubbleBox = null;
    }
    if (value !== 'comment-area' && this.commentPhase === 'side') {
      this.commentPhase = null;
      this.pendingComment = null;
    }
    if (value !== 'pointer') this.selection.clear();
    this._tool = value;
    this.redrawAll();
    this._drawOverlay();
    if (value === 'emoji') requestAnimationFrame(() => this.openEmojiPicker(this._cursor.x, this._cursor.y));
  }

  hasObjects() {
    return this.objects.length > 0;
  }

  _selectedObjects() {
    return this.objects.filter((o) => this.selection.has(o.id));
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
    this._clearAnnotations();
    this._removeEditor();
    this.pendingEmoji = null;
    this.closeEmojiPicker();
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

  _handleSquare(ctx, h, stroke) {
    ctx.fillStyle = '#ffffff';
    ctx.fillRect(h.x - 4, h.y - 4, 8, 8);
    ctx.strokeStyle = stroke;
    ctx.lineWidth = 1.5;
    ctx.strokeRect(h.x - 4, h.y - 4, 8, 8);
  }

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
  }

  _drawSelection() {
    const ctx = this._ctx.preview;
    const { width: W, height: H } = ctx.canvas;
    ctx.clearRect(0, 0, W, H);
    ctx.save();
    const area = this.sessionArea;
    if (area) {
      const a = norm(area.x, area.y, area.width, area.height);
      ctx.fillStyle = 'rgba(0, 0, 0, 0.5)';
      ctx.fillRect(0, 0, W, a.y);
      ctx.fillRect(0, a.y + a.height, W, H - a.y - a.height);
      ctx.fillRect(0, a.y, a.x, a.height);
      ctx.fillRect(a.x + a.width, a.y, W - a.x - a.width, a.height);
      ctx.save();
      ctx.setLineDash([6, 4]);
      ctx.strokeStyle = CYAN;
      ctx.lineWidth = 2;
      ctx.strokeRect(a.x, a.y, a.width, a.height);
      ctx.restore();
      if (this._tool === 'session-area') {
        for (const h of handlesOf(a)) this._handleSquare(ctx, h, CYAN);
        const m = moveHandleOf(a);
        this._roundHandle(ctx, m.x, m.y, 'rgba(34, 211, 238, 0.8)', 1, '\u2725');
      }
    }
    if ((this._tool === 'pointer' || this._shift) && this._hover) {
      const top = this._topmostAt(this._hover.x, this._hover.y);
      if (top && !this.selection.has(top.id)) {
        const b = boundingBox(top);
        ctx.save();
        ctx.setLineDash([4, 4]);
        ctx.strokeStyle = ORANGE;
        ctx.lineWidth = 1;
        ctx.strokeRect(b.x, b.y, b.width, b.height);
        ctx.restore();
      }
    }
    const selected = this._selectedObjects();
    if (selected.length) {
      const b = union(selected.map(boundingBox));
      ctx.save();
      ctx.setLineDash([4, 4]);
      ctx.strokeStyle = ORANGE;
      ctx.lineWidth = 1;
      ctx.strokeRect(b.x, b.y, b.width, b.height);
      ctx.restore();
      for (const h of handlesOf(b)) this._handleSquare(ctx, h, ORANGE);
      for (const o of selected) {
        if (o.type === 'bubble') this._roundHandle(ctx, o.targetX, o.targetY, 'rgba(249, 115, 22, 0.9)', 1.5, '\u2022', -0.5);
      }
      const m = moveHandleOf(b);
      this._roundHandle(ctx, m.x, m.y, 'rgba(249, 115, 22, 0.8)', 1, '\u2725');
    }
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
    const wide = this._hasAnnotationPreviews() || Boolean(this.pendingEmoji);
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
    this._drawAnnotationPreviews(ctx);
    if (this.pendingEmoji) {
      ctx.save();
      ctx.globalAlpha = 0.9;
      this._drawObject(ctx, { ...this.pendingEmoji, color: '#000000' });
      ctx.restore();
    }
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
      // WebKit sends a leave as a drag's pointer capture ends; a bubble waiting for its arrow
      // keeps its box and arrow where they are.
      if (this.operationActive || this.bubblePlacement) return;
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
    if (tool === 'session-area') {
      const area = this.sessionArea;
      if (area) {
        const a = norm(area.x, area.y, area.width, area.height);
        const handle = handleAt(a, x, y);
        if (handle) {
          this.sessionAreaResizing = handle.id;
          this._dragStart = { x, y };
          this._originalBox = { ...a };
          return;
        }
        if (onMoveHandle(a, x, y)) {
          this.sessionAreaMoving = true;
          this._dragStart = { x, y };
          this._originalBox = { ...a };
          return;
        }
        this.sessionArea = null;
      }
      this.drawing = true;
      this._inProgress = { type: 'session-area-drag', x1: x, y1: y, x2: x, y2: y };
      this._drawSelection();
      return;
    }
    this.commitEditor();
    if (shift && tool !== 'pointer') {
      this._selectionClick(x, y, true);
      return;
    }
    if (tool === 'pointer') {
      this._selectionClick(x, y, shift);
      return;
    }
    const handler = toolNamed(tool);
    if (handler) handler.press(this, x, y, tool);
    else this.drawing = false;
  }

  _move(p, shift, overCanvas) {
    const { x, y } = p;
    if (this.sessionAreaMoving) {
      const o = this._originalBox;
      this.sessionArea = { ...o, x: o.x + x - this._dragStart.x, y: o.y + y - this._dragStart.y };
      this._drawSelection();
      return;
    }
    if (this.sessionAreaResizing) {
      const b = movedBox(this._originalBox, this.sessionAreaResizing, x - this._dragStart.x, y - this._dragStart.y);
      this.sessionArea = { x: b.x, y: b.y, width: Math.max(20, b.width), height: Math.max(20, b.height) };
      this._drawSelection();
      return;
    }
    if (this._tool === 'session-area' && this.sessionArea && overCanvas) {
      const a = norm(this.sessionArea.x, this.sessionArea.y, this.sessionArea.width, this.sessionArea.height);
      const h = handleAt(a, x, y);
      this._layers.overlay.style.cursor = onMoveHandle(a, x, y) ? 'grab' : h ? h.cursor : 'default';
    }
    if (this.bubbleArrowDragging) {
      const o = this.objects.find((ob) => ob.id === this.bubbleArrowDragging);
      const orig = this._originals?.[0];
      if (o && orig) {
        o.targetX = orig.targetX + x - this._dragStart.x;
        o.targetY = orig.targetY + y - this._dragStart.y;
      }
      this.redrawAll();
      return;
    }
    if (this.dragging) {
      const dx = x - this._dragStart.x;
      const dy = y - this._dragStart.y;
      for (const orig of this._originals) {
        const o = this.objects.find((ob) => ob.id === orig.id);
        if (o) Object.assign(o, translated(orig, dx, dy));
      }
      this.redrawAll();
      return;
    }
    if (this.resizing) {
      this._scale(x, y);
      this.redrawAll();
      return;
    }
    if (this.pendingEmoji) {
      this.pendingEmoji.x = x;
      this.pendingEmoji.y = y;
      this._drawOverlay();
    }
    if (this._tool === 'pointer' || shift) {
      if (overCanvas) this._updateCursor(x, y);
      this._hover = { x, y };
      this.redrawAll();
    }
    if (this.bubblePlacement) this._drawArrowPlacement(x, y);
    if (!this.drawing || !this._inProgress) return;
    const o = this._inProgress;
    if (o.type === 'session-area-drag') {
      o.x2 = x;
      o.y2 = y;
      this.sessionArea = norm(o.x1, o.y1, o.x2 - o.x1, o.y2 - o.y1);
      this._drawSelection();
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
    if (this.sessionAreaMoving || this.sessionAreaResizing) {
      this.sessionAreaMoving = false;
      this.sessionAreaResizing = null;
      return;
    }
    if (this.bubbleArrowDragging) {
      this.bubbleArrowDragging = null;
      return;
    }
    if (this.dragging || this.resizing) {
      this.dragging = false;
      this.resizing = false;
      this._refreshMovedBlurs();
      return;
    }
    if (!this.drawing) return;
    const o = this._inProgress;
    this.drawing = false;
    this._inProgress = null;
    if (!o) return;
    if (o.type === 'session-area-drag') {
      const r = norm(o.x1, o.y1, o.x2 - o.x1, o.y2 - o.y1);
      this.sessionArea = r.width > 20 && r.height > 20 ? r : null;
      this.redrawAll();
      return;
    }
    const tool = toolInProgress(o.type);
    if (tool) tool.release(this, o);
    else this.addObject(o);
  }

  _topmostAt(x, y) {
    for (let i = this.objects.length - 1; i >= 0; i--) if (hitTest(this.objects[i], x, y)) return this.objects[i];
    return null;
  }

  _selectionClick(x, y, toggle) {
    const selected = this._selectedObjects();
    if (selected.length) {
      for (const o of selected) {
        if (o.type === 'bubble' && Math.abs(x - o.targetX) < 10 && Math.abs(y - o.targetY) < 10) {
          this.bubbleArrowDragging = o.id;
          this._dragStart = { x, y };
          this._originals = [cloneObject(o)];
          this._snapshot();
          return;
        }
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
      this.dispatchEvent(new CustomEvent('tool-override', { bubbles: true, detail: { tool: 'pointer' } }));
    }
    this.redrawAll();
    this._startDrag(x, y);
  }

  _startDrag(x, y) {
    this.dragging = true;
    this._dragStart = { x, y };
    this._originals = this._selectedObjects().map((o) => cloneObject(o));
    this._snapshot();
  }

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
  }

  _updateCursor(x, y) {
    let cursor = 'default';
    const selected = this._selectedObjects();
    if (selected.length) {
      const box = union(selected.map(boundingBox));
      const overArrow = selected.some((o) => o.type === 'bubble' && Math.abs(x - o.targetX) < 10 && Math.abs(y - o.targetY) < 10);
      if (overArrow || onMoveHandle(box, x, y)) cursor = 'grab';
      else cursor = handleAt(box, x, y)?.cursor ?? 'default';
    }
    if (cursor === 'default' && this._topmostAt(x, y)) cursor = 'pointer';
    this._layers.overlay.style.cursor = cursor;
  }

  // ---- keys, wheel, cancel ----------------------------------------------------------------

  cancelCurrentOperation() {
    this._stopTracking();
    const done = () => {
      this.redrawAll();
      this._drawOverlay();
      return true;
    };
    if (this.cancelEmojiPlacement()) return done();
    if (this.bubblePlacement) {
      this.bubblePlacement = false;
      this.bubbleBox = null;
      return done();
    }
    if (this.commentPhase === 'side') {
      this.commentPhase = null;
      this.pendingComment = null;
      return done();
    }
    if (this.drawing) {
      this.drawing = false;
      this._inProgress = null;
      return done();
    }
    if (this.pendingBubble) {
      this.pendingBubble = null;
      this._removeEditor();
      return done();
    }
    if (this.commentData) {
      this.commentData = null;
      this._removeEditor();
      return done();
    }
    return false;
  }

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
    const tool = this._tool;
    const qualifies = (o) =>
      (o.type === 'text' && (tool === 'pointer' || TEXT_TOOLS.has(tool))) ||
      (o.type === 'bubble' && (tool === 'pointer' || tool === 'comment-bubble')) ||
      (o.type === 'comment' && (tool === 'pointer' || tool === 'comment-area'));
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

  // ---- pointer recovery through the shell -------------------------------------------------

  _bridge() {
    return window.tessivarShell?.invoke ? window.tessivarShell : null;
  }

  async _pointerState() {
    const bridge = this._bridge();
    if (!bridge) return null;
    const [x, y, focused, down, inView] = await bridge.invoke('get_pointer_state', {});
    const r = this._layers.overlay.getBoundingClientRect();
    return { x: x - r.left, y: y - r.top, clientX: x, clientY: y, focused, down, inView: inView === true };
  }

  get _shown() {
    return this.isConnected && this.getClientRects().length > 0;
  }

  _startNativePoll() {
    if (!this._bridge() || this._poll.running) return;
    this._poll.running = true;
    const tick = async () => {
      if (!this._poll.running || this._trackedPointer === null) {
        this._poll.running = false;
        return;
      }
      let s;
      try {
        s = await this._pointerState();
      } catch (err) {
        console.debug('[pointer-recovery] get_pointer_state failed', err);
        this._poll.running = false;
        return;
      }
      if (!this._poll.running || this._trackedPointer === null) return;
      const p = { x: Math.min(this.width, Math.max(0, s.x)), y: Math.min(this.height, Math.max(0, s.y)) };
      const last = this._lastTracked;
      if (!s.down) {
        this._endFromNative(s);
        return;
      }
      if (this.operationActive && (!last || last.x !== p.x || last.y !== p.y)) {
        this._lastTracked = p;
        this._cursor = p;
        this._move(p, this._shift, true);
      }
      this._poll.frame = requestAnimationFrame(tick);
    };
    this._poll.frame = requestAnimationFrame(tick);
  }

  // The button seen up at `s`: a slow look may see the release somewhere it never saw the pointer
  // move to, so the operation ends where the button went up, not where the last look was.
  _endFromNative(s) {
    const p = { x: Math.min(this.width, Math.max(0, s.x)), y: Math.min(this.height, Math.max(0, s.y)) };
    const last = this._lastTracked;
    if (this.operationActive && (!last || last.x !== p.x || last.y !== p.y)) this._move(p, this._shift, true);
    if (this.operationActive) this._release(p);
    else this._stopTracking();
  }

  _canRecover() {
    return !this.inputCooldown && !this._recoveryCooldown && this._trackedPointer === null && !this.operationActive && this._shown;
  }

  _startFromNative(s, how) {
    if (!this._canRecover()) return false;
    if (document.elementFromPoint(s.clientX, s.clientY) !== this._layers.overlay) return false;
    if (s.x < 0 || s.y < 0 || s.x > this.width || s.y > this.height) return false;
    this._trackedPointer = 'native-focus';
    this._lastTracked = { x: s.x, y: s.y };
    console.info(`[pointer-recovery] starting from ${how} at x=${Math.round(s.x)} y=${Math.round(s.y)} tool=${this._tool}`);
    this.beginOperation(s.x, s.y, this._shift);
    this._startNativePoll();
    return true;
  }

  // The page got a press as its own event (also one it ignores, during the cooldown or on a
  // widget): the shell's pointer state never starts an operation for it.
  _notePress() {
    this._idle.presses++;
    this._idle.wasDown = true;
    this._idle.candidate = null;
  }

  // One look at the shell's pointer state, asked for when the page had seen `presses` presses. A
  // press the web view did not deliver starts an operation only at the second look, where the
  // first saw it: a press the view does deliver has arrived by then, and the operation begins
  // where the button went down, not where the pointer has moved since. A press that is up again
  // at the second look ends there.
  _considerPress(s, presses, how) {
    if (presses !== this._idle.presses) return;  // the page's own press came meanwhile
    const first = this._idle.candidate;
    this._idle.candidate = null;
    if (!s.down) {
      this._idle.wasDown = false;
      if (first && this._startFromNative(first.s, first.how)) this._endFromNative(s);
      return;
    }
    if (this._idle.wasDown || s.inView) {
      this._idle.wasDown = true;
      return;
    }
    if (!first) {
      this._idle.candidate = { s, how };
      return;
    }
    this._idle.wasDown = true;
    this._startFromNative(first.s, first.how);
  }

  async _focusRecovery() {
    if (!this._bridge()) return;
    console.info('[pointer-recovery] native/browser focus callback');
    if (!this._canRecover()) return;
    const presses = this._idle.presses;
    let s;
    try {
      s = await this._pointerState();
    } catch (err) {
      console.debug('[pointer-recovery] get_pointer_state failed', err);
      return;
    }
    if (this._canRecover()) this._considerPress(s, presses, 'focus');
  }

  _startIdleWatch() {
    if (this._idle.timer || !this._bridge() || document.visibilityState !== 'visible') return;
    let busy = false;
    this._idle.timer = setInterval(async () => {
      if (busy || !this._canRecover()) return;
      busy = true;
      const presses = this._idle.presses;
      try {
        const s = await this._pointerState();
        if (this._canRecover()) this._considerPress(s, presses, 'native down');
      } catch (err) {
        console.debug('[pointer-recovery] get_pointer_state failed', err);
      } finally {
        busy = false;
      }
    }, 25);
  }

  _stopIdleWatch() {
    clearInterval(this._idle.timer);
    this._idle.timer = null;
    this._idle.candidate = null;
  }

  // The 300 ms after a capture in which presses start nothing.
  startInputCooldown() {
    this.inputCooldown = true;
    clearTimeout(this._cooldownTimer);
    this._cooldownTimer = setTimeout(() => (this.inputCooldown = false), INPUT_COOLDOWN_MS);
  }

  // The same 300 ms for the shell's pointer state alone: the page's own presses count at once.
  startRecoveryCooldown() {
    this._recoveryCooldown = true;
    clearTimeout(this._recoveryTimer);
    this._recoveryTimer = setTimeout(() => (this._recoveryCooldown = false), INPUT_COOLDOWN_MS);
  }
}

Object.assign(
  TessivarCanvas.prototype,
  historyMethods,
  textMethods,
  bubbleMethods,
  commentMethods,
  blurMethods,
  pickerMethods,
);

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

// The pure helpers stay importable from the element's module, where callers and tests find them.
export { textSizeFor, createObject, rgbOf, emojiSizeFor } from './canvas/objects.js';
export { handlesOf } from './canvas/geometry.js';
export { boundingBox, hitTest } from './canvas/tools/index.js';
export { commentBoxFor, fittingSides, nearestSide } from './canvas/tools/comment.js';
export { wrapText } from './canvas/text-layout.js';
export { blurRadius, softwareBlur } from './canvas/tools/blur.js';
export { EMOJI_ENTRIES, scoreEmoji, searchEmoji, loadRecentEmojis } from './canvas/emoji/search.js';
