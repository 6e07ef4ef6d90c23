// The overlay application: answers the shell's hooks, loads each capture into the mark-up canvas,
// stores it in the image history, joins the radial menu to the canvas and posts the session.

import { toolHint } from './canvas/tools/index.js';

const TIPS = [
  'Tip: Right-click anywhere for the radial menu.',
  'Tip: Spacebar opens the radial menu at the cursor too.',
  'Tip: Esc cancels the current operation; when idle it dismisses the overlay.',
  'Tip: Drag with the Comment tool to define a focus area, then pick a side.',
  'Tip: Hold Shift while clicking to multi-select annotations.',
  'Tip: Blur tool is great for redacting secrets before sharing.',
  'Tip: Settings > General lets you pick the tool that auto-selects on capture.',
  'Tip: Settings > Plugins adds new Destinations (Claude, Files, Email, ...).',
];

export const hintForTool = (tool) => toolHint(tool) ?? 'Right-click for menu';

// Whether the canvas is busy with a tool, so the hint stays out of the way.
export const canvasBusy = (c) => Boolean(c?.busy);

// The two-line hint that follows the mouse over the overlay; it doubles as the place where tool
// errors flash in red.
export class CursorHint {
  constructor({ canvas = null, menu = null, parent = document.body } = {}) {
    this.canvas = canvas;
    this.menu = menu;
    this.disabled = false;
    this._tip = null;
    this._flash = null;
    this._tool = 'pencil';
    this.el = document.createElement('div');
    this.el.className = 'cursor-hint';
    this.el.hidden = true;
    parent.appendChild(this.el);
    // Pointer events, not mouse events: the canvas's pointerdown suppresses the mouse events of a
    // drag, which left the hint standing over the shape being drawn. A press follows the canvas's
    // own handler, so the hint goes as soon as an operation starts.
    this._onMove = (e) => this.follow(e.clientX, e.clientY);
    this._onLeave = () => (this.el.hidden = true);
    window.addEventListener('pointermove', this._onMove);
    window.addEventListener('pointerdown', this._onMove);
    window.addEventListener('pointerup', this._onMove);
    document.documentElement.addEventListener('mouseleave', this._onLeave);
    this.update('pencil');
  }

  destroy() {
    window.removeEventListener('pointermove', this._onMove);
    window.removeEventListener('pointerdown', this._onMove);
    window.removeEventListener('pointerup', this._onMove);
    document.documentElement.removeEventListener('mouseleave', this._onLeave);
    clearTimeout(this._flash);
    this.el.remove();
  }

  setDisabled(disabled) {
    this.disabled = Boolean(disabled);
    if (this.disabled) this.el.hidden = true;
  }

  // The radial menu was shown: the hint goes from under it at once, not at the next move, and the
  // next text built draws a new tip.
  menuShown() {
    this.el.hidden = true;
    this._tip = null;
  }

  update(tool) {
    this._tool = tool;
    if (this._flash) return;
    this._tip ??= TIPS[Math.floor(Math.random() * TIPS.length)];
    const toolLine = document.createElement('span');
    toolLine.className = 'cursor-hint__tool';
    toolLine.textContent = hintForTool(tool);
    const tipLine = document.createElement('span');
    tipLine.className = 'cursor-hint__tip';
    tipLine.textContent = `${this._tip}\n(Press Space or Right Mouse Button for menu)`;
    this.el.classList.remove('cursor-hint--error');
    this.el.replaceChildren(toolLine, document.createTextNode('\n'), tipLine);
  }

  flash(message, duration) {
    clearTimeout(this._flash);
    this.el.classList.add('cursor-hint--error');
    const parts = String(message).split('\n');
    this.el.replaceChildren(...parts.flatMap((p, i) => (i ? [document.createElement('br'), p] : [p])));
    this._flash = setTimeout(() => {
      this._flash = null;
      this.update(this.canvas?.tool ?? 'pointer');
    }, duration);
  }

  follow(x, y) {
    this._last = { x, y };
    if (this.disabled || this.menu?.visible || canvasBusy(this.canvas)) {
      this.el.hidden = true;
      return;
    }
    this.el.hidden = false;
    const w = this.el.offsetWidth;
    const h = this.el.offsetHeight;
    const left = Math.min(Math.max(8, x - w / 2), window.innerWidth - w - 8);
    const top = Math.min(Math.max(8, y + 22), window.innerHeight - h - 8);
    this.el.style.left = left + 'px';
    this.el.style.top = top + 'px';
  }
}

