// <ymra-cycling-text variants='["a","b"]' [default-text] [auto-reset-delay]>: a click shows another
// variant; after a pause the text morphs back to where it started.
import { glitchTextTransform } from '../glitch-text.js';

export class YmraCyclingText extends HTMLElement {
  static get observedAttributes() {
    return ['variants'];
  }

  constructor() {
    super();
    this._variants = [];
    this._hasVariants = false;
    this._timer = null;
    this._morph = null;
    this._onClick = () => this._cycle();
  }

  get variants() {
    return this._variants.slice();
  }

  set variants(list) {
    this._hasVariants = true;
    this._variants = Array.isArray(list) ? list.map((v) => (v === null || v === undefined ? '' : String(v))).filter((v) => v !== '') : [];
  }

  attributeChangedCallback(name, _old, value) {
    if (name === 'variants' && value !== null) this._readVariants(value);
  }

  _readVariants(text) {
    try {
      this.variants = JSON.parse(text);
    } catch {
      // malformed JSON leaves the variants as they were
    }
  }

  get _delay() {
    const raw = this.getAttribute('auto-reset-delay');
    const n = raw === null ? NaN : Number(raw);
    return Number.isNaN(n) || n < 0 ? 5000 : n;
  }

  connectedCallback() {
    if (!this._hasVariants && this.hasAttribute('variants')) this._readVariants(this.getAttribute('variants'));
    const own = (this._inner ? this._inner.textContent : this.textContent).trim();
    this._initial = own || (this.getAttribute('default-text') || '').trim() || this._variants[0] || '';
    this._inner = document.createElement('span');
    this._inner.className = 'ymra-cycling-text__inner';
    this._inner.textContent = this._initial;
    this.replaceChildren(this._inner);
    this.addEventListener('click', this._onClick);
  }

  disconnectedCallback() {
    this.removeEventListener('click', this._onClick);
    clearTimeout(this._timer);
    this._timer = null;
    this._morph?.cancel();
    this._morph = null;
  }

  _cycle() {
    if (this._variants.length < 2) return;
    this._morph?.cancel();
    this._morph = null;
    const current = this._inner.textContent;
    const choices = this._variants.filter((v) => v !== current);
    // Every variant equals the text shown: nothing to change to.
    if (!choices.length) return;
    const next = choices[Math.floor(Math.random() * choices.length)];
    this._inner.textContent = next;
    this.dispatchEvent(new CustomEvent('cycle', { bubbles: true, detail: { from: current, to: next } }));
    this._restartTimer();
  }

  _restartTimer() {
    clearTimeout(this._timer);
    this._timer = null;
    const delay = this._delay;
    if (delay <= 0 || !this._initial) return;
    this._timer = setTimeout(() => {
      this._timer = null;
      if (this._inner.textContent === this._initial) return;
      this.dispatchEvent(new CustomEvent('reset-start', { bubbles: true }));
      this._morph = glitchTextTransform(this._inner, this._initial, {
        onComplete: () => {
          this._morph = null;
          this.dispatchEvent(new CustomEvent('reset-complete', { bubbles: true }));
        },
      });
    }, delay);
  }
}

if (!customElements.get('ymra-cycling-text')) customElements.define('ymra-cycling-text', YmraCyclingText);
