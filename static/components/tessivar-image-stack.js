// The overlay's image-history stack: a fanned stack of the newest captures; a click opens a grid
// of every stored screenshot, mounted a batch at a time, and choosing one swaps the background.
import { elements } from '/static/shared/elements.js';
import { makeMovable } from '/static/lib/overlay-movable.js';

const STACK_DEPTH = 5;
const BATCH = 12;

const thumbnail = (name) => `/api/v1/screenshots/${encodeURIComponent(name)}/thumbnail`;

export class TessivarImageStack extends HTMLElement {
  // Hiding the host (the menu closed) closes the grid too: it opens again only from a click on
  // the stack, never by itself with the next menu.
  static get observedAttributes() {
    return ['hidden'];
  }

  constructor() {
    super();
    this.names = [];
    this.open = false;
    this.rendered = 0;
    this._observer = null;
  }

  connectedCallback() {
    if (!this.stack) {
      this.classList.add('tessivar-image-stack');
      this.stack = elements.div.class('tessivar-image-stack__stack').onClick(() => this.toggle()).build();
      this.dropdown = elements.div.class('tessivar-image-stack__dropdown').hidden.build();
      this.append(this.stack, this.dropdown);
      makeMovable(this, 'image-stack', { handleTitle: 'Drag image stack' });
    }
    this._abort = new AbortController();
    const signal = this._abort.signal;
    document.addEventListener('mousedown', (e) => this.open && !this.contains(e.target) && this.close(), { capture: true, signal });
    // Escape closes the open grid and nothing else; the menu under it stays.
    window.addEventListener('keydown', (e) => {
      if (!this.open || e.key !== 'Escape') return;
      e.preventDefault();
      e.stopImmediatePropagation();
      this.close();
    }, { capture: true, signal });
    window.addEventListener('tessivar:screenshot-saved', () => this.load(), { signal });
    this.load();
  }

  disconnectedCallback() {
    this._abort?.abort();
    this._observer?.disconnect();
    this.close();
  }

  attributeChangedCallback(name) {
    if (name === 'hidden' && this.hidden) this.close();
  }

  async load() {
    try {
      const res = await fetch('/api/v1/screenshots/list');
      if (!res.ok) return;
      const list = await res.json();
      this.names = Array.isArray(list) ? list : [];
    } catch {
      return;
    }
    this.renderStack();
    if (this.open) this.renderDropdown();
  }

  renderStack() {
    const top = this.names.slice(0, STACK_DEPTH);
    this.stack.classList.toggle('is-empty', !top.length);
    if (!top.length) {
      this.stack.replaceChildren(elements.div.class('tessivar-image-stack__empty')('No history').build());
      return;
    }
    const n = top.length;
    const layers = [];
    for (let d = n - 1; d >= 0; d--) {
      const layer = elements.div
        .class('tessivar-image-stack__layer')
        .style(`transform: translate(${4 * d}px, ${4 * d}px) rotate(${(d - (n - 1) / 2) * 1.5}deg); z-index: ${n - 1 - d}`)(
          elements.img.src(thumbnail(top[d])).loading('lazy').decoding('async').alt('')(),
        );
      layers.push(layer.build());
    }
    this.stack.replaceChildren(...layers);
  }

  renderDropdown() {
    this._observer?.disconnect();
    this._observer = null;
    this.rendered = 0;
    if (!this.names.length) {
      this.dropdown.replaceChildren(elements.div.class('tessivar-image-stack__dropdown-empty')('No past screenshots yet.').build());
      return;
    }
    this.grid = elements.div.class('tessivar-image-stack__grid').style('--cols: 3; --rows: 2')().build();
    this.sentinel = elements.div.class('tessivar-image-stack__sentinel')().build();
    this.dropdown.replaceChildren(this.grid, this.sentinel);
    this._renderBatch();
    if (this.rendered >= this.names.length) {
      this.sentinel.remove();
      return;
    }
    this._observer = new IntersectionObserver(
      (entries) => {
        if (!entries.some((e) => e.isIntersecting)) return;
        this._renderBatch();
        if (this.rendered >= this.names.length) {
          this._observer.disconnect();
          this._observer = null;
          this.sentinel.remove();
          return;
        }
        // The observer reports changes only: a sentinel still in reach after this batch (a short
        // batch, or a scroll to the end before the next frame) would load no more. Observed
        // anew, it is reported once more as it then lies.
        this._observer.unobserve(this.sentinel);
        this._observer.observe(this.sentinel);
      },
      { root: this.dropdown, rootMargin: '200px' },
    );
    this._observer.observe(this.sentinel);
  }

  _renderBatch() {
    const next = this.names.slice(this.rendered, this.rendered + BATCH);
    this.rendered += next.length;
    for (const name of next) {
      const img = elements.img.src(thumbnail(name)).loading('lazy').decoding('async').alt('')().build();
      const cell = elements.button
        .type('button')
        .class('tessivar-image-stack__cell is-loading')
        .title(name)
        .onClick(() => this.choose(name))(elements.div.class('tessivar-image-stack__cell-spinner')(), img)
        .build();
      const loaded = () => cell.classList.remove('is-loading');
      if (img.complete && img.naturalWidth) loaded();
      img.addEventListener('load', loaded);
      img.addEventListener('error', loaded);
      this.grid.append(cell);
    }
  }

  // Only a grid the user opened and still sees can swap the capture.
  choose(name) {
    if (!this.open || this.hidden || !this.isConnected) return;
    const detail = { filename: name, screenshotURL: `/api/v1/screenshots/${encodeURIComponent(name)}` };
    window.dispatchEvent(new CustomEvent('tessivar:bg-swap', { detail }));
    this.close();
  }

  toggle() {
    if (this.open) this.close();
    else this.show();
  }

  show() {
    this.open = true;
    this.renderDropdown();
    this.dropdown.hidden = false;
    this.classList.add('is-open');
  }

  close() {
    this.open = false;
    if (!this.dropdown) return;
    this.dropdown.hidden = true;
    this.classList.remove('is-open');
    this._observer?.disconnect();
    this._observer = null;
  }
}

if (!customElements.get('tessivar-image-stack')) customElements.define('tessivar-image-stack', TessivarImageStack);
