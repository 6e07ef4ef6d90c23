// <ymra-confirm-button label duration [disabled] [confirmed-text] [progress]>: fires `confirm`
// only after being held for `duration` ms while a bar fills; 0 or less makes it a plain button.
// The hold is timed by a timer, not by animation frames, so a throttled window does not stretch it.
import { elements } from '../elements.js';
import { ReactiveState } from '../reactive-state.js';

const { button, span } = elements;

export class YmraConfirmButton extends HTMLElement {
  static get observedAttributes() {
    return ['label', 'duration', 'disabled', 'confirmed-text', 'progress'];
  }

  constructor() {
    super();
    this._state = new ReactiveState({
      pressing: false,
      confirmed: false,
      resetting: false,
      labelText: 'Cancel',
      disabled: false,
    });
    this._frame = null;
    this._timer = null;
    this._later = new Set();
    this._onRelease = () => {
      if (this._state.pressing) this._cancelHold();
    };
  }

  get label() {
    return this.getAttribute('label') ?? 'Cancel';
  }

  set label(v) {
    this.setAttribute('label', v);
  }

  get duration() {
    const n = parseInt(this.getAttribute('duration') ?? '1000', 10);
    return Number.isNaN(n) ? 1000 : n;
  }

  set duration(v) {
    this.setAttribute('duration', v);
  }

  get disabled() {
    return this.hasAttribute('disabled');
  }

  set disabled(v) {
    this.toggleAttribute('disabled', Boolean(v));
    this._state.disabled = Boolean(v);
  }

  get confirmedText() {
    return this.getAttribute('confirmed-text');
  }

  get progress() {
    const n = Number(this.getAttribute('progress'));
    return this.hasAttribute('progress') && !Number.isNaN(n) ? n : 0;
  }

  set progress(v) {
    if (v === null || v === false) this.removeAttribute('progress');
    else this.setAttribute('progress', v);
  }

  connectedCallback() {
    this._state.labelText = this.label;
    this._state.disabled = this.disabled;
    const self = this;
    this._button = button
      .type('button')
      .class.bindState((s) =>
        ['ymra-confirm-btn', s.pressing && 'pressing', s.confirmed && 'confirmed', s.resetting && 'resetting']
          .filter(Boolean)
          .join(' '),
      )
      .disabled.bindState((s) => s.disabled, ['disabled'])
      .onPointerdown((e) => self._press(e))
      .context(this)(
        span.class('ymra-confirm-btn-fill')(),
        span.class('ymra-confirm-btn-label').textContent.bindState((s) => s.labelText, ['labelText'])(),
      )
      .build(document);
    this._label = this._button.querySelector('.ymra-confirm-btn-label');
    this.replaceChildren(this._button);
    this._setBar(this.hasAttribute('progress') ? this.progress : 0);
    window.addEventListener('pointerup', this._onRelease);
    window.addEventListener('pointercancel', this._onRelease);
  }

  disconnectedCallback() {
    this._stopHold();
    window.removeEventListener('pointerup', this._onRelease);
    window.removeEventListener('pointercancel', this._onRelease);
  }

  attributeChangedCallback(name) {
    if (name === 'label' && !this._state.confirmed) this._state.labelText = this.label;
    else if (name === 'disabled') this._state.disabled = this.disabled;
    else if (name === 'progress' && this._button) this._setBar(Math.min(100, Math.max(0, this.progress)));
  }

  _setBar(percent) {
    this._button?.style.setProperty('--progress', percent + '%');
  }

  _after(ms, fn) {
    const id = setTimeout(() => {
      this._later.delete(id);
      fn();
    }, ms);
    this._later.add(id);
  }

  _press(e) {
    if (this._state.disabled || e.button !== 0) return;
    e.preventDefault();
    const duration = this.duration;
    if (duration <= 0) {
      this._confirm(false);
      return;
    }
    this._start = performance.now();
    this._background = getComputedStyle(this._button).backgroundColor;
    this._state.pressing = true;
    this._state.confirmed = false;
    this._state.resetting = false;
    this._setBar(0);
    this._timer = setTimeout(() => {
      this._timer = null;
      if (this._state.pressing) this._confirm(true);
    }, duration);
    const paint = () => {
      if (!this._state.pressing) return;
      const p = Math.min((performance.now() - this._start) / duration, 1);
      this._setBar(p * 100);
      const q = Math.round(Math.max(0, 1 - 2 * p) * 100);
      this._button.style.background = `color-mix(in srgb, ${this._background} ${q}%, transparent)`;
      const r = Math.round(p * 100);
      this._label.style.color = `color-mix(in srgb, white ${r}%, var(--lpb-text, var(--text, #e6edf3)))`;
      if (p < 1) this._frame = requestAnimationFrame(paint);
    };
    this._frame = requestAnimationFrame(paint);
  }

  _stopHold() {
    if (this._frame) cancelAnimationFrame(this._frame);
    this._frame = null;
    if (this._timer) clearTimeout(this._timer);
    this._timer = null;
  }

  _cancelHold() {
    this._stopHold();
    this._reset();
  }

  _confirm(held) {
    this._state.pressing = false;
    this._stopHold();
    if (held) this._setBar(100);
    this.dispatchEvent(new CustomEvent('confirm', { bubbles: true }));
    const text = this.confirmedText;
    if (text) {
      this._state.labelText = text;
      this._state.confirmed = true;
      this._state.disabled = true;
      this._after(5000, () => this._reset());
    } else {
      this._after(300, () => this._reset());
    }
  }

  _reset() {
    this._state.resetting = true;
    this._state.confirmed = false;
    this._state.pressing = false;
    this._state.labelText = this.label;
    this._state.disabled = this.disabled;
    this._setBar(this.hasAttribute('progress') ? Math.min(100, Math.max(0, this.progress)) : 0);
    if (this._button) {
      this._button.style.removeProperty('background');
      this._label.style.removeProperty('color');
    }
    this._after(250, () => {
      this._state.resetting = false;
    });
  }
}

if (!customElements.get('ymra-confirm-button')) customElements.define('ymra-confirm-button', YmraConfirmButton);
