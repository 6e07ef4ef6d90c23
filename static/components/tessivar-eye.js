// The eye logo drawn with CSS 3-D: the iris and highlight stay put while the pupil moves inside the
// iris's ellipse and bends like a lens. Also the cursor drivers that feed either eye element.
const ICONS = '/static/icons/dynamic-eye/';
const RETURN_MS = 400;
const NATIVE_POLL_MS = 33;
// A cursor that has not moved for a second is asked about four times a second: an idle window
// costs next to nothing, and the eye still wakes within a quarter of a second.
const NATIVE_REST_AFTER_MS = 1000;
const NATIVE_REST_POLL_MS = 250;

const STYLE = `
:host { display: inline-block; width: var(--eye-size, 5rem); height: var(--eye-size, 5rem); pointer-events: none; user-select: none; -webkit-user-select: none; }
.clip { position: relative; width: 100%; height: 100%; clip-path: ellipse(41.6% 43.3% at 50% 50%); border-radius: 41.6% / 43.3%; isolation: isolate; overflow: hidden; }
img { position: absolute; inset: 0; width: 100%; height: 100%; -webkit-user-drag: none; }
.scene { position: absolute; inset: 0; perspective: calc(var(--eye-size, 5rem) * 1.8); transform-style: preserve-3d; }
.move, .bend { position: absolute; inset: 0; transform-style: preserve-3d; transition: transform 80ms ease-out; }
.bend { transform-origin: 50% 50%; }
.pupil { transform: translateZ(calc(var(--eye-size, 5rem) * 0.35)); backface-visibility: hidden; }
@media (prefers-reduced-motion: reduce) { .move, .bend { transition: none; } }
`;

// The pupil's place for a cursor offset: clamped to an ellipse of 22 % by 28 % of the size, shrunk
// toward the edge, and turned by up to 12° either way.
export function pupilPose(x, y, width, height) {
  const maxX = width * 0.22;
  const maxY = height * 0.28;
  let dx = Number(x) || 0;
  let dy = Number(y) || 0;
  const r = Math.hypot(dx / maxX, dy / maxY);
  if (r > 1) {
    dx /= r;
    dy /= r;
  }
  return { x: dx, y: dy, scale: 1 - 0.15 * Math.min(1, r), rotateY: (dx / maxX) * 12, rotateX: -(dy / maxY) * 12 };
}

// Shared by both elements: the `size` attribute and one scheduled frame per change.
export function applySizeAttribute(host) {
  const size = host.getAttribute('size');
  if (size !== null && size !== '') host.style.setProperty('--eye-size', `${size}px`);
}

export class TessivarEye extends HTMLElement {
  static get observedAttributes() {
    return ['size'];
  }

  constructor() {
    super();
    this._x = 0;
    this._y = 0;
    this._frame = 0;
    const root = this.attachShadow({ mode: 'open' });
    root.innerHTML = `<style>${STYLE}</style><div class="clip"><img class="iris" src="${ICONS}iris.png" alt="" draggable="false"><div class="scene"><div class="move"><div class="bend"><img class="pupil" src="${ICONS}pupil.png" alt="" draggable="false"></div></div></div><img class="specular" src="${ICONS}specular.png" alt="" draggable="false"></div>`;
    this._move = root.querySelector('.move');
    this._bend = root.querySelector('.bend');
  }

  connectedCallback() {
    applySizeAttribute(this);
  }

  attributeChangedCallback() {
    applySizeAttribute(this);
  }

  setMousePosition(x, y) {
    this._x = Number(x) || 0;
    this._y = Number(y) || 0;
    if (this._frame) return;
    this._frame = requestAnimationFrame(() => {
      this._frame = 0;
      this._draw();
    });
  }

  _draw() {
    const { width, height } = this.getBoundingClientRect();
    if (!width || !height) return;
    const p = pupilPose(this._x, this._y, width, height);
    this._move.style.transform = `translate(${p.x}px, ${p.y}px) scale(${p.scale})`;
    this._bend.style.transform = `rotateY(${p.rotateY}deg) rotateX(${p.rotateX}deg)`;
  }
}

if (!customElements.get('tessivar-eye')) customElements.define('tessivar-eye', TessivarEye);

// --- cursor drivers ----------------------------------------------------------------------------------

function requireEye(element, driver) {
  if (!element || typeof element.setMousePosition !== 'function') throw new Error(`${driver}: argument must be a <tessivar-eye> element`);
}

const pageActive = () => document.hasFocus() && document.visibilityState === 'visible';

function centreOf(element) {
  const r = element.getBoundingClientRect();
  return { x: r.left + r.width / 2, y: r.top + r.height / 2, width: r.width };
}

