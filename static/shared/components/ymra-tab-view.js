// <ymra-tab-view [active] [closable] [new-tab]> with static <ymra-tab name label> children and
// dynamic tabs added by addTab.

export class YmraTab extends HTMLElement {}

export class YmraTabView extends HTMLElement {
  constructor() {
    super();
    this._active = null;
    this._dynamic = []; // {name, label}
    this._connected = false;
  }

  _staticTabs() {
    return [...this.children].filter((c) => c.tagName === 'YMRA-TAB');
  }

  _contents() {
    return [...this.children].filter((c) => c.classList.contains('tab-view-content'));
  }

  connectedCallback() {
    this._active = this.getAttribute('active') || null;
    const statics = this._staticTabs();
    if (statics.length && !this._active) this._active = statics[0].getAttribute('name');
    for (const tab of statics) tab.classList.toggle('hidden', tab.getAttribute('name') !== this._active);
    this._drawBar();
  }

  get activeTab() {
    return this._active;
  }

  set activeTab(name) {
    this.switchTo(name);
  }

  switchTo(name) {
    if (name === this._active) return;
    this._show(name);
  }

  _show(name) {
    this._active = name;
    const bar = this.querySelector(':scope > .tab-bar');
    if (bar) for (const t of bar.querySelectorAll('.tab')) t.classList.toggle('active', t.dataset.tab === name);
    for (const tab of this._staticTabs()) tab.classList.toggle('hidden', tab.getAttribute('name') !== name);
    for (const c of this._contents()) c.classList.toggle('hidden', c.dataset.tab !== name);
    this.dispatchEvent(new CustomEvent('tab-change', { bubbles: true, detail: { tab: name } }));
  }

  addTab(name, label) {
    const container = document.createElement('div');
    container.className = 'tab-view-content hidden';
    container.dataset.tab = name;
    this.appendChild(container);
    this._dynamic.push({ name, label: label ?? name });
    this._drawBar();
    return container;
  }

  removeTab(name) {
    const at = this._dynamic.findIndex((t) => t.name === name);
    if (at < 0) return;
    this._dynamic.splice(at, 1);
    for (const c of this._contents()) if (c.dataset.tab === name) c.remove();
    const wasActive = this._active === name;
    if (wasActive) {
      const next = this._dynamic.length
        ? this._dynamic[this._dynamic.length - 1].name
        : this._staticTabs()[0]?.getAttribute('name') ?? null;
      this._active = null;
      this._drawBar();
      this._show(next);
    } else {
      this._drawBar();
    }
  }

  updateLabel(name, label) {
    const dyn = this._dynamic.find((t) => t.name === name);
    if (dyn) dyn.label = label;
    for (const tab of this._staticTabs()) if (tab.getAttribute('name') === name) tab.setAttribute('label', label);
    const entry = this.querySelector(`:scope > .tab-bar > .tab[data-tab="${CSS.escape(name)}"] .tab-label`);
    if (entry) entry.textContent = label;
  }

  _drawBar() {
    this.querySelector(':scope > .tab-bar')?.remove();
    const bar = document.createElement('div');
    bar.className = 'tab-bar';
    const closable = this.hasAttribute('closable');
    const entries = [
      ...this._staticTabs().map((t) => ({
        name: t.getAttribute('name'),
        label: t.getAttribute('label') || t.getAttribute('name'),
      })),
      ...this._dynamic,
    ];
    for (const { name, label } of entries) {
      const tab = document.createElement('div');
      tab.className = 'tab' + (name === this._active ? ' active' : '');
      tab.dataset.tab = name;
      const text = document.createElement('span');
      text.className = 'tab-label';
      text.textContent = label;
      tab.appendChild(text);
      if (closable) {
        const close = document.createElement('span');
        close.className = 'tab-close';
        close.textContent = '\u00d7';
        tab.appendChild(close);
      }
      bar.appendChild(tab);
    }
    if (this.hasAttribute('new-tab')) {
      const plus = document.createElement('div');
      plus.className = 'tab-new';
      plus.title = 'Open new tab';
      plus.textContent = '+';
      bar.appendChild(plus);
    }
    bar.addEventListener('click', (e) => {
      if (e.target.closest('.tab-new')) {
        this.dispatchEvent(new CustomEvent('tab-new', { bubbles: true }));
        return;
      }
      const tab = e.target.closest('.tab');
      if (!tab) return;
      if (e.target.closest('.tab-close')) {
        e.stopPropagation();
        this.dispatchEvent(new CustomEvent('tab-close', { bubbles: true, detail: { tab: tab.dataset.tab } }));
        return;
      }
      this.switchTo(tab.dataset.tab);
    });
    this.insertBefore(bar, this.firstChild);
  }
}

customElements.define('ymra-tab-view', YmraTabView);
customElements.define('ymra-tab', YmraTab);
