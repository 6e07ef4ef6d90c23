// What a session card does besides showing itself: its Send button (send now, and the automatic-
// sending selection in its drop-down), hold-to-delete, and the detail view with Download and Edit.
// Installed on the client element's prototype by tessivar-client.js.
import { showToast } from '../shared/components/ymra-toast.js';
import '../shared/components/ymra-confirm-button.js';
import { announce, autoSendChangeText, destinationIdOf, fetchAutoSend, fetchDestinations, selectionFromItems, storedDestinations } from '../lib/destinations-store.js';
import { authedFetch } from '../lib/auth-fetch.js';
import { answerText, deliveryFailures, el, explainHold } from './client-dom.js';

const SENT_FLASH_MS = 1200;
const MARK_RECHECK_MS = 5000;
const DELETE_SETTLE_MS = 5000;
const SENT_CLASS = 'ymra-split-button-confirmed';

const enc = encodeURIComponent;
const isSendable = (d) => d?.enabled !== false;

// Heads the ticks of every card's Send menu: they are not this session's own choice.
export const AUTO_SEND_HEADING = 'Automatic sending for every new capture:';

// The items of a card's Send button for a destination list and an automatic-sending selection.
export function sendButtonItems(destinations, selection) {
  if (!destinations.length) return { items: [{ id: 'no-destinations', label: 'No destinations configured', type: 'info' }], footer: null };
  const sendable = destinations.filter(isSendable);
  if (!sendable.length) return { items: [{ id: 'no-destinations', label: 'All destinations are disabled', type: 'info' }], footer: null };
  const chosen = new Set(selection.destinationIDs);
  return {
    items: [
      { id: 'auto-send-heading', label: AUTO_SEND_HEADING, type: 'info' },
      ...sendable.map((d) => ({ id: destinationIdOf(d), label: d.name, type: 'checkbox', checked: chosen.has(destinationIdOf(d)) })),
      { type: 'separator' },
      { id: 'auto-send-toggle', label: 'Auto Send on Submit', type: 'toggle', checked: selection.enabled },
    ],
    footer: { label: 'Send Selected', id: 'send-selected' },
  };
}

// What a Send with nothing ticked tells the user to do.
export function nothingToSendText(items) {
  const info = items.find((i) => i.id === 'no-destinations');
  if (info?.label === 'All destinations are disabled') return 'All destinations are disabled. Enable one in Settings → Destinations, then tick it in this Send menu (▾).';
  if (info) return 'No destinations yet. Add one in Settings → Destinations, then tick it in this Send menu (▾).';
  return 'No destination ticked. Open this Send menu (▾) and tick where the session should go.';
}

