// The Plugins tab of the Settings view (installed cards, favourites, update offers, npm search and
// install) and the page each configurable plug-in gets in the sidebar.
import { el, pluginLoader, appState } from './client-dom.js';
import { authedFetch } from '../lib/auth-fetch.js';
import { ReactiveState } from '../shared/reactive-state.js';
import { showToast } from '../shared/components/ymra-toast.js';
import '../shared/components/ymra-confirm-button.js';
import '../shared/components/ymra-checkbox.js';
import '../shared/components/ymra-info-box.js';

export const NPM_REGISTRY = 'https://registry.npmjs.org';
const INSTALL_MIN_VISIBLE_MS = 600;
const INSTALL_TOAST_MS = 10_000;
const CONFIG_SAVE_DELAY_MS = 600;
const SAVED_VISIBLE_MS = 1800;

// True when `latest` is a newer version than `current`: numeric dotted parts first, then a release
// beats a pre-release of the same numbers, and two pre-releases compare as text.
export function isNewerVersion(latest, current) {
  if (!latest || !current || latest === current) return false;
  const split = (v) => {
    const s = String(v);
    const dash = s.indexOf('-');
    const main = dash < 0 ? s : s.slice(0, dash);
    const pre = dash < 0 ? '' : s.slice(dash + 1).split('-')[0];
    return { nums: main.split('.').map((p) => parseInt(p, 10) || 0), pre };
  };
  const a = split(latest);
  const b = split(current);
  for (let i = 0; i < Math.max(a.nums.length, b.nums.length); i++) {
    const x = a.nums[i] ?? 0;
    const y = b.nums[i] ?? 0;
    if (x !== y) return x > y;
  }
  if (!a.pre && b.pre) return true;
  if (!a.pre || !b.pre) return false;
  return a.pre > b.pre;
}

// The directory ids of installed npm plug-ins, assigned as a new set so listeners see a change.
export function refreshInstalledNpmPlugins() {
  const entries = pluginLoader.getInstalledEntries();
  const ids = entries.length
    ? entries.filter((e) => e.scope === 'npm').map((e) => e.directoryID)
    : pluginLoader.getPlugins().map((p) => p.constructor).filter((c) => c._scope === 'npm').map((c) => c._directoryID);
  appState.installedNpmPlugins = new Set(ids);
}

function statusPill(state) {
  const pill = el('span');
  const draw = () => {
    pill.className = `destination-card-status destination-card-status-${state.enabled ? 'enabled' : 'disabled'}`;
    pill.textContent = state.enabled ? 'enabled' : 'disabled';
  };
  draw();
  state.on('enabled', draw);
  return pill;
}

function confirmButton({ cls, label, confirmed, aria, duration = 1000, title }) {
  return el('ymra-confirm-button', { class: cls, label, duration: String(duration), 'confirmed-text': confirmed, 'aria-label': aria, title });
}

