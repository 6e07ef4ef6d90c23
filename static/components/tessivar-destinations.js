// The overlay's Destinations widget: the automatic-sending selection on the menu layer, and a
// button that brings the client window forward.
import { authedFetch } from '/static/lib/auth-fetch.js';
import { makeMovable } from '/static/lib/overlay-movable.js';
import { showToast } from '/static/shared/components/ymra-toast.js';
import { announce, autoSendChangeText, destinationIdOf, fetchAutoSend, fetchDestinations, selectionFromItems } from '/static/lib/destinations-store.js';

const SOURCE = 'overlay-destinations';
const post = (path) => fetch(path, { method: 'POST' });

export class TessivarDestinations extends HTMLElement {
  connectedCallback() {
    this.classList.add('tessivar-destinations');
    this.destinations = [];
    this.selection = { destinationIDs: [], enabled: false };
    if (!this.button) {
      const open = document.createElement('button');
      open.type = 'button';
      open.className = 'tessivar-destinations__open-client';
      open.textContent = 'Open Tessivar';
      open.addEventListener('pointerdown', (e) => e.stopPropagation());
      open.addEventListener('click', () => {
        post('/api/v1/overlay/hide').catch((err) => console.warn('overlay/hide failed:', err));
        post('/api/v1/client/show').catch((err) => console.warn('client/show failed:', err));
      });
      this.button = document.createElement('ymra-split-button');
      this.button.setAttribute('label', 'Destinations');
      this.append(open, this.button);
      // The main part only opens the drop-down.
      this.button.addEventListener('click', (e) => {
        if (e.target.closest?.('.ymra-split-button-primary')) this.button.querySelector('.ymra-split-button-arrow')?.click();
      });
      this.button.addEventListener('item-change', () => this.store());
      makeMovable(this, 'destinations', { handleTitle: 'Drag Destinations widget' });
    }
    this._abort = new AbortController();
    const signal = this._abort.signal;
    const reload = (detail) => detail?.source !== SOURCE && this.load();
    window.addEventListener('tessivar:auto-send-changed', (e) => reload(e.detail), { signal });
    window.addEventListener('tessivar:destinations-changed', (e) => reload(e.detail), { signal });
    if (typeof BroadcastChannel === 'function') {
      this.bus = new BroadcastChannel('tessivar');
      this.bus.onmessage = (e) => {
        if (e.data?.type === 'auto-send-changed' || e.data?.type === 'destinations-changed') reload(e.data);
      };
    }
    this.load();
  }

  disconnectedCallback() {
    this._abort?.abort();
    this.bus?.close();
    this.bus = null;
  }

  async load() {
    [this.destinations, this.selection] = await Promise.all([fetchDestinations(), fetchAutoSend()]);
    this.render();
  }

  render() {
    if (!this.destinations.length) {
      this.button.setItems([{ id: 'no-destinations', label: 'No destinations configured', type: 'info' }]);
      return;
    }
    const chosen = new Set(this.selection.destinationIDs);
    this.button.setItems([
      ...this.destinations.map((d) => {
        const id = destinationIdOf(d);
        return { id, label: d.name || id, type: 'checkbox', checked: chosen.has(id) };
      }),
      { type: 'separator' },
      { id: 'auto-send-toggle', label: 'Auto Send on Submit', type: 'toggle', checked: this.selection.enabled },
    ]);
  }

  // The selection is the ticked destinations and the switch, stored as the client's Send buttons do.
  // It decides where every later capture goes, so the change is said in a toast; a refused change
  // puts the ticks back and tells no other window.
  async store() {
    const { destinationIDs, enabled } = selectionFromItems(this.button.getItems());
    let failure = null;
    try {
      const res = await authedFetch('/api/v1/auto-send', {
        method: 'PUT',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ destinationIDs, enabled }),
      });
      if (!res.ok) failure = `HTTP ${res.status} ${(await res.text().catch(() => '')).trim()}`.trim();
    } catch (err) {
      failure = err?.message ?? String(err);
    }
    if (failure) {
      console.error('Failed to update auto-send:', failure);
      showToast(`Automatic sending was not changed (${failure})`, 'error', 6000);
      this.load();
      return;
    }
    this.selection = { destinationIDs, enabled };
    const names = new Map(this.destinations.map((d) => [destinationIdOf(d), d.name || destinationIdOf(d)]));
    showToast(autoSendChangeText(this.selection, names), 'info', 6000);
    announce('auto-send-changed', { type: 'auto-send-changed', source: SOURCE, destinationIDs, enabled }, this.bus);
  }
}

if (!customElements.get('tessivar-destinations')) customElements.define('tessivar-destinations', TessivarDestinations);
