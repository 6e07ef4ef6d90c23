// Movable overlay widgets: a grab handle, or a long press anywhere on the widget, moves it; the
// drop position is kept in the session settings under `ui_positions` and restored on load.

const LONG_PRESS_MS = 500;
const MOVE_TOLERANCE_SQ = 25;
const CLICK_SUPPRESS_MS = 250;
const WRITE_DELAY_MS = 100;

// Drops of both widgets within one delay go out in one request.
let pending = {};
let writeTimer = null;

function storePosition(key, x, y) {
  pending[key] = { x, y };
  clearTimeout(writeTimer);
  writeTimer = setTimeout(() => {
    const ui_positions = pending;
    pending = {};
    fetch('/api/v1/session-settings', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ ui_positions }),
    }).catch(() => {});
  }, WRITE_DELAY_MS);
}

// Which half of the window the widget sits in, as classes; a widget not displayed keeps its classes.
function updateHalves(el) {
  const box = el.getBoundingClientRect();
  if (!box.width && !box.height) return;
  const right = box.left + box.width / 2 >= window.innerWidth / 2;
  const bottom = box.top + box.height / 2 >= window.innerHeight / 2;
  el.classList.toggle('overlay-movable--screen-right', right);
  el.classList.toggle('overlay-movable--screen-left', !right);
  el.classList.toggle('overlay-movable--screen-bottom', bottom);
  el.classList.toggle('overlay-movable--screen-top', !bottom);
}

async function restore(el, key) {
  try {
    const res = await fetch('/api/v1/session-settings');
    if (!res.ok) return;
    const pos = (await res.json())?.ui_positions?.[key];
    if (typeof pos?.x !== 'number' || typeof pos?.y !== 'number') return;
    el.style.left = pos.x + 'px';
    el.style.top = pos.y + 'px';
    el.style.right = 'auto';
    requestAnimationFrame(() => updateHalves(el));
  } catch {
    // The default place stands.
  }
}

export function makeMovable(el, key, { handleTitle = 'Drag to move' } = {}) {
  let dragging = false;
  let offset = { x: 0, y: 0 };
  let suppressUntil = 0;

  const handle = document.createElement('button');
  handle.type = 'button';
  handle.className = 'overlay-movable-handle';
  handle.title = handleTitle;
  handle.setAttribute('aria-label', handleTitle);
  const grip = document.createElement('span');
  grip.className = 'overlay-movable-handle__grip';
  grip.textContent = '⋮⋮';
  handle.append(grip);
  el.append(handle);

  const move = (e) => {
    el.style.left = e.clientX - offset.x + 'px';
    el.style.top = e.clientY - offset.y + 'px';
    el.style.right = 'auto';
  };
  const end = () => {
    dragging = false;
    el.classList.remove('overlay-movable-dragging', 'overlay-movable-lifted');
    window.removeEventListener('pointermove', move);
    window.removeEventListener('pointerup', end);
    window.removeEventListener('pointercancel', end);
    suppressUntil = performance.now() + CLICK_SUPPRESS_MS;
    updateHalves(el);
    storePosition(key, parseFloat(el.style.left) || el.offsetLeft || 0, parseFloat(el.style.top) || el.offsetTop || 0);
  };
  const start = (x, y, lifted) => {
    dragging = true;
    const box = el.getBoundingClientRect();
    offset = { x: x - box.left, y: y - box.top };
    el.classList.add('overlay-movable-dragging');
    if (lifted) el.classList.add('overlay-movable-lifted');
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', end);
    window.addEventListener('pointercancel', end);
  };

  handle.addEventListener('mousedown', (e) => e.preventDefault());
  handle.addEventListener('pointerdown', (e) => {
    e.preventDefault();
    e.stopPropagation();
    start(e.clientX, e.clientY, false);
  });

  el.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 || dragging || handle.contains(e.target)) return;
    const from = { x: e.clientX, y: e.clientY };
    const stop = () => {
      clearTimeout(timer);
      window.removeEventListener('pointermove', watch);
      window.removeEventListener('pointerup', stop);
      window.removeEventListener('pointercancel', stop);
    };
    const watch = (m) => {
      const dx = m.clientX - from.x;
      const dy = m.clientY - from.y;
      if (dx * dx + dy * dy > MOVE_TOLERANCE_SQ) stop();
    };
    const timer = setTimeout(() => {
      stop();
      start(from.x, from.y, true);
    }, LONG_PRESS_MS);
    window.addEventListener('pointermove', watch);
    window.addEventListener('pointerup', stop);
    window.addEventListener('pointercancel', stop);
  });

  el.addEventListener(
    'click',
    (e) => {
      if (performance.now() < suppressUntil) {
        e.preventDefault();
        e.stopPropagation();
      }
    },
    true,
  );

  new MutationObserver(() => {
    if (!el.hidden && !dragging) requestAnimationFrame(() => updateHalves(el));
  }).observe(el, { attributes: true, attributeFilter: ['hidden'] });
  window.addEventListener('resize', () => !dragging && updateHalves(el));
  requestAnimationFrame(() => updateHalves(el));
  restore(el, key);
}
