// The overlay application. Its controller (hooks of the shell, capture loading, submit) is not
// built yet: the element is registered so the page loads. The cursor hint it will own is here.

const TOOL_HINTS = {
  pointer: 'Click to select / Shift+click for multi-select',
  pencil: 'Click and drag to draw',
  brush: 'Click and drag to paint',
  rectangle: 'Click and drag for outline rect',
  'rectangle-filled': 'Click and drag for filled rect',
  circle: 'Click and drag for outline circle',
  'circle-filled': 'Click and drag for filled circle',
  line: 'Click and drag to draw a line',
  arrow: 'Click and drag to draw an arrow',
  text: 'Click to place text, or drag for sized area',
  'text-filled': 'Click to place boxed text, or drag for sized area',
  'comment-area': '1. Drag to select focus area  2. Pick a side',
  'comment-bubble': 'Drag a text box, then click where the arrow points',
  'session-area': 'Click and drag to set the session focus area',
  blur: 'Click and drag to blur an area',
  emoji: 'Pick an emoji, then click to place it',
};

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

export const hintForTool = (tool) => TOOL_HINTS[tool] ?? 'Right-click for menu';

// Whether the canvas is busy with a tool, so the hint stays out of the way.
export function canvasBusy(c) {
  if (!c) return false;
  return Boolean(
    c.drawing || c.dragging || c.resizing || c.sessionAreaMoving || c.sessionAreaResizing || c._inProgress ||
      c._editor || c.bubblePlacement || c.pendingBubble || c.commentPhase || c.commentData || c.pendingEmoji ||
      c.emojiPickerOpen,
  );
}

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
    this._onMove = (e) => this.follow(e.clientX, e.clientY);
    this._onLeave = () => (this.el.hidden = true);
    window.addEventListener('mousemove', this._onMove);
    document.documentElement.addEventListener('mouseleave', this._onLeave);
    this.update('pencil');
  }

  destroy() {
    window.removeEventListener('mousemove', this._onMove);
    document.documentElement.removeEventListener('mouseleave', this._onLeave);
    clearTimeout(this._flash);
    this.el.remove();
  }

  setDisabled(disabled) {
    this.disabled = Boolean(disabled);
    if (this.disabled) this.el.hidden = true;
  }

  // The radial menu was shown: the next text built draws a new tip.
  resetTip() {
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

export class TessivarApp extends HTMLElement {}

if (!customElements.get('tessivar-app')) customElements.define('tessivar-app', TessivarApp);