const now = () => Date.now();
const json = (body) => ({ method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
const KEY_WAIT_MS = 2000;
const bridgePresent = () => typeof window.tessivarShell?.invoke === 'function';
// The shell paints each capture beneath the page and shows the page once it reports a frame of it.
const captureBeneath = () => bridgePresent() && window.tessivarShell.paintsCapture === true;

// Runs `fn` once the frame after the next has begun, so the next frame has been painted.
const afterNextPaint = (fn) => requestAnimationFrame(() => requestAnimationFrame(fn));

// Console mirror: errors, warnings and info lines also reach the server's debug log.
export function formatConsoleArgs(args) {
  try {
    return args
      .map((a) => {
        if (a instanceof Error) return `${a.name}: ${a.message}\n${a.stack}`;
        if (typeof a === 'string') return a;
        try {
          const s = JSON.stringify(a);
          return s === undefined ? String(a) : s;
        } catch {
          return String(a);
        }
      })
      .join(' ');
  } catch {
    return '<console mirror: unable to stringify args>';
  }
}

let mirrored = false;
function installConsoleMirror() {
  if (mirrored) return;
  mirrored = true;
  for (const level of ['error', 'warn', 'info']) {
    const original = console[level].bind(console);
    console[level] = (...args) => {
      const message = formatConsoleArgs(args);
      fetch('/api/v1/debug/log', json({ level, source: 'tessivar-app', message })).catch(() => {});
      original(...args);
    };
  }
}

async function getJSON(url) {
  try {
    const res = await fetch(url);
    if (!res.ok) return {};
    const doc = await res.json();
    return doc && typeof doc === 'object' ? doc : {};
  } catch {
    return {};
  }
}

function loadImage(url) {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error('image failed to load: ' + url));
    img.src = url;
  });
}

const withQuery = (url, key, value) => `${url}${url.includes('?') ? '&' : '?'}${key}=${value}`;

// The session body, keys in the order the server documents them. `backgroundURL` names the
// background when the server holds it (an image of the history, a session's file): the server
// takes it from there instead of a copy encoded here.
export function buildSubmission(canvas, backgroundURL = null) {
  const area = canvas.sessionArea;
  const screenshot = area ? canvas.exportRegion(area.x, area.y, area.width, area.height) : canvas.exportWhole();
  const cleanScreenshot = backgroundURL ?? canvas.exportBackground();
  const comments = [];
  const bubbles = [];
  const texts = [];
  const emojis = [];
  for (const o of canvas.objects) {
    if (o.type === 'comment') {
      const [fx, fy, fw, fh] = [o.focusX, o.focusY, o.focusWidth, o.focusHeight];
      comments.push({
        text: o.text ?? '',
        side: o.side ?? 'bottom',
        focus_x: fx,
        focus_y: fy,
        focus_width: fw,
        focus_height: fh,
        focus_image: canvas.exportRegion(fx, fy, fw, fh),
      });
    } else if (o.type === 'bubble') {
      bubbles.push({ text: o.text ?? '', target_x: o.targetX, target_y: o.targetY });
    } else if (o.type === 'text' || o.type === 'text-filled') {
      texts.push({ text: o.text ?? '', x: o.x, y: o.y });
    } else if (o.type === 'emoji') {
      emojis.push({ emoji: o.emoji ?? '', x: o.x, y: o.y, font_size: o.fontSize || 0 });
    }
  }
  const body = { screenshot, cleanScreenshot, comments, bubbles, texts, emojis, canvasObjects: canvas.objects };
  // The crop is kept with the session, so an edit shows, and submits, the same part of the capture.
  if (area) body.crop = { x: area.x, y: area.y, width: area.width, height: area.height };
  return body;
}

// The part of a `width` × `height` capture a session showed: null for the whole capture (or a crop
// that does not fit it).
export function storedCrop(meta, width, height) {
  const c = meta?.crop;
  const ok = (v) => typeof v === 'number' && Number.isFinite(v);
  if (!c || ![c.x, c.y, c.width, c.height].every(ok) || c.width <= 0 || c.height <= 0) return null;
  if (c.x < 0 || c.y < 0 || c.x + c.width > width + 0.5 || c.y + c.height > height + 0.5) return null;
  return { x: c.x, y: c.y, width: c.width, height: c.height };
}

// The menu's background opacity from the settings, or undefined when they name none.
export function menuOpacity(settings) {
  const v = typeof settings.menu_opacity === 'number' ? settings.menu_opacity : settings.menu_transparency;
  if (typeof v !== 'number' || !Number.isFinite(v)) return undefined;
  return Math.min(100, Math.max(50, v)) / 100;
}

