// <ymra-disclosure summary="..." [open]>: a collapsible section around its children.

export class YmraDisclosure extends HTMLElement {
  static get observedAttributes() {
    return ['open', 'summary'];
  }

  get open() {
    return this.hasAttribute('open');
  }

  set open(value) {
    this.toggleAttribute('open', Boolean(value));
  }

  get summary() {
    return this.getAttribute('summary') ?? '';
  }

  set summary(value) {
    this.setAttribute('summary', value);
  }

  connectedCallback() {
    if (this._header) return;
    const taken = [...this.childNodes];
    this._header = document.createElement('button');
    this._header.type = 'button';
    this._header.className = 'ymra-disclosure__header';
    const chevron = document.createElement('span');
    chevron.className = 'ymra-disclosure__chevron';
    this._summary = document.createElement('span');
    this._summary.className = 'ymra-disclosure__summary';
    this._summary.textContent = this.summary;
    this._header.append(chevron, this._summary);
    this._header.addEventListener('click', () => this.toggle());
    this._content = document.createElement('div');
    this._content.className = 'ymra-disclosure__content';
    this._content.append(...taken);
    this.replaceChildren(this._header, this._content);
    this._sync();
  }

  attributeChangedCallback(name) {
    if (!this._header) return;
    if (name === 'summary') this._summary.textContent = this.summary;
    else this._sync();
  }

  _sync() {
    const open = this.open;
    this._content.hidden = !open;
    this._header.setAttribute('aria-expanded', open ? 'true' : 'false');
    this._header.classList.toggle('ymra-disclosure__header--open', open);
  }

  toggle() {
    this.open = !this.open;
    this.dispatchEvent(new CustomEvent('toggle', { detail: { open: this.open } }));
  }
}

if (!customElements.get('ymra-disclosure')) customElements.define('ymra-disclosure', YmraDisclosure);