// Pushes offsets to the eye and eases it back to the centre over 400 ms when the cursor is lost.
function cursorChannel(element) {
  let last = { x: 0, y: 0 };
  let returning = 0;
  const stopReturn = () => {
    if (returning) cancelAnimationFrame(returning);
    returning = 0;
  };
  return {
    // An unchanged offset draws nothing: an idle pointer costs no frames.
    push(x, y) {
      stopReturn();
      if (x === last.x && y === last.y) return;
      last = { x, y };
      element.setMousePosition(x, y);
    },
    returnToCentre() {
      if (returning || (last.x === 0 && last.y === 0)) return;
      const from = last;
      const start = performance.now();
      const step = (now) => {
        const t = Math.min(1, (now - start) / RETURN_MS);
        const k = 1 - (1 - t) ** 3;
        last = { x: from.x * (1 - k), y: from.y * (1 - k) };
        element.setMousePosition(last.x, last.y);
        returning = t < 1 ? requestAnimationFrame(step) : 0;
        if (t >= 1) last = { x: 0, y: 0 };
      };
      returning = requestAnimationFrame(step);
    },
    stop: stopReturn,
  };
}

// Re-evaluates `update` on focus, blur and visibility changes; returns the remover.
function watchActivity(update) {
  window.addEventListener('focus', update);
  window.addEventListener('blur', update);
  document.addEventListener('visibilitychange', update);
  update();
  return () => {
    window.removeEventListener('focus', update);
    window.removeEventListener('blur', update);
    document.removeEventListener('visibilitychange', update);
  };
}

export function connectBrowserCursor(element) {
  requireEye(element, 'connectBrowserCursor');
  const channel = cursorChannel(element);
  const onMove = (e) => {
    const c = centreOf(element);
    if (!c.width) return;
    channel.push(e.clientX - c.x, e.clientY - c.y);
  };
  let listening = false;
  const update = () => {
    const active = pageActive();
    if (active && !listening) window.addEventListener('pointermove', onMove, { passive: true });
    if (!active && listening) {
      window.removeEventListener('pointermove', onMove);
      channel.returnToCentre();
    }
    listening = active;
  };
  const unwatch = watchActivity(update);
  return () => {
    unwatch();
    window.removeEventListener('pointermove', onMove);
    channel.stop();
  };
}

export function connectNativeCursor(element) {
  requireEye(element, 'connectNativeCursor');
  const shell = window.tessivarShell;
  if (typeof shell?.invoke !== 'function') {
    console.info('[tessivar-eye] no shell command bridge; following the browser cursor');
    return connectBrowserCursor(element);
  }
  const channel = cursorChannel(element);
  let timer = 0;
  let run = 0; // the polling run in force; 0 while paused or stopped
  let runs = 0;
  let stopped = false;
  let lastAnswer = '';
  let held = null; // the last answer, named in the next call: the shell answers it once it changes
  let changedAt = 0;
  const tick = async (mine) => {
    timer = 0;
    try {
      const answer = await shell.invoke('get_cursor_position', held ? { changedFrom: held } : undefined);
      if (run !== mine || !Array.isArray(answer)) return;
      held = answer;
      const key = answer.join(',');
      if (key !== lastAnswer) {
        lastAnswer = key;
        changedAt = performance.now();
      }
      const [x, y, focused] = answer;
      if (!focused) {
        channel.returnToCentre();
        return;
      }
      const c = centreOf(element);
      if (c.width) channel.push(x - c.x, y - c.y);
    } catch {
      // minimised or between windows: try again on the next tick
    } finally {
      if (run === mine) {
        const resting = performance.now() - changedAt > NATIVE_REST_AFTER_MS;
        timer = setTimeout(() => tick(mine), resting ? NATIVE_REST_POLL_MS : NATIVE_POLL_MS);
      }
    }
  };
  const update = () => {
    if (pageActive()) {
      if (run || stopped) return;
      run = ++runs;
      held = null; // a new run asks at once: the eye may have moved, or focus changed, meanwhile
      changedAt = performance.now();
      timer = setTimeout(() => tick(run), NATIVE_POLL_MS);
    } else {
      run = 0;
      clearTimeout(timer);
      timer = 0;
      channel.returnToCentre();
    }
  };
  const unwatch = watchActivity(update);
  return () => {
    stopped = true;
    run = 0;
    unwatch();
    clearTimeout(timer);
    channel.stop();
  };
}

export function connectCursor(element) {
  return typeof window.tessivarShell?.invoke === 'function' ? connectNativeCursor(element) : connectBrowserCursor(element);
}