// The demonstration background shown outside the shell.
function demoBackground() {
  const c = document.createElement('canvas');
  c.width = 1920;
  c.height = 1080;
  const ctx = c.getContext('2d');
  const g = ctx.createLinearGradient(0, 0, 1920, 1080);
  g.addColorStop(0, '#1a1a2e');
  g.addColorStop(0.5, '#16213e');
  g.addColorStop(1, '#0f3460');
  ctx.fillStyle = g;
  ctx.fillRect(0, 0, 1920, 1080);
  ctx.strokeStyle = 'rgba(255, 255, 255, 0.05)';
  ctx.lineWidth = 1;
  for (let x = 0; x <= 1920; x += 80) {
    ctx.beginPath();
    ctx.moveTo(x, 0);
    ctx.lineTo(x, 1080);
    ctx.stroke();
  }
  for (let y = 0; y <= 1080; y += 80) {
    ctx.beginPath();
    ctx.moveTo(0, y);
    ctx.lineTo(1920, y);
    ctx.stroke();
  }
  ctx.strokeStyle = '#30363d';
  ctx.lineWidth = 2;
  const box = (x, y, w, h, fill) => {
    ctx.fillStyle = fill;
    ctx.fillRect(x, y, w, h);
    ctx.strokeRect(x, y, w, h);
  };
  box(40, 40, 1840, 50, '#161b22');
  box(40, 110, 1840, 930, '#161b22');
  box(60, 130, 280, 890, '#0d1117');
  for (let i = 0; i < 5; i++) box(380, 150 + 170 * i, 1460, 140, '#21262d');
  ctx.fillStyle = '#8b949e';
  ctx.font = '14px Inter';
  ctx.fillText('Simulated Desktop — Right-click or Spacebar for tools!', 380, 80);
  ctx.fillStyle = '#f97316';
  ctx.font = 'bold 20px Inter';
  ctx.fillText('Tessivar Canvas Overlay', 380, 220);
  ctx.fillStyle = '#e6edf3';
  ctx.font = '14px Inter';
  ctx.fillText('Right-click or press Space to open the radial menu.', 380, 260);
  ctx.fillText('Select tools, colors, and pen sizes from the pie menu.', 380, 285);
  ctx.fillText('Ctrl+Z to undo, Ctrl+Shift+Z to redo.', 380, 335);
  return c.toDataURL('image/png');
}

export class TessivarApp extends HTMLElement {
  connectedCallback() {
    if (this._started) return;
    this._started = true;
    installConsoleMirror();
    this._abort = new AbortController();
    this._listen = { signal: this._abort.signal };
    console.info(`tessivar-app loaded (shell bridge ${bridgePresent() ? 'present' : 'absent'})`);
    this.settings = {};
    this._mouse = { x: 0, y: 0 };
    this._capture = 0;  // the capture being loaded; an older load that ends later changes nothing
    this.canvas = document.createElement('tessivar-canvas');
    if (captureBeneath()) {
      // The page is transparent wherever it shows no picture of its own: the capture lies beneath.
      document.documentElement.classList.add('capture-beneath');
      this.canvas.captureBeneath = true;
    }
    this.menu = document.createElement('tessivar-radial-menu');
    this.destinations = document.createElement('tessivar-destinations');
    this.destinations.classList.add('overlay-widget', 'overlay-widget--left');
    this.destinations.hidden = true;
    this.imageStack = document.createElement('tessivar-image-stack');
    this.imageStack.classList.add('overlay-widget', 'overlay-widget--right');
    this.imageStack.hidden = true;
    this.cover = document.createElement('div');
    this.cover.className = 'loading-overlay';
    // With the capture beneath there is nothing to cover; a dark cover here would be the page's
    // last frame before the first capture, which the web view may show once more as it maps.
    this.cover.hidden = captureBeneath();
    const spinner = document.createElement('div');
    spinner.className = 'loading-spinner';
    const text = document.createElement('div');
    text.className = 'loading-text';
    text.textContent = 'Capturing screen...';
    this.coverText = text;
    this.cover.append(spinner, text);
    // A message over the mark-up that stays until it is dealt with (a submit that failed).
    this.notice = document.createElement('div');
    this.notice.className = 'overlay-notice';
    this.notice.setAttribute('role', 'alert');
    this.notice.hidden = true;
    this.append(this.canvas, this.menu, this.destinations, this.imageStack, this.notice);
    this.hint = new CursorHint({ canvas: this.canvas, menu: this.menu, parent: this });
    this.append(this.cover);
    this._pinScroll();
    // Everything is wired at once: a web view that has never been shown runs no animation frame
    // before its first capture, and on a busy machine that capture's first presses, right-click and
    // Space reach the page before its first frame does.
    this._wireHooks();
    this._wireKeyOrder();
    this._wireMenu();
    this._wireTriggers();
    this.applyUserPreferences();
    this._openChannel();
    this._startup();
  }

  // Detached (tests replace the page's content), the controller lets go of the window.
  disconnectedCallback() {
    this._abort?.abort();
    this.hint?.destroy();
    this.channel?.close();
  }

  _pinScroll() {
    const pin = () => {
      window.scrollTo(0, 0);
      document.documentElement.scrollTop = 0;
      document.body.scrollTop = 0;
    };
    window.addEventListener('scroll', pin, this._listen);
    document.addEventListener('scroll', pin, { capture: true, signal: this._abort.signal });
  }

