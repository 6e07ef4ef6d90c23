// <ymra-prompt>: a one-field text prompt on the modal. YmraPrompt.show(options) resolves with the
// entered text, or null when the prompt is cancelled or closed.
import { YmraModal } from './ymra-modal.js';

const DEFAULTS = {
  message: '',
  defaultValue: '',
  placeholder: '',
  okLabel: 'OK',
  cancelLabel: 'Cancel',
  inputType: 'text',
};

const escape = (text) =>
  String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

export class YmraPrompt extends YmraModal {
  static show(options = {}) {
    return new Promise((resolve) => {
      const prompt = document.createElement('ymra-prompt');
      Object.assign(prompt, options);
      let settled = false;
      const done = (value) => {
        if (settled) return;
        settled = true;
        prompt.remove();
        resolve(value);
      };
      prompt.addEventListener('submit', (e) => done(e.detail?.value ?? ''));
      prompt.addEventListener('cancel', () => done(null));
      prompt.addEventListener('close', () => done(null));
      document.body.appendChild(prompt);
    });
  }

  _field(name) {
    const own = this[name];
    return own === null || own === undefined ? DEFAULTS[name] : own;
  }

  connectedCallback() {
    if (!this._built && this.innerHTML.trim() === '') {
      const message = this._field('message');
      this.innerHTML =
        (message ? `<p class="ymra-prompt__message">${escape(message)}</p>` : '') +
        `<input class="ymra-prompt__input" type="${escape(this._field('inputType'))}" value="${escape(this._field('defaultValue'))}"` +
        ` placeholder="${escape(this._field('placeholder'))}" autocomplete="off" autofocus>` +
        '<div slot="footer" class="ymra-prompt__footer-actions">' +
        `<button type="button" class="ymra-prompt__cancel-btn">${escape(this._field('cancelLabel'))}</button>` +
        `<button type="button" class="ymra-prompt__ok-btn ymra-prompt__ok-btn--primary">${escape(this._field('okLabel'))}</button>` +
        '</div>';
    }
    const first = !this._built;
    super.connectedCallback();
    if (!first) return;
    const input = this.querySelector('.ymra-prompt__input');
    const submit = () =>
      this.dispatchEvent(new CustomEvent('submit', { bubbles: true, detail: { value: input ? input.value : '' } }));
    this.querySelector('.ymra-prompt__ok-btn')?.addEventListener('click', submit);
    this.querySelector('.ymra-prompt__cancel-btn')?.addEventListener('click', () =>
      this.dispatchEvent(new CustomEvent('cancel', { bubbles: true })),
    );
    input?.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        submit();
      }
    });
    requestAnimationFrame(() => {
      input?.focus();
      input?.select();
    });
  }
}

if (!customElements.get('ymra-prompt')) customElements.define('ymra-prompt', YmraPrompt);
