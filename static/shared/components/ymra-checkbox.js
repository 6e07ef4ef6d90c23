// <ymra-checkbox [checked] [disabled] [name] [value]>caption</ymra-checkbox>: a themed check box
// that fires exactly one bubbling `change` per toggle.
import { $ } from '../query.js';

export class YmraCheckbox extends HTMLElement {
  static get observedAttributes() {
    return ['checked', 'disabled', 'name', 'value'];
  }

  connectedCallback() {
    if (this._input) return;
    const taken = [...this.childNodes];
    this.replaceChildren();
    this.classList.add('ymra-checkbox');
    const input = document.createElement('input');
    input.type = 'checkbox';
    input.className = 'ymra-checkbox__input';
    input.name = this.getAttribute('name') ?? '';
    input.value = this.getAttribute('value') ?? 'on';
    input.checked = this.hasAttribute('checked');
    input.disabled = this.hasAttribute('disabled');
    const caption = document.createElement('span');
    caption.className = 'ymra-checkbox__caption';
    caption.append(...taken);
    this._input = input;
    this.append(input, caption);

    $(input).on('change', (e) => {
      e.stopPropagation();
      this._syncing = true;
      this.toggleAttribute('checked', input.checked);
      this._syncing = false;
      this.dispatchEvent(new Event('change', { bubbles: true }));
    });
    $(caption).on('click', (e) => {
      if (this.hasAttribute('disabled') || e.target === input) return;
      input.checked = !input.checked;
      input.dispatchEvent(new Event('change', { bubbles: true }));
    });
  }

  attributeChangedCallback(name, _old, value) {
    const input = this._input;
    if (!input || this._syncing) return;
    if (name === 'checked') {
      const on = value !== null;
      if (input.checked !== on) input.checked = on;
    } else if (name === 'disabled') input.disabled = value !== null;
    else if (name === 'name') input.name = value ?? '';
    else if (name === 'value') input.value = value ?? 'on';
  }

  get checked() {
    return this._input ? this._input.checked : this.hasAttribute('checked');
  }

  set checked(v) {
    this.toggleAttribute('checked', Boolean(v));
    if (this._input) this._input.checked = Boolean(v);
  }

  get disabled() {
    return this.hasAttribute('disabled');
  }

  set disabled(v) {
    this.toggleAttribute('disabled', Boolean(v));
  }

  get value() {
    return this._input ? this._input.value : this.getAttribute('value') ?? 'on';
  }

  set value(v) {
    this.setAttribute('value', v);
  }

  get name() {
    return this._input ? this._input.name : this.getAttribute('name') ?? '';
  }

  set name(v) {
    this.setAttribute('name', v);
  }
}

if (!customElements.get('ymra-checkbox')) customElements.define('ymra-checkbox', YmraCheckbox);