  // The cover also carries the edit road's waiting and failure texts; a failure shows in red.
  showCover(shown, text = 'Capturing screen...', failed = false) {
    this.cover.hidden = !shown;
    if (!shown) return;
    this.coverText.textContent = text;
    this.cover.classList.toggle('loading-overlay--error', failed);
  }

  // ---- preferences ------------------------------------------------------------------------

  applyLiveSettings(patch) {
    Object.assign(this.settings, patch);
    const opacity = menuOpacity(patch);
    if (opacity !== undefined) this.menu.setBackgroundOpacity(opacity);
    if (typeof patch.disable_cursor_hints === 'boolean') this.hint.setDisabled(patch.disable_cursor_hints);
  }

  // The stored tool state comes from the server: the answer of the newest call is applied, and
  // only where no tool was chosen since it was asked (a late answer once took back the tool the
  // user had just picked).
  async applyUserPreferences() {
    const call = (this._preferencesCall = (this._preferencesCall ?? 0) + 1);
    const changes = this.canvas.toolChanges;
    const [settings, session] = await Promise.all([getJSON('/api/v1/settings'), getJSON('/api/v1/session-settings')]);
    this.applyLiveSettings(settings);
    if (call !== this._preferencesCall || changes !== this.canvas.toolChanges) return;
    const state = session.tool_state && typeof session.tool_state === 'object' ? session.tool_state : {};
    const start = typeof settings.start_tool === 'string' ? settings.start_tool : 'last-used';
    const tool = start === 'last-used' ? state.tool : start;
    this.menu.applyState({ tool, color: state.color, fillColor: state.fillColor, size: state.size });
    if (typeof tool === 'string' && tool) this.canvas.tool = tool;
    if (typeof state.color === 'string' && state.color) this.canvas.color = state.color;
    if (typeof state.fillColor === 'string' && state.fillColor) this.canvas.fillColor = state.fillColor;
    if (typeof state.size === 'number') this.canvas.lineWidth = state.size;
    this.hint.update(typeof tool === 'string' && tool ? tool : 'pencil');
  }

  // Shows `text` (lines apart by line breaks) in the notice over the canvas; null takes it away.
  showNotice(text, { failed = false } = {}) {
    this.notice.hidden = text == null;
    if (text == null) return;
    this.notice.textContent = text;
    this.notice.classList.toggle('overlay-notice--error', failed);
  }

  // Tool-state changes are merged and posted once after 250 ms of quiet.
  _persist(key, value) {
    this._toolPatch = { ...this._toolPatch, [key]: value };
    clearTimeout(this._toolTimer);
    this._toolTimer = setTimeout(() => {
      const patch = this._toolPatch;
      this._toolPatch = null;
      fetch('/api/v1/session-settings', json({ tool_state: patch })).catch(() => {});
    }, 250);
  }

  _openChannel() {
    if (typeof BroadcastChannel !== 'function') return;
    this.channel = new BroadcastChannel('tessivar');
    this.channel.onmessage = (e) => {
      const m = e.data;
      if ((m?.type === 'settings-changed' || m?.type === 'settings-preview') && m.settings && typeof m.settings === 'object') {
        this.applyLiveSettings(m.settings);
      }
    };
  }

  // ---- menu and keys ------------------------------------------------------------------------

  _wireMenu() {
    const { menu, canvas, hint } = this;
    menu.addEventListener('tool-select', (e) => {
      const tool = e.detail?.tool;
      if (tool === 'undo') return canvas.undo();
      if (tool === 'redo') return canvas.redo();
      canvas.tool = tool;
      hint.update(tool);
      this._persist('tool', tool);
    });
    menu.addEventListener('color-change', (e) => {
      canvas.color = e.detail.color;
      this._persist('color', e.detail.color);
    });
    menu.addEventListener('fill-color-change', (e) => {
      canvas.fillColor = e.detail.color;
      this._persist('fillColor', e.detail.color);
    });
    menu.addEventListener('size-change', (e) => {
      canvas.lineWidth = e.detail.size;
      this._persist('size', e.detail.size);
    });
    menu.addEventListener('submit', () => this.submit());
    // The side widgets come a frame after the menu: shown with it, the update would span the
    // screen from corner to corner and the menu waits on painting all of it.
    menu.addEventListener('show', () => {
      hint.menuShown();
      afterNextPaint(() => {
        if (!menu.visible) return;
        this.destinations.hidden = false;
        this.imageStack.hidden = false;
      });
    });
    menu.addEventListener('hide', () => {
      this.destinations.hidden = true;
      this.imageStack.hidden = true;
    });
    canvas.addEventListener('pen-size-changed', (e) => {
      menu.selectedSize = e.detail.size;
      this._persist('size', e.detail.size);
    });
    canvas.addEventListener('tool-override', () => {
      menu.activeTool = 'pointer';
      hint.update('pointer');
    });
    canvas.addEventListener('comment-no-room', (e) => hint.flash(e.detail.message, 5000));
    window.addEventListener('tessivar:bg-swap', (e) => this.swapBackground(e.detail?.screenshotURL), this._listen);
  }