export const sessionActions = {
  // The destination list for the Send buttons: the page's own when it holds one, else the server's.
  async _sendMenuData() {
    const destinations = this.destinationCache?.length ? this.destinationCache : await fetchDestinations();
    return { destinations, selection: await fetchAutoSend() };
  },

  async loadDestinationsForSendButton(button, _sessionID, data) {
    const { destinations, selection } = data ?? (await this._sendMenuData());
    const { items, footer } = sendButtonItems(destinations, selection);
    button.setItems(items);
    if (footer) button.setFooterAction(footer);
  },

  // Every shown Send button follows a change of the automatic selection, from whichever window.
  async _reloadSendItems() {
    const buttons = [...this.querySelectorAll('.session-card .session-send-btn')];
    if (!buttons.length) return;
    const data = await this._sendMenuData();
    for (const b of buttons) this.loadDestinationsForSendButton(b, b.closest('.session-card')?.dataset.sessionId, data);
  },

  // Wires a freshly built card: opening the detail, the Send button and hold-to-delete.
  _wireSessionCard(card, send, doc) {
    card.addEventListener('click', () => this.viewSession(doc.id, doc));
    send.addEventListener('click', (e) => e.stopPropagation());
    for (const name of ['primary-click', 'footer-click'])
      send.addEventListener(name, (e) => {
        e.stopPropagation();
        this.sendToCheckedDestinations(send, doc.id);
      });
    send.addEventListener('item-change', (e) => {
      e.stopPropagation();
      this.handleSendItemChange(e.detail, send);
    });

    const del = document.createElement('ymra-confirm-button');
    del.className = 'confirm-button-danger session-card-btn-delete';
    del.setAttribute('label', '✕');
    del.setAttribute('confirmed-text', 'Deleted!');
    del.setAttribute('aria-label', `Delete session ${doc.id}`);
    for (const name of ['click', 'pointerdown', 'mousedown']) del.addEventListener(name, (e) => e.stopPropagation());
    explainHold(del, 'Hold ✕ for a second to delete this session.', (text) => showToast(text, 'info', 3000));
    del.addEventListener('confirm', async (e) => {
      e.stopPropagation();
      const failed = await this.deleteSession(doc.id);
      if (failed) {
        // The card said "Deleted!" as the hold ended: say why not, and show it as it is.
        showToast(`Deleting the session failed: ${failed}`, 'error', 6000);
        if (card.isConnected) this._refreshSessionList({ keepPlace: true });
        return;
      }
      // The card shows "Deleted!" until the list is loaded again, where the user is in it, unless
      // the user has moved on.
      setTimeout(() => {
        if (card.isConnected) this._refreshSessionList({ keepPlace: true });
      }, DELETE_SETTLE_MS);
    });
    send.after(del);
  },

  async handleSendItemChange(_detail, button) {
    const { destinationIDs, enabled } = selectionFromItems(button.getItems());
    try {
      const res = await authedFetch('/api/v1/auto-send', {
        method: 'PUT',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ destinationIDs, enabled }),
      });
      if (!res.ok) {
        // Refused: the ticks go back to what the server holds, and no window is told of a change.
        const text = (await res.text().catch(() => '')).trim();
        console.error('Failed to update auto-send config:', `HTTP ${res.status} ${text}`);
        showToast(`Automatic sending was not changed (HTTP ${res.status}) ${text}`.trim(), 'error', 6000);
        this._reloadSendItems();
        return;
      }
    } catch (err) {
      console.error('Failed to update auto-send config:', err);
      return;
    }
    announce('auto-send-changed', { type: 'auto-send-changed', source: 'send-button', destinationIDs, enabled }, this.bus);
    this._toastAutoSend({ destinationIDs, enabled });
  },

  // A tick in any Send menu (or in the overlay's widget) changes where every later capture goes:
  // say so, naming the destinations.
  async _toastAutoSend(selection) {
    const data = selection ? { selection, destinations: this.destinationCache ?? [] } : await this._sendMenuData();
    let destinations = data.destinations;
    if (!destinations.length) destinations = await fetchDestinations();
    const names = new Map(destinations.map((d) => [destinationIdOf(d), d.name || destinationIdOf(d)]));
    showToast(autoSendChangeText(data.selection, names), 'info', 6000);
  },

  async sendToCheckedDestinations(button, sessionID) {
    const items = button.getItems();
    const checked = items.filter((i) => i.checked && i.type === 'checkbox' && i.id !== 'no-destinations');
    if (!checked.length) {
      showToast(nothingToSendText(items), 'info', 6000);
      return;
    }
    if (!this.destinationCache) {
      try {
        const res = await fetch('/api/v1/destinations');
        if (res.ok) {
          const list = await res.json();
          if (Array.isArray(list)) this.destinationCache = list;
        }
      } catch {
        // the local copy below
      }
    }
    const destinations = this.destinationCache?.length ? this.destinationCache : (storedDestinations() ?? []);
    if (!this.pluginLoader.getDestinationTypes().length) await this.pluginLoader.loadAll();

    let session;
    try {
      const res = await fetch(`/api/v1/sessions/${enc(sessionID)}/meta`);
      if (!res.ok) {
        console.error(`Failed to fetch session meta for ${sessionID}: ${res.status}`);
        showToast(`Send failed: session ${sessionID} could not be read (HTTP ${res.status})`, 'error', 6000);
        return;
      }
      session = await res.json();
    } catch (err) {
      console.error(`Failed to fetch session meta for ${sessionID}:`, err);
      showToast(`Send failed: ${err.message}`, 'error', 6000);
      return;
    }

    const failed = [];
    let delivered = 0;
    for (const item of checked) {
      const id = item.id;
      const name = item.label || id;
      const dest = destinations.find((d) => destinationIdOf(d) === id);
      if (!dest?.pluginID) {
        console.warn(`Destination ${id} has no pluginID — skipping`);
        failed.push(`${name}: no destination type`);
        continue;
      }
      const instance = this.pluginLoader.createDestination(dest.pluginID);
      if (!instance) {
        console.warn(`Destination type ${dest.pluginID} not found — skipping`);
        failed.push(`${name}: its plugin is not installed`);
        continue;
      }
      try {
        const result = await instance.onSend(session, dest.pluginConfig ?? {}, { log: console, destinationID: id });
        if (result?.success === false) {
          console.error(`Delivery failed for ${id}: ${result.error}`);
          failed.push(`${name}: ${result.error ?? 'failed'}`);
        } else delivered++;
      } catch (err) {
        console.error(`Failed to send to destination ${id}:`, err);
        failed.push(`${name}: ${err?.message ?? err}`);
      }
    }

    this._refreshDeliveryMark(sessionID);
    // "Sent!" only when every ticked destination took the session; otherwise say which did not.
    if (failed.length) {
      const head = delivered ? `Sent to ${delivered} of ${checked.length} destinations. Failed: ` : 'Send failed: ';
      showToast(head + failed.join('; '), 'error', 8000);
      return;
    }
    const before = button.getAttribute('label');
    button.setAttribute('label', 'Sent!');
    button.classList.add(SENT_CLASS);
    setTimeout(() => {
      button.classList.remove(SENT_CLASS);
      if (button.getAttribute('label') === 'Sent!') button.setAttribute('label', before ?? 'Send');
    }, SENT_FLASH_MS);
  },

  // The card's "Not sent" mark as the server now keeps it (a send that reached a destination has
  // taken that destination's failure away). E-mail and upload sends finish after their answer, so
  // the mark is read again a little later too.
  async _refreshDeliveryMark(sessionID) {
    const update = async () => {
      const card = this.querySelector(`.session-card[data-session-id="${CSS.escape(sessionID)}"]`);
      if (!card) return;
      let doc;
      try {
        const res = await fetch(`/api/v1/sessions/${enc(sessionID)}/meta`);
        if (!res.ok) return;
        doc = await res.json();
      } catch {
        return;
      }
      card.querySelector('.session-card-delivery-failed')?.remove();
      const failures = deliveryFailures(doc);
      if (failures.length) card.querySelector('.session-card-stats')?.append(this._deliveryMark(failures));
    };
    await update();
    setTimeout(update, MARK_RECHECK_MS);
  },

  // Nothing once the session is gone (a session already gone counts); the reason otherwise.
  async deleteSession(sessionID) {
    if (!sessionID) {
      console.warn('deleteSession called without a sessionId');
      return 'no session named';
    }
    try {
      const res = await fetch(`/api/v1/sessions/${enc(sessionID)}`, { method: 'DELETE' });
      if (res.ok || res.status === 404) return null;
      console.error(`deleteSession: server returned ${res.status}`);
      return await answerText(res);
    } catch (err) {
      console.error('deleteSession: request failed', err);
      return err.message;
    }
  },

  viewSession(sessionID, doc) {
    this.currentSession = sessionID;
    const created = Date.parse(doc?.created_at);
    const date = Number.isNaN(created) ? sessionID : new Date(created).toLocaleString();
    const files = `/api/v1/sessions/${enc(sessionID)}/files/`;

    const back = el('button', { type: 'button', class: 'session-detail-back', id: 'back-to-sessions', 'aria-label': 'Back to sessions list' }, '← Back to Sessions');
    back.addEventListener('click', () => this.renderSessions());
    const download = el(
      'button',
      { type: 'button', class: 'secondary session-detail-download', id: 'download-session', 'aria-label': 'Download the marked-up screenshot to disk' },
      'Download',
    );
    download.addEventListener('click', () => this.downloadSession(sessionID));
    const edit = el('button', { type: 'button', class: 'session-detail-edit', id: 'edit-session', 'aria-label': 'Edit this session in the overlay' }, 'Edit');
    edit.addEventListener('click', () => this.editSession(sessionID));

    const view = el(
      'div',
      { class: 'session-detail' },
      back,
      el('h2', { text: sessionID }),
      el('div', { class: 'session-detail-meta-row' }, el('span', { class: 'session-detail-date', text: date }), el('div', { class: 'session-detail-actions' }, download, edit)),
      el('img', { class: 'session-detail-screenshot', src: files + 'screenshot.png', alt: 'Full screenshot' }),
    );

    const list = (key) => (Array.isArray(doc?.[key]) ? doc[key] : []);
    const round = (v) => Math.round(Number(v) || 0);
    const comments = list('comments');
    if (comments.length) {
      const box = el('div', { class: 'session-comments' });
      for (const c of comments) {
        const card = el(
          'div',
          { class: 'comment-card' },
          el('p', { class: 'comment-card-text', text: c?.text ?? '' }),
          el('p', {
            class: 'comment-card-meta',
            text: `Side: ${c?.side} · Area: ${round(c?.focus_width)}×${round(c?.focus_height)} at (${round(c?.focus_x)}, ${round(c?.focus_y)})`,
          }),
        );
        if (c?.focus_image) card.append(el('img', { class: 'comment-card-focus', src: files + c.focus_image.split('/').map(enc).join('/'), alt: 'Focus area', loading: 'lazy' }));
        box.append(card);
      }
      view.append(el('h3', { text: 'Comments' }), box);
    }
    for (const [key, heading] of [
      ['bubbles', 'Bubbles'],
      ['texts', 'Text Annotations'],
    ]) {
      const entries = list(key);
      if (!entries.length) continue;
      view.append(el('h3', { text: heading }), el('div', { class: 'session-comments' }, ...entries.map((b) => el('div', { class: 'comment-card' }, el('p', { class: 'comment-card-text', text: b?.text ?? '' })))));
    }
    this.content.replaceChildren(view);
  },

  async editSession(sessionID) {
    try {
      const res = await fetch('/api/v1/overlay/edit', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ sessionID }),
      });
      if (!res.ok) console.error(`edit-session: server returned ${res.status}`);
    } catch (err) {
      console.error('edit-session: request failed', err);
    }
  },

  // The server opens the save dialog and writes the file; 204 is a cancelled dialog.
  async downloadSession(sessionID) {
    try {
      const res = await fetch(`/api/v1/sessions/${enc(sessionID)}/download`, { method: 'POST' });
      if (res.status === 204) return;
      if (!res.ok) {
        const text = await res.text().catch(() => '');
        showToast(`Download failed (HTTP ${res.status}) ${text}`, 'error', 6000);
        return;
      }
      const body = await res.json();
      showToast(`Saved to ${body?.path}`, 'success', 4000);
    } catch (err) {
      console.error('download-session: failed', err);
      showToast(`Download failed: ${err.message}`, 'error', 6000);
    }
  },
};
