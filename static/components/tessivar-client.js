// The client application: the sidebar and its views, the session event stream, and the processing
// road each new session takes through the web plug-ins before the server dispatches it.
import { deliveryFailures, el, externalLink, inShell, pluginLoader, appState } from './client-dom.js';
import { withSettings, hotkeyLabel, storedHotkey } from './client-settings.js';
import { withPlugins } from './client-plugins.js';
import { withAbout } from './client-about.js';
import { prewarmAuth } from '../lib/auth-fetch.js';
import { showToast } from '../shared/components/ymra-toast.js';
import '../shared/components/ymra-split-button.js';
import './tessivar-eye-3d.js';
import { connectCursor } from './tessivar-eye.js';
import { sessionActions } from './client-session-actions.js';
import { destinationActions } from './client-destinations.js';

export const SESSION_PAGE_SIZE = 20;
const EVENT_DEBOUNCE_MS = 250;
const STREAM_RETRY_MS = 2000;
const SEARCH_DEBOUNCE_MS = 200;
const PROCESSING_GRACE_MS = 45_000;
const SCROLL_THRESHOLD_PX = 300;
// Sessions created this recently without a dispatch are picked up when the page starts: their
// created event may have been sent before the page listened.
const PICKUP_WINDOW_MS = 10 * 60_000;
const LAST_VIEW_KEY = 'tessivar:lastView';
const BANNER_DISMISSED_KEY = 'tvr-dev-banner-dismissed';
const PRODUCT_SITE = 'https://tessivar.org';

export { pluginLoader, appState };

// --- console mirror --------------------------------------------------------------------------------

function describe(arg) {
  if (arg instanceof Error) return `${arg.name}: ${arg.message}\n${arg.stack}`;
  if (typeof arg === 'string') return arg;
  try {
    const json = JSON.stringify(arg);
    return json === undefined ? String(arg) : json;
  } catch {
    return String(arg);
  }
}

function installConsoleMirror() {
  if (window.__consoleMirrorInstalled) return;
  window.__consoleMirrorInstalled = true;
  for (const level of ['error', 'warn', 'info']) {
    const original = console[level].bind(console);
    console[level] = (...args) => {
      let message;
      try {
        message = args.map(describe).join(' ');
      } catch {
        message = '<console mirror: unable to stringify args>';
      }
      fetch('/api/v1/debug/log', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ level, source: 'tessivar-client', message }),
      }).catch(() => {});
      original(...args);
    };
  }
  console.info(`[boot] tessivar-client loaded — inShell=${inShell()} ua=${navigator.userAgent}`);
}

installConsoleMirror();

// --- small DOM helpers -----------------------------------------------------------------------------

const escapeText = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;

function aboutIcon() {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  for (const [k, v] of Object.entries({ viewBox: '0 0 24 24', width: '1em', height: '1em', fill: 'none', stroke: 'currentColor', 'stroke-width': '2', 'stroke-linecap': 'round', 'stroke-linejoin': 'round' }))
    svg.setAttribute(k, v);
  const circle = document.createElementNS(ns, 'circle');
  circle.setAttribute('cx', '12');
  circle.setAttribute('cy', '12');
  circle.setAttribute('r', '10');
  const stem = document.createElementNS(ns, 'line');
  Object.entries({ x1: '12', y1: '16', x2: '12', y2: '12' }).forEach(([k, v]) => stem.setAttribute(k, v));
  const dot = document.createElementNS(ns, 'line');
  Object.entries({ x1: '12', y1: '8', x2: '12.01', y2: '8' }).forEach(([k, v]) => dot.setAttribute(k, v));
  svg.append(circle, stem, dot);
  return svg;
}

// "Name: reason" for one failed send; the reason loses the log's "<type> destination <id>: " lead,
// since the name already says which.
export function failureLine(f, names) {
  const reason = String(f.error ?? '').replace(/^(\w+ )?destination \S+:\s*/, '');
  return `${names.get(f.destination) || f.name || f.destination}: ${reason}`;
}

export function isProcessing(doc, now = Date.now()) {
  if (doc.dispatched_at) return false;
  const created = Date.parse(doc.created_at);
  if (Number.isNaN(created)) return false;
  return now - created < PROCESSING_GRACE_MS;
}