  _menuInteractive(on) {
    this.menu.style.pointerEvents = on ? '' : 'none';
    const c = this.menu.querySelector('canvas');
    if (c) c.style.pointerEvents = on ? '' : 'none';
  }

  _wireTriggers() {
    // Pointer moves, not mouse moves: the canvas's pointerdown suppresses the mouse events of a
    // drag, which left Space opening the menu where the drag began.
    window.addEventListener('pointermove', (e) => (this._mouse = { x: e.clientX, y: e.clientY }), this._listen);
    window.addEventListener('mousedown', (e) => {
      if (!this.menu.visible || !this.menu.contains(e.target)) this._menuInteractive(false);
    }, this._listen);
    window.addEventListener('mouseup', () => this._menuInteractive(true), this._listen);
    window.addEventListener('contextmenu', (e) => {
      e.preventDefault();
      this.menu.toggle(e.clientX, e.clientY);
    }, this._listen);
    // The canvas takes Escape first (its handler is on the window and was added earlier).
    window.addEventListener('keydown', (e) => {
      const focus = document.activeElement;
      if (focus && (focus.tagName === 'TEXTAREA' || focus.tagName === 'INPUT')) return;
      if (e.key === 'Escape') {
        // The canvas has committed an open editor with this press: it closes the menu at most.
        const committed = e.defaultPrevented;
        e.preventDefault();
        if (this.menu.visible) {
          this.menu.hide();
          e.stopImmediatePropagation();
          return;
        }
        if (committed) return;
        if (this.canvas._editor) {
          this.canvas.commitEditor();
          return;
        }
        if (this.canvas.cancelCurrentOperation()) return;
        const restorePrompt = this.canvas.hasObjects();
        this._releasable = !restorePrompt;
        fetch('/api/v1/overlay/hide', json({ restorePrompt })).catch(() => {});
        return;
      }
      if (e.key === ' ' || e.code === 'Space') {
        e.preventDefault();
        const { x, y } = this._mouse;
        const moved = x !== 0 && y !== 0;
        this.menu.toggle(moved ? x : window.innerWidth / 2, moved ? y : window.innerHeight / 2);
        this._menuInteractive(true);
      }
    }, this._listen);
  }

  // ---- key order --------------------------------------------------------------------------

  // Escape and Space act on the mark-up the presses before them made, so they wait for the
  // presses and releases the shell handed the page first. WebKit sends a key at once while its
  // mouse events wait on the page one at a time: on a busy machine an Escape overtook the drag
  // drawn just before it and hid the window without it. The shell calls the hook as it hands the
  // view each press or release (a script, which goes ahead of the queued events as a key does),
  // so when a key comes the count holds the button events before it, and none after it.
  _wireKeyOrder() {
    const order = (this._keyOrder = { given: 0, seen: 0, held: [], timer: 0 });
    window.tessivarOnButtonGiven = () => order.given++;
    const seen = () => {
      // A key that came before this event goes ahead of it; one that came right after it once
      // the page has handled it (this listener runs ahead of the others).
      this._releaseKeys(false);
      order.seen++;
      if (order.held.length) setTimeout(() => this._releaseKeys(false));
    };
    const options = { capture: true, signal: this._abort.signal };
    window.addEventListener('pointerdown', seen, options);
    window.addEventListener('pointerup', seen, options);
    window.addEventListener('keydown', (e) => {
      if (!e.isTrusted || (e.key !== 'Escape' && e.key !== ' ' && e.code !== 'Space')) return;
      if (order.seen >= order.given && !order.held.length) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      order.held.push({ e, after: order.given });
      this._releaseKeys(false);
    }, options);
  }

  // Each held key goes to the page once it has the button events before it; all of them after
  // 2 s without one (one the view never passed on, or a second button, which comes as a move).
  _releaseKeys(late) {
    const order = this._keyOrder;
    clearTimeout(order.timer);
    if (late) order.seen = Math.max(order.seen, order.given);
    while (order.held.length && order.held[0].after <= order.seen) {
      const { e } = order.held.shift();
      const target = e.target instanceof Node && e.target.isConnected ? e.target : document.body;
      const { key, code, location, repeat, ctrlKey, shiftKey, altKey, metaKey } = e;
      target.dispatchEvent(new KeyboardEvent('keydown', {
        key, code, location, repeat, ctrlKey, shiftKey, altKey, metaKey, bubbles: true, cancelable: true, composed: true,
      }));
    }
    if (order.held.length) order.timer = setTimeout(() => this._releaseKeys(true), KEY_WAIT_MS);
  }

  // ---- captures -----------------------------------------------------------------------------

