// The Destinations tab of the Settings view: cards with an enable switch, Edit and hold-to-delete,
// and the add/edit dialog whose form the destination type draws. Installed on the client element's
// prototype by tessivar-client.js; the Settings view mounts `createDestinationsSection()` and calls
// `loadDestinations()` each time it is built.
import { showToast } from '../shared/components/ymra-toast.js';
import '../shared/components/ymra-confirm-button.js';
import '../shared/components/ymra-checkbox.js';
import '../shared/components/ymra-info-box.js';
import '../shared/components/ymra-modal.js';
import '../shared/components/ymra-select.js';
import { ReactiveState } from '../shared/reactive-state.js';
import { announce, destinationIdOf, storeDestinations, storedDestinations } from '../lib/destinations-store.js';
import { authedFetch } from '../lib/auth-fetch.js';
import { answerText, el, explainHold } from './client-dom.js';

const DELETE_SETTLE_MS = 5000;
const CODING_AGENT_WARNING =
  'This destination sends screen-capture content to a coding agent. Anyone who can put text into a captured screenshot may include instructions for the agent. Configure your agent’s tool-approval settings to require confirmation for high-impact actions.';

const enc = encodeURIComponent;

function emptyState(icon, text) {
  return el('div', { class: 'empty-state empty-state--compact' }, el('div', { class: 'empty-state-icon', text: icon }), el('p', { text }));
}

// An information box whose text is set before it connects (the box takes its content as markup).
function infoBox(text, { warning = false, compact = false } = {}) {
  const box = el('ymra-info-box', { warning, compact });
  box.textContent = text;
  return box;
}

// "Name: value" lines as an object: a line counts when its first colon stands after its first
// character; the value keeps any later colons.
export function parseHeaderLines(text) {
  const headers = {};
  for (const line of String(text).split(/\r?\n/)) {
    const colon = line.indexOf(':');
    if (colon < 1) continue;
    const key = line.slice(0, colon).trim();
    if (key) headers[key] = line.slice(colon + 1).trim();
  }
  return headers;
}

// The configuration a type's form holds, keyed by each control's name.
export function collectConfig(area) {
  const config = {};
  const controls = area.querySelectorAll('input[name], textarea[name], select[name], ymra-select[name]');
  for (const el of controls) {
    if (el.tagName === 'INPUT' && el.closest('ymra-select')) continue;
    const name = el.name || el.getAttribute('name');
    if (!name) continue;
    if (el.type === 'radio') {
      if (el.checked) config[name] = el.value;
    } else if (el.type === 'checkbox') config[name] = el.checked;
    else config[name] = el.value;
  }
  if (typeof config.headers === 'string') config.headers = parseHeaderLines(config.headers);
  return config;
}