export class TessivarClient extends withAbout(withPlugins(withSettings(HTMLElement))) {
  constructor() {
    super();
    this.currentView = 'sessions';
    this.currentSession = null;
    this.pluginLoader = pluginLoader;
    // The destination list as the Destinations tab last loaded it (null until then).
    this.destinationCache = null;
    this.pendingRestoreView = null;
    this.pendingSettingsTab = null;
    this.refreshTimer = null;
    this.sessionEventSource = null;
    this.observerModeLogged = false;
    this.bus = typeof BroadcastChannel === 'function' ? new BroadcastChannel('tessivar') : null;
    this.sessionSearchQuery = '';
    this.loadedCount = 0;
    this.hasMore = true;
    this.loadingMore = false;
    this.searchTimer = null;
    // Bumped by every refresh: a page answer of an older list is dropped, not appended.
    this.listGeneration = 0;
    // Sessions whose processing road has started in this page, so none runs twice.
    this._roads = new Set();
  }

  connectedCallback() {
    if (this._started) return;
    this._started = true;
    this.currentView = 'sessions';
    this.currentSession = null;

    // Roads wait for the first load, so a session announced while the page starts still meets its plug-ins.
    this._pluginsReady = pluginLoader
      .loadAll()
      .then(() => {
        this._renderPluginTabs();
        this._applyEyeTheme();
        return this._pickUpUndispatched();
      })
      .catch((err) => console.error('[client] plugin load failed:', err));
    pluginLoader.on('plugin-loaded', () => this._renderPluginTabs());
    pluginLoader.on('eye-master-changed', () => this._applyEyeTheme());
    // Installing or removing a plug-in changes which destination cards are orphaned.
    for (const event of ['plugin-loaded', 'plugin-unloaded']) pluginLoader.on(event, () => this.renderDestinationList());
    document.addEventListener('tessivar:eye-master-config-changed', () => {
      if (this._eyeFrame) return;
      this._eyeFrame = requestAnimationFrame(() => {
        this._eyeFrame = null;
        this._applyEyeTheme();
      });
    });
    pluginLoader.on('plugin-unloaded', (e) => {
      this._renderPluginTabs();
      if (this.currentView === `plugin-${e?.directoryID ?? e?.pluginID}`) this.navigate('settings');
    });

    prewarmAuth('ui-page').catch((err) => console.warn('[auth] page-token prewarm failed:', err));

    window.addEventListener('tessivar:auto-send-changed', () => this._reloadSendItems());
    this.bus?.addEventListener('message', (e) => {
      if (e.data?.type === 'auto-send-changed') this._reloadSendItems();
    });

    this._ensureSessionEventStream();
    this._buildLayout();
    // The banners and the version line read one answer.
    const info = this._serverInfo();
    this._renderDevBanners(info);
    this._fillVersion(info);
    this._refreshUpdateInfo(false);
    this._restoreLastView();
  }

  // --- layout and navigation -------------------------------------------------------------------------

  _buildLayout() {
    const navItem = (view, icon, label) =>
      el(
        'button',
        { class: 'client-nav-item', 'data-view': view, role: 'tab', 'aria-selected': 'false', tabindex: '0', type: 'button' },
        el('span', { class: 'client-nav-icon', 'aria-hidden': 'true' }, icon),
        label,
      );
    this.nav = el(
      'nav',
      { class: 'client-nav', role: 'tablist', 'aria-label': 'Main navigation' },
      navItem('sessions', '📋', ' Sessions'),
      navItem('settings', '⚙', ' Settings'),
      navItem('about', aboutIcon(), ' About'),
    );
    this.versionSpan = el('span', { class: 'client-version-string' }, 'v…');
    const aside = el(
      'aside',
      { class: 'client-sidebar' },
      el('div', { class: 'client-logo' }, (this.eye = el('tessivar-eye-3d', { class: 'client-logo-icon', 'aria-label': 'Tessivar logo' })), 'Tessivar'),
      this.nav,
      el('div', { class: 'client-version' }, this.versionSpan, '  ·  ', this._externalLink(PRODUCT_SITE, 'tessivar.org')),
    );
    this.content = el('main', { class: 'client-content', role: 'tabpanel' });
    this.replaceChildren(aside, this.content);
    this._disconnectEye = connectCursor(this.eye);

    this.nav.addEventListener('click', (e) => {
      const item = e.target.closest('.client-nav-item');
      if (item) this.navigate(item.dataset.view);
    });
    this.nav.addEventListener('keydown', (e) => {
      const item = e.target.closest('.client-nav-item');
      if (!item || (e.key !== 'Enter' && e.key !== ' ')) return;
      e.preventDefault();
      this.navigate(item.dataset.view);
    });
  }