  _wireHooks() {
    window.tessivarOnOverlayShow = () => this.beginCapture();
    window.tessivarOnScreenshot = () => this.loadCapture();
    window.tessivarOnEditSession = (id) => this.loadEdit(id);
    document.addEventListener('visibilitychange', () => this._releaseWhenIdle(), this._listen);
    // Only the shell's overlay window is asked to open a session for editing.
    if (!bridgePresent()) return;
    const checkPending = () => this.checkPendingEdit();
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible') checkPending();
    }, this._listen);
    checkPending();
  }

  async _startup() {
    const q = new URLSearchParams(location.search);
    const demo = ['overlay', 'demo'].some((k) => q.get(k) === '1' || q.get(k) === 'true');
    if (demo || !bridgePresent()) {
      this.canvas.setBackgroundImage(demoBackground());
      this.showCover(false);
      return;
    }
    try {
      const res = await fetch('/api/v1/screenshot/latest');
      if (!res.ok || !(await res.blob()).size) return;
      this.canvas.setBackground(await loadImage(withQuery('/api/v1/screenshot/latest', 't', now())));
      this.showCover(false);
    } catch {
      // The cover stays until the capture hook comes.
    }
  }

  // A new capture is on its way. The cover hides the previous one until the new one is in; with
  // the capture painted beneath the page by the shell there is nothing to hide, and the shell runs
  // this before the window maps: the previous session goes now, before any input on the new
  // capture, and a drag begun as soon as the capture is on the screen is drawn on it, in place,
  // while its pixels are still on their way.
  beginCapture() {
    this.showCover(!captureBeneath());
    if (!captureBeneath()) return;
    this._begun = ++this._capture;
    this._startSession();
    // Only a press the page never got is held back for a moment (one under way before the
    // capture): every press the page gets is on the new capture.
    this.canvas.startRecoveryCooldown();
  }

  // The previous capture goes at once: nothing drawn before the new pixels are in may show it or
  // take its pixels (a blur).
  _startSession() {
    this._releasable = false;
    this._lastSubmitted = null;
    this.showNotice(null);
    // A menu left open when the window went (its "Open Tessivar" button, the shortcut) must not
    // greet the next capture: the first drag there would land in it and draw nothing.
    this.menu.hide();
    this.canvas.resetSession();
    this.canvas.clearBackground();
    this.applyUserPreferences();
  }

  async loadCapture() {
    const started = now();
    // Begun by the overlay-shown hook, the session already belongs to this capture.
    const begun = this._begun === this._capture;
    this._begun = null;
    const capture = begun ? this._capture : ++this._capture;
    const current = () => capture === this._capture;
    const source = this._backgroundSource = { url: null };
    if (!begun) {
      this._startSession();
      this.canvas.startInputCooldown();
    }
    if (captureBeneath()) this._reportPainted(current, false);
    try {
      const res = await fetch(`/api/v1/screenshot/latest/raw?${now()}`, { cache: 'no-store' });
      if (!res.ok) throw new Error(`status ${res.status}`);
      const w = Number(res.headers.get('X-Tessivar-Width'));
      const h = Number(res.headers.get('X-Tessivar-Height'));
      if (!(Number.isFinite(w) && w > 0 && Number.isFinite(h) && h > 0)) throw new Error('raw screenshot response missing dimensions');
      const bytes = await this._readPixels(res, w * h * 4);
      const giveBack = () => {
        this._pixelBuffer = bytes;
      };
      if (!current()) {
        giveBack();
        return;
      }
      const loaded = now();
      this._takeBackground(() => this.canvas.setBackgroundPixels(w, h, bytes));
      giveBack();  // the canvas has its own copy
      console.info(`capture timing: latest raw load ${loaded - started} ms, raw draw ${now() - loaded} ms`);
      this.storeCapture(null, source);
      this._reveal(current);
      return;
    } catch (err) {
      console.warn('raw screenshot load failed, falling back to PNG:', err);
    }
    const imageStart = now();
    let img;
    try {
      img = await loadImage(withQuery('/api/v1/screenshot/latest', 't', now()));
    } catch {
      return;
    }
    if (!current()) return;
    const loaded = now();
    this._takeBackground(() => this.canvas.setBackground(img));
    console.info(`capture timing: latest image load ${loaded - imageStart} ms, setBackgroundImage call ${now() - loaded} ms`);
    this.storeCapture(img, source);
    this._reveal(current);
  }

  // The answer's bytes in one buffer kept for every capture of this size: a fresh one each time
  // would leave megabytes for the garbage collector after every capture.
  async _readPixels(res, length) {
    if (!res.body?.getReader) return new Uint8Array(await res.arrayBuffer());
    // Taken out while in use: a load overtaken by a newer capture may still be reading.
    let buffer = this._pixelBuffer;
    this._pixelBuffer = null;
    if (buffer?.length !== length) buffer = new Uint8Array(length);
    const reader = res.body.getReader();
    let at = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      if (at + value.length > length) {
        reader.cancel().catch(() => {});
        throw new Error(`raw screenshot larger than ${length} bytes`);
      }
      buffer.set(value, at);
      at += value.length;
    }
    if (at !== length) throw new Error(`raw screenshot of ${at} bytes, expected ${length}`);
    return buffer;
  }

  // The capture's pixels become the background; blur regions drawn before they came are blurred
  // again over them.
  _takeBackground(set) {
    set();
    if (this.canvas.objects.some((o) => o.type === 'blur')) this.canvas.refreshBlurs();
  }

  // Tells the shell a frame of this capture is painted: with `background`, one with the capture in
  // the page's own canvas.
  _reportPainted(current, background) {
    afterNextPaint(() => {
      if (!current()) return;
      window.tessivarShell.invoke('overlay_painted', { background }).catch(() => {});
    });
  }

  _reveal(current) {
    this.showCover(false);
    // The capture is on the screen already when the shell painted it: no zoom into it.
    if (captureBeneath()) return this._reportPainted(current, true);
    this.canvas.classList.add('canvas-reveal');
    setTimeout(() => this.canvas.classList.remove('canvas-reveal'), 350);
  }

  _saved(filename) {
    window.dispatchEvent(new CustomEvent('tessivar:screenshot-saved', { detail: { filename: filename ?? null } }));
  }

  // Every capture enters the image history; when the server cannot store it, the browser sends
  // the image it holds.
  async storeCapture(img, capture = null) {
    const started = now();
    try {
      const res = await fetch('/api/v1/screenshots/latest', { method: 'POST' });
      if (res.ok) {
        const body = await res.json().catch(() => ({}));
        // The history now holds the background (unless another capture came meanwhile).
        if (capture && typeof body.filename === 'string' && body.filename)
          capture.url = `/api/v1/screenshots/${encodeURIComponent(body.filename)}`;
        this._saved(body.filename);
        console.info(`capture timing: server latest screenshot save ${now() - started} ms`);
        return;
      }
      console.warn('latest screenshot save failed:', res.status);
    } catch (err) {
      console.warn('latest screenshot save error:', err);
    }
    if (!img) return;
    const encodeStart = now();
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    c.getContext('2d').drawImage(img, 0, 0);
    const url = c.toDataURL('image/png');
    console.info(`capture timing: browser screenshot PNG encode ${now() - encodeStart} ms`);
    try {
      const res = await fetch('/api/v1/screenshots', json({ screenshot: url }));
      if (!res.ok) {
        console.warn('screenshot save failed:', res.status);
        return;
      }
      const body = await res.json().catch(() => ({}));
      this._saved(body.filename);
      console.info(`capture timing: browser screenshot save total ${now() - encodeStart} ms`);
    } catch (err) {
      console.warn('screenshot save failed:', err);
    }
  }

  async swapBackground(url) {
    if (!url) return;
    const src = withQuery(url, 'bg', now());
    try {
      this.canvas.setBackground(await loadImage(src));
      this._backgroundSource = { url };
    } catch {
      console.warn('bg-swap: failed to load', url);
    }
  }

  // ---- submit -------------------------------------------------------------------------------

  // The window hides first; the session is posted and the canvas cleared. A submit that gets no
  // 2xx answer puts the mark-up back and the window with it, the reason shown over the mark-up,
  // so nothing the user drew is lost and nothing looks sent that was not.
  submit() {
    this.showNotice(null);
    // Text still being typed is part of what the user sees: it goes with the session.
    this.canvas.commitEditor();
    const hidden = fetch('/api/v1/overlay/hide', { method: 'POST' }).catch(() => {});
    const body = buildSubmission(this.canvas, this._backgroundSource?.url ?? null);
    const kept = { objects: this.canvas.objects, sessionArea: this.canvas.sessionArea, background: this.canvas.currentBackground() };
    const request = fetch('/api/v1/sessions', json(body));
    this._releasable = false;
    const submit = this._lastSubmitted = {};
    // The capture goes with its mark-up: the next showing of this window (an edit) must not
    // start from the unmasked capture.
    this.canvas.resetSession();
    this.canvas.clearBackground();
    this.lastSubmit = request
      .then(async (res) => {
        if (res.ok) {
          const saved = await res.json().catch(() => ({}));
          console.info('Session saved:', saved.session_id, saved.session_path);
          return null;
        }
        const text = (await res.text().catch(() => '')).trim();
        console.error('Submit failed:', text);
        return text || `the server answered ${res.status}`;
      }, (err) => {
        console.error('Submit error:', err);
        return 'the program did not answer';
      })
      .then(async (failure) => {
        if (failure !== null) {
          await this._restoreAfterFailure(kept, hidden, failure);
          return false;
        }
        // Unless a capture or edit came meanwhile.
        if (this._lastSubmitted === submit && !this.canvas.hasObjects() && !this.canvas.currentBackground()) {
          this._releasable = true;
          this._releaseWhenIdle();
        }
        return true;
      });
    return this.lastSubmit;
  }

  async _restoreAfterFailure(kept, hidden, failure) {
    // A capture or edit that came meanwhile owns the canvas now.
    if (this.canvas.hasObjects() || this.canvas.currentBackground()) return;
    this.canvas.sessionArea = kept.sessionArea;
    this.canvas.setBackground(kept.background);
    this.canvas.restoreObjects(kept.objects);
    this.showNotice(`Submit failed: ${failure}\nYour mark-up is kept: submit again, or press Esc to close.`, { failed: true });
    // The window comes back once the hide asked for before has been taken: the shell serves both
    // in the order they came. Without the shell, the restore prompt is all there is.
    await hidden;
    if (bridgePresent()) {
      try {
        await window.tessivarShell.invoke('overlay_restore');
        return;
      } catch (err) {
        console.warn('overlay restore failed:', err);
      }
    }
    fetch('/api/v1/overlay/hide', json({ restorePrompt: true })).catch(() => {});
  }

  // A hidden window lets go of the canvas's screen-sized buffers once it has nothing to bring back:
  // after a stored submit, or closed with nothing drawn (a failed submit keeps its capture).
  _releaseWhenIdle() {
    if (document.visibilityState !== 'hidden' || !this._releasable) return;
    this.canvas.releaseLayers();
  }

  // ---- edit mode ----------------------------------------------------------------------------

  async checkPendingEdit() {
    try {
      const res = await fetch('/api/v1/overlay/pending-edit');
      if (!res.ok) return;
      const { sessionID } = await res.json();
      if (typeof sessionID === 'string' && sessionID) await this.loadEdit(sessionID);
    } catch {
      // No pending edit.
    }
  }

  // The session comes back with all its mark-up, blur regions blurred again from the clean
  // capture, or not at all: the clean capture is a secret's plain copy, so a load that cannot put
  // the mark-up over it shows an empty canvas and says why.
  async loadEdit(id) {
    const canvas = this.canvas;
    this._begun = null;
    this._releasable = false;
    this._lastSubmitted = null;
    this.showNotice(null);
    this.menu.hide();  // nor the edit
    canvas.resetSession();
    canvas.clearBackground();
    this.showCover(true, 'Opening session...');
    const watchdog = setTimeout(() => this.showCover(false), 5000);
    let failure = null;
    try {
      clearTimeout(canvas._cooldownTimer);
      canvas.inputCooldown = false;
      await this.applyUserPreferences();
      const base = `/api/v1/sessions/${encodeURIComponent(id)}`;
      const res = await fetch(`${base}/meta`);
      if (!res.ok) {
        console.error('edit: failed to load session meta', res.status);
        failure = `the session could not be read (HTTP ${res.status})`;
        return;
      }
      const meta = await res.json();
      const objects = Array.isArray(meta?.canvas_objects) ? meta.canvas_objects : null;
      const file = (name) => `${base}/files/${name}?edit=${now()}`;
      this._backgroundSource = null;
      let img = null;
      let source = null;
      let clean = false;
      // Without its objects a session can only be shown as it was stored: the composite.
      if (!objects) console.warn('edit: session has no canvas_objects (legacy); markup not restored');
      else {
        try {
          img = await loadImage(file('screenshot-clean.png'));
          source = `${base}/files/screenshot-clean.png`;
          clean = true;
        } catch {
          console.warn('edit: no clean screenshot, falling back to composite (legacy session)');
        }
      }
      if (!img) {
        try {
          img = await loadImage(file('screenshot.png'));
          source = `${base}/files/screenshot.png`;
        } catch {
          console.warn('edit: screenshot load failed for', id);
          failure = 'its screenshot could not be loaded';
          return;
        }
      }
      // One turn, so no frame shows the background without the mark-up over it.
      canvas.setBackground(img);
      this._backgroundSource = { url: source };
      if (objects) canvas.restoreObjects(objects);
      // The crop belongs over the whole capture; the composite is already cropped. A document
      // stored before crops were kept leaves the area as it is.
      if (clean && meta && 'crop' in meta) {
        canvas.sessionArea = storedCrop(meta, img.naturalWidth || img.width, img.naturalHeight || img.height);
        canvas.redrawAll();
      }
      console.info(`edit: opened ${id} with ${objects?.length ?? 0} objects`);
    } catch (err) {
      console.error('edit: load failed', err);
      failure = err?.message || String(err);
    } finally {
      clearTimeout(watchdog);
      if (failure === null) this.showCover(false);
      else {
        canvas.resetSession();
        canvas.clearBackground();
        this.showCover(true, `Could not open this session for editing: ${failure}.\nPress Esc to close.`, true);
      }
    }
  }
}

if (!customElements.get('tessivar-app')) customElements.define('tessivar-app', TessivarApp);
