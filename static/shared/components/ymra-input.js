// <ymra-input [clearable] ...>: a real text input with an optional clear button.
import { $ } from '../query.js';

const PASS_THROUGH = [
  'type', 'name', 'placeholder', 'value', 'disabled', 'required', 'autocomplete', 'aria-label', 'inputmode',
  'pattern', 'min', 'max', 'minlength', 'maxlength', 'step', 'readonly', 'spellcheck',
];

export class YmraInput extends HTMLElement {
  static get observedAttributes() {
    return [...PASS_THROUGH, 'clearable'];
  }

  connectedCallback() {
    if (this._input) return;
    this.classList.add('ymra-input');
    const input = document.createElement('input');
    for (const name of PASS_THROUGH) if (this.hasAttribute(name)) input.setAttribute(name, this.getAttribute(name));
    input.type = this.getAttribute('type') || 'text';
    input.classList.add('ymra-input__input');
    const clear = document.createElement('button');
    clear.type = 'button';
    clear.className = 'ymra-input__clear';
    clear.setAttribute('aria-label', 'Clear');
    clear.tabIndex = -1;
    clear.textContent = '\u00d7';
    this._input = input;
    this.append(input, clear);
    this._mark();

    $(input)
      .on('input', () => {
        this._mark();
        this.dispatchEvent(new Event('input', { bubbles: true }));
      })
      .on('change', () => this.dispatchEvent(new Event('change', { bubbles: true })))
      .on('keydown', (e) => {
        if (e.key === 'Escape' && this.hasAttribute('clearable') && input.value !== '') {
          e.preventDefault();
          e.stopPropagation();
          this.clear();
        }
      });
    $(clear)
      .on('mousedown', (e) => e.preventDefault())
      .on('click', () => this.clear());
  }

  attributeChangedCallback(name, _old, value) {
    if (!this._input) return;
    if (name === 'clearable') {
      this._mark();
      return;
    }
    if (value === null) this._input.removeAttribute(name);
    else this._input.setAttribute(name, value);
    if (name === 'value') {
      this._input.value = value ?? '';
      this._mark();
    }
  }

  _mark() {
    this.toggleAttribute('data-has-value', this._input.value !== '');
  }

  clear() {
    if (this._input.value === '') return;
    this._input.value = '';
    this._mark();
    for (const type of ['input', 'change', 'clear']) this.dispatchEvent(new Event(type, { bubbles: true }));
    this._input.focus();
  }

  get value() {
    if (this._input) return this._input.value;
    return this.getAttribute('value') ?? '';
  }

  set value(v) {
    if (!this._input) {
      this.setAttribute('value', v ?? '');
      return;
    }
    this._input.value = v === null || v === undefined ? '' : v;
    this._mark();
  }

  focus(options) {
    this._input?.focus(options);
  }

  blur() {
    this._input?.blur();
  }
}

if (!customElements.get('ymra-input')) customElements.define('ymra-input', YmraInput);
