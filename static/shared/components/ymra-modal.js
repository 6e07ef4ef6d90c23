// <ymra-modal [title] [disable-overlay-close] [wide]>: caller content in a centred dialog over a
// dimmed backdrop, with a focus trap. Content is moved in as live nodes, never re-parsed.
import { $ } from '../query.js';
import { elements } from '../elements.js';
import { ReactiveState } from '../reactive-state.js';

const { div, button } = elements;

const FOCUSABLE = [
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  'button:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
  'a[href]',
].join(',');

export class YmraModal extends HTMLElement {
  static get observedAttributes() {
    return ['title'];
  }

  constructor() {
    super();
    this._state = new ReactiveState({ title: null });
    this._onKeyDown = (e) => this._keydown(e);
  }

  get title() {
    return this._state.title ?? '';
  }

  set title(value) {
    this._state.title = value === null || value === '' ? '' : String(value);
  }

  attributeChangedCallback(name, _old, value) {
    if (name === 'title') this._state.title = value ?? '';
  }

  get body() {
    return this._body;
  }

  get footer() {
    return this._footer;
  }

  connectedCallback() {
    document.addEventListener('keydown', this._onKeyDown);
    if (this._built) {
      this._focusFirst();
      return;
    }
    this._built = true;
    if (this._state.title === null) this._state.title = this.getAttribute('title') ?? '';

    const footerContent = $('[slot="footer"], .modal-footer-actions', this).toArray();
    for (const el of footerContent) {
      el.removeAttribute('slot');
      el.remove();
    }
    const bodyContent = [...this.children];
    for (const el of bodyContent) el.remove();

    const self = this;
    // A drag from a field that ends on the backdrop clicks the backdrop too; only a press that
    // began there closes the dialog.
    let pressedOnBackdrop = false;
    const overlay = div
      .class('ymra-modal__overlay')
      .onMousedown((e) => {
        pressedOnBackdrop = e.target === e.currentTarget;
      })
      .onClick(function (e) {
        const onBackdrop = pressedOnBackdrop && e.target === e.currentTarget;
        pressedOnBackdrop = false;
        if (onBackdrop && !this.hasAttribute('disable-overlay-close')) this.close();
      })
      .context(this)(
        div.class('ymra-modal__dialog')(
          div.class('ymra-modal__header')(
            div.class('ymra-modal__title').textContent.bindState((s) => s.title, ['title'])(),
            button
              .class('ymra-modal__close-btn')
              .ariaLabel('Close')
              .type('button')
              .onClick(() => self.close())('\u00d7'),
          ),
          div.class('ymra-modal__body')(),
          div.class('ymra-modal__footer')(),
        ),
      )
      .build(document);
    this._overlay = overlay;
    this._dialog = overlay.querySelector('.ymra-modal__dialog');
    this._body = overlay.querySelector('.ymra-modal__body');
    this._footer = overlay.querySelector('.ymra-modal__footer');
    this._body.append(...bodyContent);
    this._footer.append(...footerContent);
    this.appendChild(overlay);
    this._focusFirst();
  }

  disconnectedCallback() {
    document.removeEventListener('keydown', this._onKeyDown);
  }

  _focusable() {
    return this._dialog ? [...this._dialog.querySelectorAll(FOCUSABLE)] : [];
  }

  _focusFirst() {
    requestAnimationFrame(() => this._focusable()[0]?.focus());
  }

  open() {
    if (!this.isConnected) {
      document.body.appendChild(this);
      return;
    }
    if (this.hidden) {
      this.hidden = false;
      this._focusFirst();
    }
  }

  close() {
    if (this.hidden) return;
    this.hidden = true;
    this.dispatchEvent(new CustomEvent('close', { bubbles: true }));
  }

  _keydown(e) {
    if (this.hidden || !this._dialog) return;
    if (e.key === 'Escape') {
      // An Escape already handled inside (a select's open list) closes that alone.
      if (!this.hasAttribute('disable-overlay-close') && !e.defaultPrevented) this.close();
      return;
    }
    if (e.key !== 'Tab') return;
    const items = this._focusable();
    if (!items.length) return;
    const first = items[0];
    const last = items[items.length - 1];
    const active = document.activeElement;
    const outside = !this._dialog.contains(active);
    if (e.shiftKey) {
      if (active === first || outside) {
        e.preventDefault();
        last.focus();
      }
    } else if (active === last || outside) {
      e.preventDefault();
      first.focus();
    }
  }
}

if (!customElements.get('ymra-modal')) customElements.define('ymra-modal', YmraModal);
