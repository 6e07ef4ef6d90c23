// Morphs an element's text into another text character by character: each position flickers
// through random characters, then settles on its target.

const DEFAULT_CHARS = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%&*+=<>?';
const NBSP = '\u00a0';
const STYLE_ID = 'ymra-glitch-text-styles';
const STYLES = `
.ymra-glitch-char { display: inline-block; white-space: pre; transition: opacity 0.15s; }
.ymra-glitch-char[data-empty="1"] { opacity: 0; }
.ymra-glitch-char--popping { color: var(--accent, #f97316); animation: ymra-glitch-char-pop 240ms ease-out; }
.ymra-glitch-char--exit { opacity: 0; }
@keyframes ymra-glitch-char-pop {
  0% { transform: translateY(0) scale(1); }
  35% { transform: translateY(-3px) scale(1.2); }
  100% { transform: translateY(0) scale(1); }
}
@media (prefers-reduced-motion: reduce) {
  .ymra-glitch-char, .ymra-glitch-char--popping { animation: none; transition: none; }
}
`;

function installStyles(doc) {
  if (doc.getElementById(STYLE_ID)) return;
  const style = doc.createElement('style');
  style.id = STYLE_ID;
  style.textContent = STYLES;
  (doc.head || doc.documentElement).appendChild(style);
}

function settledController() {
  return { promise: Promise.resolve(), cancel() {}, finish() {} };
}

const prefersReducedMotion = () =>
  typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;

export function glitchTextTransform(element, targetText, options = {}) {
  const {
    staggerMaxMs = 800,
    minDurationMs = 250,
    maxDurationMs = 1200,
    flickerCount = 4,
    flickerIntervalMs = 60,
    chars = DEFAULT_CHARS,
    onComplete,
  } = options;

  if (!element || typeof targetText !== 'string') {
    onComplete?.();
    return settledController();
  }
  const doc = element.ownerDocument || document;
  installStyles(doc);

  const source = element.textContent ?? '';
  if (source === targetText || prefersReducedMotion()) {
    element.textContent = targetText;
    onComplete?.();
    return settledController();
  }

  element.__ymraGlitchController?.cancel();

  const timers = new Set();
  const later = (fn, ms) => {
    const id = setTimeout(() => {
      timers.delete(id);
      fn();
    }, ms);
    timers.add(id);
  };
  let done = false;
  let resolve;
  const promise = new Promise((r) => (resolve = r));

  const settle = () => {
    done = true;
    for (const id of timers) clearTimeout(id);
    timers.clear();
    element.textContent = targetText;
    if (element.__ymraGlitchController === controller) delete element.__ymraGlitchController;
    onComplete?.();
    resolve();
  };

  const controller = {
    promise,
    cancel() {
      if (done) return;
      done = true;
      for (const id of timers) clearTimeout(id);
      timers.clear();
      if (element.__ymraGlitchController === controller) delete element.__ymraGlitchController;
      resolve();
    },
    finish() {
      if (!done) settle();
    },
  };
  element.__ymraGlitchController = controller;

  const length = Math.max(source.length, targetText.length);
  const spans = [];
  for (let i = 0; i < length; i++) {
    const span = doc.createElement('span');
    span.className = 'ymra-glitch-char';
    if (i < source.length) span.textContent = source[i];
    else {
      span.textContent = NBSP;
      span.dataset.empty = '1';
    }
    spans.push(span);
  }
  element.replaceChildren(...spans);

  let remaining = length;
  const randomChar = () => chars[Math.floor(Math.random() * chars.length)];
  spans.forEach((span, i) => {
    const delay = Math.random() * staggerMaxMs;
    const flickers = Math.max(1, flickerCount - 1 + Math.floor(Math.random() * 3));
    const duration = minDurationMs + Math.random() * (maxDurationMs - minDurationMs);
    const tick = Math.max(20, duration / (flickers + 1));
    const step = Math.max(flickerIntervalMs, tick);
    later(() => {
      span.classList.add('ymra-glitch-char--popping');
      if (i < targetText.length) span.dataset.empty = '';
      let n = 0;
      const next = () => {
        n += 1;
        if (n <= flickers) {
          span.textContent = randomChar();
          later(next, step);
          return;
        }
        if (i < targetText.length) span.textContent = targetText[i];
        else {
          span.textContent = NBSP;
          span.dataset.empty = '1';
          span.classList.add('ymra-glitch-char--exit');
        }
        later(() => span.classList.remove('ymra-glitch-char--popping'), 180);
        remaining -= 1;
        if (remaining === 0) settle();
      };
      later(next, step);
    }, delay);
  });
  return controller;
}

export default glitchTextTransform;