  _externalLink(url, text) {
    return externalLink(url, text);
  }

  navigate(view) {
    if (this.currentView === 'settings') this.leaveSettings();
    this.currentView = view;
    try {
      localStorage.setItem(LAST_VIEW_KEY, view);
    } catch {
      // storage unavailable
    }
    for (const item of this.nav.querySelectorAll('.client-nav-item'))
      item.setAttribute('aria-selected', String(item.dataset.view === view));
    if (view === 'sessions') this.renderSessions();
    else if (view === 'settings') this.renderSettings();
    else if (view === 'about') this.renderAbout();
    else if (typeof view === 'string' && view.startsWith('plugin-')) this.renderPluginTab(view.slice('plugin-'.length));
  }

  // The eye master's theme on the sidebar eye; without a master the eye keeps its defaults.
  async _applyEyeTheme() {
    const eye = this.eye;
    if (!eye || typeof eye.setTexture !== 'function') return;
    const theme = await pluginLoader.getEyeTexture();
    if (theme) {
      if (theme.texture) eye.setTexture(theme.texture).catch(() => {});
      if (theme.eyeColor) eye.setEyeColor(theme.eyeColor);
      if (theme.specularColor) eye.setSpecularColor(theme.specularColor);
    }
    const blink = await pluginLoader.getEyeBlinkConfig();
    if (blink) eye.setBlinkConfig(blink);
  }

  _restoreLastView() {
    let view = 'sessions';
    try {
      const stored = localStorage.getItem(LAST_VIEW_KEY);
      if (typeof stored === 'string' && stored) view = stored;
    } catch {
      // storage unavailable
    }
    if (new URLSearchParams(location.search).get('page') === 'destinations') {
      view = 'settings';
      this.pendingSettingsTab = 'destinations';
    }
    if (view.startsWith('plugin-')) {
      this.pendingRestoreView = view;
      this.navigate('sessions');
    } else {
      this.navigate(view);
    }
  }

  _renderPluginTabs() {
    if (!this.nav) return;
    this.nav.querySelectorAll('.client-nav-plugin-header, .client-nav-item--plugin').forEach((n) => n.remove());
    const withPages = pluginLoader.getPlugins().filter((p) => typeof p.renderConfigUI === 'function');
    if (!withPages.length) return;
    this.nav.append(el('span', { class: 'client-nav-plugin-header' }, 'Plugins'));
    const views = [];
    for (const p of withPages) {
      const cls = p.constructor;
      const id = cls._directoryID || cls.pluginID || cls.name;
      const view = `plugin-${id}`;
      views.push(view);
      this.nav.append(
        el(
          'button',
          { class: 'client-nav-item client-nav-item--plugin', 'data-view': view, role: 'tab', 'aria-selected': String(this.currentView === view), tabindex: '0', type: 'button' },
          el('span', { class: 'client-nav-icon', 'aria-hidden': 'true' }, cls.icon || '🔌'),
          ' ' + (cls.name || id),
        ),
      );
    }
    if (this.pendingRestoreView && views.includes(this.pendingRestoreView)) {
      const pending = this.pendingRestoreView;
      this.pendingRestoreView = null;
      if (this.currentView === 'sessions') this.navigate(pending);
    }
  }

  // --- banners and version ---------------------------------------------------------------------------

  async _serverInfo() {
    try {
      const res = await fetch('/api/v1/server/info');
      return res.ok ? await res.json() : null;
    } catch {
      return null;
    }
  }