export const destinationActions = {
  createDestinationsSection() {
    const add = el('button', { type: 'button', class: 'secondary', id: 'add-destination-btn', 'aria-label': 'Add a new destination' }, '+ Add Destination');
    add.addEventListener('click', () => this.openDestinationModal(null));
    return el(
      'section',
      { class: 'settings-section destinations-section' },
      el('h3', { text: 'Destinations' }),
      el('p', {
        class: 'settings-description',
        text: 'Destinations define where your annotated screenshots are delivered when you submit a session. Each destination is powered by a plugin.',
      }),
      el('div', { id: 'destination-list', class: 'destination-list' }),
      add,
    );
  },

  async loadDestinations() {
    let list = null;
    try {
      const res = await fetch('/api/v1/destinations');
      if (res.ok) {
        const body = await res.json();
        if (Array.isArray(body)) list = body;
      }
    } catch {
      // the local copy below
    }
    this.destinationCache = list ?? storedDestinations() ?? [];
    // A card whose type is not loaded shows as orphaned, so the first load of plug-ins comes first.
    await this._pluginsReady;
    if (!this.pluginLoader.getPlugins().length) await this.pluginLoader.loadAll();
    this.renderDestinationList();
  },

  renderDestinationList() {
    const list = this.querySelector('#destination-list');
    // Until the first load there is nothing to show, not an empty list.
    if (!list || !this.destinationCache) return;
    const destinations = this.destinationCache;
    list.replaceChildren(...(destinations.length ? destinations.map((d) => this.createDestinationCard(d)) : [emptyState('📨', 'No destinations configured yet.')]));
  },

  createDestinationCard(dest) {
    const id = destinationIdOf(dest);
    const orphan = !this.pluginLoader.getDestinationType(dest.pluginID);
    const state = new ReactiveState({ enabled: orphan ? false : Boolean(dest.enabled) });
    const name = dest.name || 'Unnamed';

    const toggle = el(
      'ymra-checkbox',
      { class: 'destination-card-toggle', name: `destination-enabled-${id ?? 'unknown'}`, 'aria-label': `Enable destination ${name}`, disabled: orphan, checked: state.enabled },
      el('span', { class: 'destination-card-name', text: dest.name || 'Unnamed' }),
    );
    const pill = el('span');
    const paint = () => {
      pill.className = `destination-card-status destination-card-status-${state.enabled ? 'enabled' : 'disabled'}`;
      pill.textContent = state.enabled ? 'enabled' : 'disabled';
    };
    paint();
    state.on('enabled', paint);
    if (id && !orphan)
      toggle.addEventListener('change', async () => {
        const previous = state.enabled;
        const wanted = toggle.hasAttribute('checked');
        state.enabled = wanted;
        try {
          await this.setDestinationEnabled(id, wanted);
        } catch (err) {
          console.error('failed to toggle destination enabled:', err);
          showToast(`Could not ${wanted ? 'enable' : 'disable'} ${name}: ${err.message}`, 'error', 6000);
          state.enabled = previous;
          toggle.toggleAttribute('checked', previous);
        }
      });

    const edit = el('button', { type: 'button', class: 'secondary destination-card-btn', 'aria-label': `Edit destination ${dest.name}`, disabled: orphan, title: orphan ? 'Plugin is uninstalled' : null }, 'Edit');
    edit.addEventListener('click', () => this.openDestinationModal(dest));

    const del = el('ymra-confirm-button', {
      class: 'confirm-button-danger destination-card-btn-delete',
      label: '✕',
      'confirmed-text': 'Deleted!',
      'aria-label': `Delete destination ${dest.name}`,
    });
    explainHold(del, 'Hold ✕ for a second to delete this destination.', (text) => showToast(text, 'info', 3000));
    del.addEventListener('confirm', async () => {
      await this.deleteDestination(id);
      setTimeout(() => this.renderDestinationList(), DELETE_SETTLE_MS);
    });

    return el(
      'div',
      { class: 'destination-card', 'data-destination-id': id },
      el('div', { class: 'destination-card-header' }, toggle, el('div', { class: 'destination-card-actions' }, edit, del)),
      el('div', { class: 'destination-card-meta' }, el('span', { class: 'destination-card-plugin', text: this.pluginLoader.getDestinationType(dest.pluginID)?.name || dest.pluginID || 'No plugin', title: dest.pluginID || null }), el('span', { text: '·' }), pill),
      orphan ? infoBox('The plugin for this destination has been uninstalled.', { warning: true, compact: true }) : null,
    );
  },

  async setDestinationEnabled(id, enabled) {
    const dest = this.destinationCache?.find((d) => destinationIdOf(d) === id);
    if (!dest) return;
    const res = await authedFetch(`/api/v1/destinations/${enc(id)}`, {
      method: 'PUT',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ ...dest, enabled }),
    });
    if (!res.ok) throw new Error(`PUT /destinations/${id} -> ${res.status}`);
    dest.enabled = enabled;
    announce('auto-send-changed', { source: 'destination-toggle' }, this.bus);
  },

  generateDestinationID() {
    return `dest-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}`;
  },

  openDestinationModal(dest) {
    const isEdit = Boolean(dest);
    const types = this.pluginLoader.getDestinationTypes();
    const nameInput = el('input', { type: 'text', id: 'dest-name', placeholder: 'e.g. Claude (Work)' });
    nameInput.value = dest?.name ?? '';
    const select = el('ymra-select', { id: 'dest-plugin', name: 'plugin', disabled: true, placeholder: 'No plugins installed' });
    const area = el('div', { class: 'destination-plugin-config' }, emptyState('🔌', 'Install plugins to configure destinations.'));
    const cancel = el('button', { type: 'button', id: 'dest-cancel-btn' }, 'Cancel');
    const save = el('button', { type: 'button', class: 'secondary destination-save-btn', id: 'dest-save-btn' }, 'Save');
    const modal = el(
      'ymra-modal',
      { wide: true, title: isEdit ? 'Edit Destination' : 'Add Destination' },
      el('div', { class: 'form-group' }, el('label', { for: 'dest-name', text: 'Name' }), nameInput),
      el('div', { class: 'form-group' }, el('label', { text: 'Destination Type' }), select),
      area,
      el('div', { class: 'modal-footer-actions' }, cancel, save),
    );
    const close = () => modal.remove();
    modal.addEventListener('close', close);
    cancel.addEventListener('click', close);
    document.body.append(modal);

    const host = {
      setSaveable: (on) => {
        save.hidden = !on;
      },
      setCloseLabel: (text) => {
        cancel.textContent = text;
      },
    };
    const drawForm = (typeID, config) => {
      area.replaceChildren();
      save.hidden = false;
      cancel.textContent = 'Cancel';
      if (!typeID) {
        area.append(emptyState('🔌', 'Select a destination type to configure.'));
        return;
      }
      const Type = this.pluginLoader.getDestinationType(typeID);
      if (!Type) return;
      if (Type.targetsCodingAgent === true) area.append(infoBox(CODING_AGENT_WARNING, { warning: true }));
      try {
        this.pluginLoader.createDestination(typeID).renderConfigUI(area, config ?? {}, host);
      } catch (err) {
        console.error(`destination form of ${typeID} failed:`, err);
      }
    };
    if (types.length) {
      select.removeAttribute('disabled');
      select.disabled = false;
      select.setAttribute('placeholder', 'Select a destination type…');
      select.setOptions(types.map(([typeID, Type]) => ({ value: typeID, label: Type.name || typeID })));
      if (isEdit && dest.pluginID) select.value = dest.pluginID;
      select.addEventListener('change', () => drawForm(select.value, {}));
      drawForm(isEdit ? dest.pluginID : '', isEdit ? dest.pluginConfig : {});
    }

    save.addEventListener('click', async () => {
      const name = nameInput.value.trim();
      if (!name) {
        nameInput.focus();
        return;
      }
      const pluginID = select.value || '';
      const pluginConfig = collectConfig(area);
      const Type = pluginID ? this.pluginLoader.getDestinationType(pluginID) : null;
      if (Type) {
        const check = this.pluginLoader.createDestination(pluginID).validateConfig(pluginConfig);
        if (!check?.valid) {
          alert(check?.error || 'Invalid configuration');
          return;
        }
      }
      const record = {
        id: isEdit ? destinationIdOf(dest) : this.generateDestinationID(),
        name,
        pluginID,
        enabled: isEdit ? dest.enabled !== false : true,
        pluginConfig,
      };
      save.disabled = true;
      const saved = await this.saveDestination(record, isEdit);
      save.disabled = false;
      if (saved.ok) close();
      else showToast(`Saving the destination failed: ${saved.error}`, 'error', 6000);
    });
    return modal;
  },

  // Saves on the server first: a refusal keeps the dialog open and changes nothing. A new
  // destination takes the id the server gave it, so later edits, deletes and automatic sending
  // address the stored record. Only an unreachable server leaves the change in the local copy.
  async saveDestination(record, isEdit) {
    const id = destinationIdOf(record);
    let res = null;
    try {
      res = await authedFetch(isEdit ? `/api/v1/destinations/${enc(id)}` : '/api/v1/destinations', {
        method: isEdit ? 'PUT' : 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(record),
      });
    } catch (err) {
      console.warn('destination save: server unreachable, kept locally', err);
    }
    if (res && !res.ok) return { ok: false, error: await answerText(res) };
    let saved = record;
    if (res) {
      try {
        const body = await res.json();
        if (destinationIdOf(body)) saved = body;
      } catch {
        // an answer without a record: keep what was sent
      }
    }
    const cache = [...(this.destinationCache ?? [])];
    const at = cache.findIndex((d) => destinationIdOf(d) === id);
    if (isEdit && at >= 0) cache[at] = saved;
    else cache.push(saved);
    this.destinationCache = cache;
    storeDestinations(cache);
    this._broadcastDestinationsChanged();
    if (res) await this.loadDestinations();
    else this.renderDestinationList();
    return { ok: true, destination: saved };
  },

  async deleteDestination(id) {
    if (!id) {
      console.warn('deleteDestination called without an id');
      return;
    }
    try {
      const res = await fetch(`/api/v1/destinations/${enc(id)}`, { method: 'DELETE' });
      // A record the server does not know is gone already; any other refusal keeps it.
      if (!res.ok && res.status !== 404) {
        const error = await answerText(res);
        console.error(`deleteDestination: server returned ${res.status}`);
        showToast(`Deleting the destination failed: ${error}`, 'error', 6000);
        return;
      }
    } catch (err) {
      console.warn('deleteDestination: server unreachable, removed locally', err);
    }
    this.destinationCache = (this.destinationCache ?? []).filter((d) => destinationIdOf(d) !== id);
    storeDestinations(this.destinationCache);
    this._broadcastDestinationsChanged();
  },

  _broadcastDestinationsChanged() {
    announce('destinations-changed', { source: 'client-window' }, this.bus);
  },
};