export const withPlugins = (Base) =>
  class extends Base {
    constructor() {
      super();
      this.pluginFavorites = new Set();
      this.latestVersions = new Map();
      this.pluginSearchResults = null;
      this._pluginEventsWired = false;
      appState.on('installedNpmPlugins', () => this._renderSearchResults());
    }

    _buildPluginsSection() {
      const input = el('input', {
        type: 'search',
        id: 'plugin-search-input',
        placeholder: 'Search plugins on NPM...',
        'aria-label': 'Search plugins on NPM',
      });
      const search = el('button', { type: 'button', id: 'plugin-search-btn', class: 'secondary' }, 'Search');
      search.addEventListener('click', () => this.searchPlugins());
      input.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          this.searchPlugins();
        }
      });
      input.addEventListener('search', () => {
        if (!input.value) this.searchPlugins();
      });
      return el(
        'section',
        { class: 'settings-section settings-section--plugins' },
        el(
          'div',
          { class: 'plugins-layout' },
          el(
            'div',
            { class: 'plugins-installed-column' },
            el('h3', {}, 'Installed Plugins'),
            el('p', { class: 'settings-description' }, 'Plugins respond to session events and deliver your annotated screenshots to external services like Claude, Codex, or the filesystem.'),
            el('div', { id: 'installed-plugin-list', class: 'plugin-list' }),
          ),
          el(
            'div',
            { class: 'plugins-browse-column' },
            el('h3', {}, 'Browse Plugins'),
            el('div', { class: 'plugin-search-row' }, el('label', { class: 'visually-hidden', for: 'plugin-search-input' }, 'Search plugins on NPM'), input, search),
            el('p', { class: 'plugin-marketplace-notice' }, 'Search npm for packages tagged with the "tessivar-plugin" keyword. Install pulls the latest version from the unpkg CDN.'),
            el('div', { id: 'plugin-search-results', class: 'plugin-list' }),
          ),
        ),
      );
    }

    // --- installed list ------------------------------------------------------------------------

    async _loadFavoritedSet() {
      try {
        const res = await fetch('/api/v1/session-settings');
        if (!res.ok) return;
        const fav = (await res.json())?.plugin_favorites;
        if (Array.isArray(fav)) this.pluginFavorites = new Set(fav.filter((x) => typeof x === 'string'));
        else if (fav && typeof fav === 'object') this.pluginFavorites = new Set(Object.keys(fav).filter((k) => fav[k] === true));
        else this.pluginFavorites = new Set();
      } catch {
        // the set stays as it was
      }
    }

    _isPluginFavorited(id) {
      return this.pluginFavorites.has(id);
    }

    async _setPluginFavorited(id, on) {
      const next = new Set(this.pluginFavorites);
      if (on) next.add(id);
      else next.delete(id);
      // An array replaces the stored one whole; object keys would only ever be merged in.
      const res = await fetch('/api/v1/session-settings', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ plugin_favorites: [...next] }),
      });
      if (!res.ok) throw new Error(`favorite save HTTP ${res.status}`);
      this.pluginFavorites = next;
    }

    async loadInstalledPlugins() {
      if (!document.getElementById('installed-plugin-list')) return;
      await this._loadFavoritedSet();
      // The page's first load may still be running: a second one alongside would import every module twice.
      await this._pluginsReady;
      if (pluginLoader.getPlugins().length === 0) await pluginLoader.loadAll();
      else await pluginLoader.sync();
      if (!this._pluginEventsWired) {
        this._pluginEventsWired = true;
        const reload = () => this.loadInstalledPlugins().catch((err) => console.error('plugin list refresh failed:', err));
        pluginLoader.on('plugin-loaded', reload);
        pluginLoader.on('plugin-unloaded', reload);
      }
      const list = document.getElementById('installed-plugin-list');
      if (!list) return;
      const cards = [];
      for (const entry of pluginLoader.getInstalledEntries()) {
        const loaded = pluginLoader.getLoadedByDirectoryID(entry.directoryID);
        if (loaded) cards.push(this.createInstalledPluginCard(loaded, entry));
        else if (entry.disabled) cards.push(this.createDisabledPluginStubCard(entry));
      }
      if (!cards.length) {
        list.replaceChildren(el('div', { class: 'empty-state empty-state--compact' }, el('div', { class: 'empty-state-icon' }, '🔌'), el('p', {}, 'No plugins installed')));
        return;
      }
      list.replaceChildren(...cards);
      refreshInstalledNpmPlugins();
      // Orphaned destinations depend on which plug-ins are loaded.
      if (document.getElementById('destination-list') && typeof this.renderDestinationList === 'function') this.renderDestinationList();
    }

    _enableSwitch(id, label, checked, state, caption) {
      const box = el('ymra-checkbox', { class: 'plugin-card-toggle', name: `plugin-enabled-${id ?? 'unknown'}`, checked, 'aria-label': label }, caption);
      box.addEventListener('change', async () => {
        const on = box.checked;
        state.enabled = on;
        try {
          await pluginLoader.setEnabled(id, on);
        } catch (err) {
          state.enabled = !on;
          box.checked = !on;
          console.error('failed to toggle plugin enabled:', err);
        }
      });
      return box;
    }

    createInstalledPluginCard(plugin, entry = {}) {
      const cls = plugin.constructor;
      const name = cls.name || 'Unknown Plugin';
      const version = entry.version || cls.version || null;
      const id = cls._directoryID || cls.pluginID;
      const builtin = cls.builtin === true;
      const nameText = el('span', { class: 'plugin-card-name' }, cls.icon ? `${cls.icon} ${name}` : name);
      const state = new ReactiveState({ enabled: true });

      const star = el('button', { type: 'button', class: 'plugin-card-btn-favorite', 'aria-label': `Favorite plugin ${name}` });
      const drawStar = (on) => {
        star.classList.toggle('plugin-card-btn-favorited', on);
        star.textContent = on ? '★' : '☆';
      };
      drawStar(this._isPluginFavorited(id));
      star.addEventListener('click', async () => {
        const on = !star.classList.contains('plugin-card-btn-favorited');
        drawStar(on);
        try {
          await this._setPluginFavorited(id, on);
        } catch (err) {
          drawStar(!on);
          console.error('failed to persist plugin favorite:', err);
        }
      });

      const meta = el('div', { class: 'plugin-card-meta' });
      if (version) meta.append(el('span', { class: 'plugin-card-version' }, `v${version}`));
      const actions = el('div', { class: 'plugin-card-actions' });
      let nameRowLeft = nameText;
      if (builtin) {
        actions.append(el('ymra-info-box', { compact: true }, 'Internal Plugin — cannot be uninstalled.'));
      } else {
        nameRowLeft = this._enableSwitch(id, `Enable plugin ${name}`, true, state, nameText);
        meta.append(statusPill(state));
        const uninstall = confirmButton({ cls: 'confirm-button-danger', label: 'Uninstall', confirmed: 'Uninstalled', aria: `Uninstall plugin ${name}` });
        uninstall.addEventListener('confirm', () => this.uninstallPlugin(id));
        actions.append(uninstall);
      }
      if (entry.signed === false) meta.append(el('span', { class: 'plugin-card-status plugin-card-status-unsigned' }, 'unsigned'));

      const card = el(
        'div',
        { class: 'plugin-card', 'data-plugin-id': id ?? '' },
        el('div', { class: 'plugin-card-header' }, el('div', { class: 'plugin-card-name-row' }, nameRowLeft, star), meta),
        cls.description ? el('p', { class: 'plugin-card-description' }, cls.description) : null,
        el('div', { class: 'plugin-card-actions-update' }),
        actions,
      );
      if (!builtin && id) {
        this._fetchLatestVersion(id)
          .then((latest) => {
            if (latest && isNewerVersion(latest, version)) this._injectUpdateButton(card, id, version, latest);
          })
          .catch((err) => console.error('plugin update check failed:', err));
      }
      return card;
    }

    createDisabledPluginStubCard(entry) {
      const id = entry.directoryID;
      const state = new ReactiveState({ enabled: false });
      return el(
        'div',
        { class: 'plugin-card plugin-card-disabled', 'data-plugin-id': id },
        el(
          'div',
          { class: 'plugin-card-header' },
          el('div', { class: 'plugin-card-name-row' }, this._enableSwitch(id, `Enable plugin ${id}`, false, state, el('span', { class: 'plugin-card-name' }, id))),
          el('div', { class: 'plugin-card-meta' }, statusPill(state)),
        ),
        el('p', { class: 'plugin-card-description' }, 'Disabled — toggle the checkbox to load this plugin.'),
      );
    }

    async _fetchLatestVersion(name) {
      if (this.latestVersions.has(name)) return this.latestVersions.get(name);
      let version = null;
      try {
        const res = await fetch(`${NPM_REGISTRY}/${encodeURIComponent(name)}/latest`);
        if (res.ok) {
          const body = await res.json();
          if (typeof body?.version === 'string') version = body.version;
        }
      } catch {
        // no update offer
      }
      this.latestVersions.set(name, version);
      return version;
    }

    _injectUpdateButton(card, id, current, latest) {
      if (!card.isConnected || card.querySelector('.plugin-card-btn-update')) return;
      const button = confirmButton({
        cls: 'plugin-card-btn-update',
        label: `Update → v${latest}`,
        confirmed: `Updating to v${latest}…`,
        aria: `Hold to update plugin ${id} to ${latest}`,
        title: `Hold to update from v${current} → v${latest}`,
      });
      button.addEventListener('confirm', async () => {
        button.classList.remove('plugin-card-btn-update-error');
        try {
          const res = await authedFetch('/api/v1/plugins/install', {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ name: id }),
          });
          if (!res.ok) throw new Error(`HTTP ${res.status}: ${await res.text().catch(() => '')}`);
          this.latestVersions.delete(id);
          // The next synchronisation skips directories already loaded and would keep the old module.
          const loaded = pluginLoader.getLoadedByDirectoryID(id);
          if (loaded) {
            try {
              await pluginLoader.unloadPlugin(loaded.constructor.pluginID || id);
            } catch (err) {
              console.error('[plugin update] unload before re-load failed:', err);
            }
          }
          await this.loadInstalledPlugins();
        } catch (err) {
          console.error(`Failed to update plugin ${id}:`, err);
          button.classList.add('plugin-card-btn-update-error');
          button.setAttribute('label', 'Update failed — hold to retry');
          button.title = err.message;
          button.disabled = false;
        }
      });
      (card.querySelector('.plugin-card-actions-update') || card.querySelector('.plugin-card-actions')).append(button);
    }

    async uninstallPlugin(name) {
      try {
        await authedFetch('/api/v1/plugins/uninstall', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ name }),
        });
      } catch (err) {
        console.error('Failed to uninstall plugin:', err);
      }
      await this.loadInstalledPlugins();
    }

    // --- search and install ----------------------------------------------------------------------

    async searchPlugins() {
      const input = document.getElementById('plugin-search-input');
      const list = document.getElementById('plugin-search-results');
      const query = (input?.value ?? '').trim();
      if (!query) {
        this.pluginSearchResults = null;
        list?.replaceChildren();
        return;
      }
      try {
        const res = await fetch(`/api/v1/plugins/search?q=${encodeURIComponent(query)}`);
        // The server says why (the registry unreachable, its refusal): that text is the message.
        if (!res.ok) throw new Error((await res.text().catch(() => '')).trim() || `HTTP ${res.status}`);
        const results = await res.json();
        if (!Array.isArray(results)) throw new Error('the answer is not a list');
        this.pluginSearchResults = results;
        this._renderSearchResults();
      } catch (err) {
        console.error('Plugin search failed:', err);
        this.pluginSearchResults = null;
        list?.replaceChildren(el('p', { class: 'plugin-marketplace-notice plugin-search-error', role: 'alert' }, `Plugin search failed: ${err?.message ?? err}`));
      }
    }

    _renderSearchResults() {
      const list = document.getElementById('plugin-search-results');
      if (!list) return;
      list.replaceChildren();
      const results = this.pluginSearchResults;
      if (!results) return;
      if (!results.length) {
        list.append(el('p', { class: 'plugin-marketplace-notice' }, 'No plugins found.'));
        return;
      }
      const installed = appState.installedNpmPlugins;
      for (const pkg of results) list.append(this.createSearchResultCard(pkg, installed));
    }

    createSearchResultCard(pkg, installed) {
      const name = pkg?.name || 'Unknown';
      let action;
      if (installed?.has(pkg?.name)) {
        action = confirmButton({ cls: 'confirm-button-danger', label: 'Uninstall', confirmed: 'Uninstalled', aria: `Uninstall plugin ${name}` });
        action.addEventListener('confirm', () => this.uninstallPlugin(pkg.name));
      } else {
        action = el(
          'button',
          { type: 'button', class: 'secondary plugin-card-btn-install', 'data-state': 'idle', 'aria-label': `Install plugin ${name}` },
          el('span', { class: 'plugin-card-btn-install-fill' }),
          el('span', { class: 'plugin-card-btn-install-label' }, 'Install'),
        );
        action.addEventListener('click', () => this.installPlugin(name, action));
      }
      return el(
        'div',
        { class: 'plugin-card plugin-search-card', 'data-package': name },
        el(
          'div',
          { class: 'plugin-card-header' },
          el('div', { class: 'plugin-card-name-row' }, el('span', { class: 'plugin-card-name' }, name)),
          el('div', { class: 'plugin-card-meta' }, pkg?.version ? el('span', { class: 'plugin-card-version' }, `v${pkg.version}`) : null),
        ),
        pkg?.description ? el('p', { class: 'plugin-card-description' }, pkg.description) : null,
        el('div', { class: 'plugin-card-actions' }, action),
      );
    }

    async installPlugin(name, button) {
      const fill = button.querySelector('.plugin-card-btn-install-fill');
      const label = button.querySelector('.plugin-card-btn-install-label');
      const setFill = (scale) => {
        fill.style.transform = `scaleX(${scale})`;
      };
      if (button.dataset.state === 'installing') {
        button._abort?.abort();
        return;
      }
      if (button.dataset.state === 'installed') return;
      button.dataset.state = 'installing';
      button.classList.remove('plugin-card-btn-install-error');
      label.textContent = 'Cancel';
      setFill(0);
      requestAnimationFrame(() => {
        if (button.dataset.state === 'installing') setFill(0.85);
      });
      const abort = new AbortController();
      button._abort = abort;
      const started = performance.now();
      let status = null;
      let detail = '';
      try {
        const res = await authedFetch('/api/v1/plugins/install', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ name }),
          signal: abort.signal,
        });
        if (!res.ok) {
          status = res.status;
          detail = await res.text().catch(() => '');
          try {
            const j = JSON.parse(detail);
            if (typeof j?.error === 'string') detail = j.error;
            else if (typeof j?.message === 'string') detail = j.message;
          } catch {
            // plain text
          }
          throw new Error(`HTTP ${status}`);
        }
        setFill(1);
        button.dataset.state = 'installed';
        label.textContent = 'Installed';
        await this.loadInstalledPlugins();
      } catch (err) {
        if (err?.name === 'AbortError') {
          button.dataset.state = 'idle';
          setFill(0);
          label.textContent = 'Install';
          return;
        }
        // A refusal at once still shows the installing state long enough to be seen.
        const wait = INSTALL_MIN_VISIBLE_MS - (performance.now() - started);
        if (wait > 0) await new Promise((r) => setTimeout(r, wait));
        if (button.dataset.state !== 'installing') return;
        let message;
        if (status !== null && status >= 400 && status <= 499) message = `Can't install "${name}": plugin is not signed, and safety can not be guaranteed.`;
        else if (detail) message = `Install failed for "${name}": ${detail}`;
        else message = `Install failed for "${name}" (HTTP ${status ?? 'error'})`;
        showToast(message, 'error', INSTALL_TOAST_MS);
        console.error('Failed to install plugin:', err);
        button.dataset.state = 'error';
        button.classList.add('plugin-card-btn-install-error');
        setFill(0);
        label.textContent = 'Retry';
      }
    }

    openPluginConfigModal(plugin) {
      const cls = plugin?.constructor;
      const id = cls?._directoryID || cls?.pluginID;
      if (id) this.navigate(`plugin-${id}`);
    }

    // --- plug-in pages ---------------------------------------------------------------------------

    async renderPluginTab(directoryID) {
      const plugin = pluginLoader.getLoadedByDirectoryID(directoryID) ?? pluginLoader.getPlugin(directoryID);
      if (!plugin) {
        this.content.replaceChildren(el('p', { class: 'settings-description' }, `Plugin "${directoryID}" is no longer loaded.`));
        return;
      }
      const cls = plugin.constructor;
      const status = el('span', { class: 'plugin-config-page-status', 'aria-live': 'polite' });
      const body = el('div', { class: 'plugin-config-page-body' });
      const title = cls.name ? `${cls.icon ? cls.icon + ' ' : ''}${cls.name}` : directoryID;
      this.content.replaceChildren(el('h2', { class: 'plugin-config-page-heading' }, title, ' ', status), body);

      const url = `/api/v1/plugins/${encodeURIComponent(cls._scope || 'npm')}/${encodeURIComponent(cls._directoryID || directoryID)}/config`;
      let config = {};
      // With the page's token: the configuration's secrets are shown to, and written by, the pages
      // and the plug-in only.
      try {
        const res = await authedFetch(url);
        if (res.ok) config = await res.json();
      } catch {
        // an empty configuration
      }
      if (!config || typeof config !== 'object') config = {};
      // The user moved on while the configuration was read.
      if (this.currentView !== `plugin-${directoryID}` || !body.isConnected) return;

      let saveable = true;
      let collector = null;
      let saving = false;
      let again = false; // an edit came in while a save was on its way
      let timer = null;
      const host = {
        setSaveable: (on) => {
          saveable = Boolean(on);
        },
        setCloseLabel: () => {},
        setConfigCollector: (fn) => {
          collector = typeof fn === 'function' ? fn : null;
        },
      };
      const collect = () => {
        if (collector) {
          try {
            return collector() || {};
          } catch (err) {
            console.error('[plugin config] custom collector threw:', err);
            return {};
          }
        }
        const out = {};
        for (const field of body.querySelectorAll('input[name], select[name], textarea[name]'))
          out[field.name] = field.type === 'checkbox' ? field.checked : field.value;
        return out;
      };
      const save = async () => {
        if (!saveable) return;
        if (saving) {
          again = true;
          return;
        }
        saving = true;
        status.classList.remove('plugin-config-page-status--error');
        status.textContent = 'Saving…';
        try {
          const res = await authedFetch(url, { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(collect()) });
          if (!res.ok) throw new Error(`HTTP ${res.status}`);
          status.textContent = 'Saved.';
          setTimeout(() => {
            if (status.textContent === 'Saved.') status.textContent = '';
          }, SAVED_VISIBLE_MS);
          await pluginLoader.emit('eye-master-changed', { directoryID: cls._directoryID || directoryID });
        } catch (err) {
          status.textContent = `Save failed: ${err.message}`;
          status.classList.add('plugin-config-page-status--error');
        } finally {
          saving = false;
          if (again) {
            again = false;
            save();
          }
        }
      };
      const schedule = () => {
        clearTimeout(timer);
        timer = setTimeout(save, CONFIG_SAVE_DELAY_MS);
      };
      body.addEventListener('input', schedule);
      body.addEventListener('change', schedule);
      try {
        await plugin.renderConfigUI(body, config, host);
      } catch (err) {
        console.error(`[client] ${directoryID} renderConfigUI failed:`, err);
      }
    }
  };