  async _renderDevBanners(serverInfo) {
    const info = await serverInfo;
    if (!info) return;
    const strip = el('div', { class: 'tvr-dev-banners' });
    let dismissed = false;
    try {
      dismissed = sessionStorage.getItem(BANNER_DISMISSED_KEY) === '1';
    } catch {
      // storage unavailable
    }
    if (info.developmentMode === true && !dismissed) {
      const banner = el(
        'div',
        { class: 'tvr-dev-banner tvr-dev-banner--yellow' },
        el('span', {}, '⚠ Development mode active — DevTools and dev-only affordances are enabled.'),
      );
      banner.append(
        el('button', {
          type: 'button',
          class: 'tvr-dev-banner__close',
          'aria-label': 'Dismiss',
          text: '×',
          onclick: () => {
            try {
              sessionStorage.setItem(BANNER_DISMISSED_KEY, '1');
            } catch {
              // storage unavailable
            }
            banner.remove();
            if (!strip.children.length) strip.remove();
          },
        }),
      );
      strip.append(banner);
    }
    if (info.allowUnsignedPlugins === true)
      strip.append(
        el(
          'div',
          { class: 'tvr-dev-banner tvr-dev-banner--red' },
          el('span', {}, '⚠ UNSIGNED PLUGINS PERMITTED — for plugin authoring only. Run without --unsafe-allow-unsigned-plugins for normal use.'),
        ),
      );
    if (strip.children.length && this.parentNode) this.parentNode.insertBefore(strip, this);
  }

  async _fillVersion(serverInfo) {
    const info = await serverInfo;
    if (info && typeof info.version === 'string' && info.version.trim()) this.versionSpan.textContent = 'v' + info.version.trim();
  }

  // --- session events and the processing road --------------------------------------------------------

  _ensureSessionEventStream() {
    if (this.sessionEventSource) return;
    if (!inShell() && !this.observerModeLogged) {
      this.observerModeLogged = true;
      console.info('[client] observer mode: not inside the shell, so no plug-in barrier and no dispatch from this page');
    }
    try {
      const source = new EventSource('/api/v1/sessions/events');
      this.sessionEventSource = source;
      source.addEventListener('message', (e) => this._onSessionEvent(e.data));
      source.addEventListener('error', () => {
        source.close();
        if (this.sessionEventSource === source) this.sessionEventSource = null;
        setTimeout(() => this._ensureSessionEventStream(), STREAM_RETRY_MS);
      });
    } catch (err) {
      this.sessionEventSource = null;
      console.warn('sessions SSE: failed to open, retrying', err);
      setTimeout(() => this._ensureSessionEventStream(), STREAM_RETRY_MS);
    }
  }

  _onSessionEvent(data) {
    clearTimeout(this.refreshTimer);
    this.refreshTimer = setTimeout(() => this._refreshAfterEvent(), EVENT_DEBOUNCE_MS);
    let payload = null;
    try {
      payload = JSON.parse(data);
    } catch {
      // no payload: the refresh above is all
    }
    if (payload?.kind === 'delivery-failed' && payload.sessionID) {
      this._announceDeliveryFailure(payload.sessionID);
    } else if (payload?.kind === 'dispatched' && payload.sessionID) {
      this._markSessionDispatched(payload.sessionID);
      if (inShell())
        pluginLoader.notifySessionCompleted(payload.sessionID).catch((err) => console.error('completion phase failed:', err));
    } else if (payload?.kind === 'created' && payload.sessionID && inShell()) {
      this._runProcessingRoad(payload.sessionID);
    }
  }

  // The refresh builds the cards anew: one that came while a card's button is held (hold ✕ to
  // delete), or says how its hold ended, would drop the hold or the answer with the card. It
  // waits for them.
  _refreshAfterEvent() {
    if (this.currentView !== 'sessions') return;
    if (this.sessionList?.querySelector('.ymra-confirm-btn.pressing, .ymra-confirm-btn.confirmed')) {
      this.refreshTimer = setTimeout(() => this._refreshAfterEvent(), EVENT_DEBOUNCE_MS);
      return;
    }
    this._refreshSessionList({ keepPlace: true });
  }

  async _runProcessingRoad(id) {
    if (this._roads.has(id)) return;
    this._roads.add(id);
    console.info(`[client] dispatch path enter for ${id}`);
    let didEnrichingWork = true;
    await this._pluginsReady;
    try {
      const result = await pluginLoader.notifySessionSubmitted(id);
      if (typeof result?.didEnrichingWork === 'boolean') didEnrichingWork = result.didEnrichingWork;
    } catch (err) {
      console.error('plugin barrier failed:', err);
    }
    try {
      await fetch(`/api/v1/sessions/${encodeURIComponent(id)}/dispatch`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ skip_wait_for_enrichment: !didEnrichingWork }),
      });
    } catch (err) {
      console.error('dispatch failed:', err);
    }
  }

  // Sessions created shortly before the page started listening and not dispatched yet get their
  // road now; the server drops a repeated dispatch, so a road the created event also started is harmless.
  async _pickUpUndispatched() {
    if (!inShell()) return;
    let docs;
    try {
      const res = await fetch(`/api/v1/sessions/list?limit=${SESSION_PAGE_SIZE}&offset=0`);
      if (!res.ok) return;
      docs = await res.json();
    } catch (err) {
      console.warn('[client] pick-up of undispatched sessions failed:', err);
      return;
    }
    if (!Array.isArray(docs)) return;
    const now = Date.now();
    for (const doc of docs) {
      if (!doc?.id || doc.dispatched_at) continue;
      const created = Date.parse(doc.created_at);
      if (Number.isNaN(created) || now - created > PICKUP_WINDOW_MS) continue;
      this._runProcessingRoad(doc.id);
    }
  }

  // --- sessions view ---------------------------------------------------------------------------------

  async renderSessions() {
    const search = el('input', {
      id: 'session-search-input',
      type: 'search',
      placeholder: 'Search sessions… (matches comments, bubbles, text annotations)',
      'aria-label': 'Search sessions',
    });
    search.value = this.sessionSearchQuery;
    search.addEventListener('input', () => {
      this.sessionSearchQuery = search.value;
      clearTimeout(this.searchTimer);
      this.searchTimer = setTimeout(() => this._refreshSessionList(), SEARCH_DEBOUNCE_MS);
    });
    this.sessionList = el('div', { class: 'session-list' });
    this.content.replaceChildren(
      el(
        'div',
        { class: 'sessions-header' },
        el('h2', {}, 'Sessions'),
        el('button', { type: 'button', class: 'sessions-capture-btn', 'aria-label': 'Capture screen', onclick: () => this.captureScreen() }, 'Capture'),
      ),
      el('div', { class: 'session-search-row' }, search),
      this.sessionList,
    );
    this._ensureSessionEventStream();
    await this._refreshSessionList();
  }

  // `keepPlace`: a refresh the user did not ask for (a session event, a deletion) loads as many
  // cards as were loaded and keeps the card at the top of the view where it is; the old cards stay
  // until the new ones are there. Otherwise the list starts again from its first page.
  async _refreshSessionList({ keepPlace = false } = {}) {
    const list = this.sessionList;
    if (!list || !list.isConnected) return;
    if (!list.__scrollWired) {
      list.__scrollWired = true;
      list.addEventListener(
        'scroll',
        () => {
          if (this._nearEnd(list)) this._loadMoreSessions();
        },
        { passive: true },
      );
    }
    const place = keepPlace && this.loadedCount > 0 ? this._listPlace(list) : null;
    const count = place ? this.loadedCount : 0;
    this.listGeneration++;
    if (!place) {
      list.replaceChildren();
      this.loadedCount = 0;
    }
    this.hasMore = true;
    this.loadingMore = false;
    await this._loadMoreSessions(place ? { offset: 0, limit: Math.max(SESSION_PAGE_SIZE, count), place } : {});
  }

  _nearEnd(list) {
    return this.hasMore && !this.loadingMore && list.scrollTop + list.clientHeight + SCROLL_THRESHOLD_PX >= list.scrollHeight;
  }

  // The card at the top of the list's view and how far its top lies from the view's. A list scrolled
  // to its very top stays at the top, where a new capture shows.
  _listPlace(list) {
    if (list.scrollTop <= 0) return { top: true };
    const top = list.getBoundingClientRect().top;
    const card = [...list.querySelectorAll(':scope > .session-card')].find((c) => c.getBoundingClientRect().bottom > top);
    return { id: card?.dataset.sessionId, at: card ? card.getBoundingClientRect().top - top : 0, scrollTop: list.scrollTop };
  }

  _restorePlace(list, place) {
    if (place.top) {
      list.scrollTop = 0;
      return;
    }
    const card = place.id && list.querySelector(`:scope > .session-card[data-session-id="${CSS.escape(place.id)}"]`);
    if (!card) {
      list.scrollTop = place.scrollTop;
      return;
    }
    list.scrollTop += card.getBoundingClientRect().top - list.getBoundingClientRect().top - place.at;
  }

  // Appends the page at `offset` (the next one by default); with `place`, the page replaces the
  // list's cards and the user's place is kept.
  async _loadMoreSessions({ offset = this.loadedCount, limit = SESSION_PAGE_SIZE, place = null } = {}) {
    if (this.loadingMore || !this.hasMore) return;
    const list = this.sessionList;
    const generation = this.listGeneration;
    this.loadingMore = true;
    const query = this.sessionSearchQuery.trim();
    const url = query
      ? `/api/v1/sessions/search?q=${encodeURIComponent(query)}&limit=${limit}&offset=${offset}`
      : `/api/v1/sessions/list?limit=${limit}&offset=${offset}`;
    try {
      const res = await fetch(url);
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      const docs = await res.json();
      if (generation !== this.listGeneration) return;
      if (!Array.isArray(docs)) throw new Error('the answer is not a list');
      if (!docs.length && offset === 0) {
        const empty = el('div', { class: 'empty-state' });
        if (query) empty.innerHTML = `<div class="empty-state-icon">🔎</div><p>No sessions match <strong>${escapeText(query)}</strong>.</p>`;
        else {
          // The shortcut the user has, not a fixed one.
          const shortcut = hotkeyLabel(storedHotkey(await this._fetchSettings()));
          if (generation !== this.listGeneration) return;
          empty.append(
            el('div', { class: 'empty-state-icon' }, '📸'),
            el('p', {}, 'No sessions yet.', el('br'), 'Press ', el('strong', { class: 'empty-state-hotkey' }, shortcut), ' to capture your screen.'),
          );
        }
        if (place) list.replaceChildren();
        list.append(empty);
        this.loadedCount = 0;
        this.hasMore = false;
        return;
      }
      const menu = this._sendMenuData();
      const cards = docs.map((doc) => this.createSessionCard(doc, menu));
      if (place) this._replaceCards(list, cards);
      else list.append(...cards);
      this.loadedCount = offset + docs.length;
      this.hasMore = docs.length >= limit;
      if (place) this._restorePlace(list, place);
      if (this.hasMore)
        setTimeout(() => {
          if (generation === this.listGeneration && list.isConnected && this._nearEnd(list)) this._loadMoreSessions();
        }, 0);
    } catch (err) {
      if (generation === this.listGeneration) list.append(el('p', { class: 'error-text' }, `Failed to load sessions: ${err.message}`));
    } finally {
      if (generation === this.listGeneration) this.loadingMore = false;
    }
  }

  // The list's cards become `cards`. A picture already shown moves to its session's new card, so
  // that card keeps its height and nothing below it moves while the picture would load again.
  _replaceCards(list, cards) {
    const shown = new Map();
    for (const img of list.querySelectorAll(':scope > .session-card .session-card-image img')) {
      if (img.complete && img.naturalWidth) shown.set(img.closest('.session-card').dataset.sessionId, img);
    }
    for (const card of cards) {
      const img = shown.get(card.dataset.sessionId);
      if (img) card.querySelector('.session-card-image').replaceChildren(img);
    }
    list.replaceChildren(...cards);
  }

  // The settings document, or an empty one when it cannot be read.
  async _fetchSettings() {
    try {
      const res = await fetch('/api/v1/settings');
      const doc = res.ok ? await res.json() : null;
      return doc && typeof doc === 'object' ? doc : {};
    } catch {
      return {};
    }
  }

  // `menu`, when given, is the Send buttons' data shared by a page of cards.
  createSessionCard(doc, menu) {
    const count = (a) => (Array.isArray(a) ? a.length : 0);
    const created = Date.parse(doc.created_at);
    const send = el('ymra-split-button', { class: 'session-send-btn' });
    const processing = isProcessing(doc);
    send.setAttribute('label', processing ? 'Processing' : 'Send');
    if (processing) send.setAttribute('processing', '');
    const card = el(
      'div',
      { class: 'session-card', 'data-session-id': doc.id },
      el(
        'div',
        { class: 'session-card-header' },
        el('span', { class: 'session-card-id' }, doc.id),
        el(
          'div',
          { class: 'session-card-right' },
          el('span', { class: 'session-card-time' }, Number.isNaN(created) ? doc.id : new Date(created).toLocaleString()),
          send,
        ),
      ),
      el(
        'div',
        { class: 'session-card-stats' },
        el('span', {}, plural(count(doc.comments), 'comment')),
        el('span', {}, plural(count(doc.bubbles), 'bubble')),
        el('span', {}, plural(count(doc.texts), 'text')),
      ),
      el(
        'div',
        { class: 'session-card-image' },
        // The server's small copy: a page of cards never decodes full captures.
        el('img', { src: `/api/v1/sessions/${encodeURIComponent(doc.id)}/thumbnail`, alt: 'Screenshot', loading: 'lazy', decoding: 'async' }),
      ),
    );
    const failures = deliveryFailures(doc);
    if (failures.length) card.querySelector('.session-card-stats').append(this._deliveryMark(failures));
    this._wireSessionCard(card, send, doc);
    Promise.resolve(menu ?? this._sendMenuData())
      .then((data) => this.loadDestinationsForSendButton(send, doc.id, data))
      .catch((err) => console.warn('[client] send menu failed:', err));
    return card;
  }

  // "Not sent" on a card whose latest send to some destination failed; it goes with the next send
  // that reaches them.
  _deliveryMark(failures) {
    const names = this._destinationNames();
    const lines = failures.map((f) => failureLine(f, names));
    return el('span', { class: 'session-card-delivery-failed', title: lines.join('\n'), role: 'status' }, '⚠ Not sent');
  }

  _destinationNames() {
    return new Map((this.destinationCache ?? []).map((d) => [d.id ?? d.destinationID, d.name]));
  }

  // A failed automatic send is said in a toast; a window that is hidden says it when shown again.
  async _announceDeliveryFailure(id) {
    let doc = null;
    try {
      const res = await fetch(`/api/v1/sessions/${encodeURIComponent(id)}/meta`);
      if (res.ok) doc = await res.json();
    } catch {
      // the toast below names no destination
    }
    if (!this.destinationCache) {
      const list = await fetch('/api/v1/destinations').then((r) => (r.ok ? r.json() : null)).catch(() => null);
      if (Array.isArray(list)) this.destinationCache = list;
    }
    const names = this._destinationNames();
    const failures = deliveryFailures(doc);
    const detail = failures.map((f) => failureLine(f, names)).join('; ');
    const text = `Sending ${id} failed${detail ? ` — ${detail}` : '.'}`;
    const show = () => showToast(text, 'error', 12_000);
    if (document.visibilityState !== 'hidden') return show();
    const later = () => {
      if (document.visibilityState === 'hidden') return;
      document.removeEventListener('visibilitychange', later);
      show();
    };
    document.addEventListener('visibilitychange', later);
  }

  _markSessionDispatched(id) {
    const card = this.querySelector(`.session-card[data-session-id="${CSS.escape(id)}"]`);
    const send = card?.querySelector('.session-send-btn');
    if (!send) return;
    send.removeAttribute('processing');
    if (send.getAttribute('label') !== 'Send') send.setAttribute('label', 'Send');
    const primary = send.querySelector('.ymra-split-button-primary');
    if (primary) {
      primary.removeAttribute('disabled');
      primary.style.pointerEvents = '';
      primary.querySelector('.spinner')?.remove();
    }
  }

  async captureScreen() {
    try {
      const res = await fetch('/api/v1/client/hide-and-capture', { method: 'POST' });
      if (!res.ok) {
        const text = (await res.text().catch(() => '')).trim();
        showToast(text || `Capture failed (HTTP ${res.status})`, 'error', 6000);
      }
    } catch (err) {
      showToast(`Capture failed: ${err.message}`, 'error', 6000);
    }
  }
}

Object.assign(TessivarClient.prototype, sessionActions, destinationActions);

if (!customElements.get('tessivar-client')) customElements.define('tessivar-client', TessivarClient);
