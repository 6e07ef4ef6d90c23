// The web plug-in loader: lists the installed plug-ins, imports each module, hands it a context and
// keeps the registries the page works from. It also runs the plug-ins for each new session.
import { Plugin } from './plugin.js';
import { Destination } from './destination.js';
import { elements } from '../../shared/elements.js';
import { ReactiveState } from '../../shared/reactive-state.js';
import { authedFetch } from '../auth-fetch.js';

const LOG = '[PluginLoader]';

// Settles with the handler's outcome, or rejects once `ms` have passed: a plug-in that never
// settles must not hold a session's dispatch back for ever.
function bounded(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} timed out after ${ms} ms`)), ms);
  });
  return Promise.race([Promise.resolve(promise), limit]).finally(() => clearTimeout(timer));
}

export class PluginLoader {
  constructor() {
    this.plugins = new Map();
    this.destinationTypes = new Map();
    this.teardowns = new Map();
    this.modifiers = {};
    this.events = new Map();
    this.entries = null;
    this.disabled = null;
    // Upper bound of one plug-in's session handler (onProcessing, onCompletion, onOcr).
    this.handlerTimeoutMs = 60_000;
  }

  // --- listing -----------------------------------------------------------------------------------

  async _readDisabled() {
    try {
      const res = await fetch('/api/v1/session-settings');
      if (!res.ok) return new Set();
      const body = await res.json();
      const flags = body?.plugin_disabled;
      if (!flags || typeof flags !== 'object' || Array.isArray(flags)) return new Set();
      return new Set(Object.keys(flags).filter((k) => flags[k] === true));
    } catch {
      return new Set();
    }
  }

  _cacheEntries(list) {
    this.entries = new Map();
    for (const e of list) if (e && typeof e === 'object' && e.scope && e.id) this.entries.set(e.id, e);
  }

  _skipDisabled(entry) {
    return entry.scope !== 'internal' && this.disabled?.has(entry.id);
  }

  async loadAll() {
    let res;
    try {
      res = await fetch('/api/v1/plugins/list');
    } catch (err) {
      console.error(`${LOG} Failed to fetch plugin list:`, err);
      return;
    }
    if (!res.ok) {
      console.error(`${LOG} Plugin list request failed:`, res.status);
      return;
    }
    let list;
    try {
      list = await res.json();
    } catch (err) {
      console.error(`${LOG} Failed to parse plugin list:`, err);
      return;
    }
    if (!Array.isArray(list)) {
      console.error(`${LOG} Plugin list is not an array`);
      return;
    }
    this._cacheEntries(list);
    this.disabled = await this._readDisabled();
    for (const entry of list) {
      if (!entry || typeof entry !== 'object' || !entry.scope || !entry.id) continue;
      if (this._skipDisabled(entry)) {
        console.info(`${LOG} skipping disabled plugin: ${entry.id}`);
        continue;
      }
      await this.loadPlugin(entry.scope, entry.id);
    }
    let line =
      `${LOG} loadAll done — ${this.plugins.size} plugin(s): [${[...this.plugins.keys()].join(', ')}]; ` +
      `${this.destinationTypes.size} destination type(s)`;
    if (this.disabled.size) line += `; ${this.disabled.size} disabled: [${[...this.disabled].join(', ')}]`;
    console.info(line);
  }

  async sync() {
    let list;
    try {
      const res = await fetch('/api/v1/plugins/list');
      if (!res.ok) return;
      list = await res.json();
    } catch (err) {
      console.error(`${LOG} sync: failed to fetch plugin list:`, err);
      return;
    }
    if (!Array.isArray(list)) return;
    this._cacheEntries(list);
    this.disabled = await this._readDisabled();
    for (const [id, instance] of [...this.plugins]) {
      const dir = instance.constructor._directoryID;
      if (!dir) continue;
      const entry = this.entries.get(dir);
      if (!entry || this._skipDisabled(entry)) await this.unloadPlugin(id);
    }
    for (const entry of this.entries.values()) {
      if (this.getLoadedByDirectoryID(entry.id) || this._skipDisabled(entry)) continue;
      await this.loadPlugin(entry.scope, entry.id);
    }
  }

  // --- loading -----------------------------------------------------------------------------------

  async loadPlugin(scope, directoryID) {
    try {
      const mod = await import(`/api/v1/plugins/${scope}/${directoryID}/index.mjs?_t=${Date.now()}`);
      if (typeof mod.setup !== 'function') throw new Error(`Plugin ${scope}/${directoryID} does not export setup()`);
      const context = this._createContext(directoryID, scope);
      const teardown = await mod.setup(context);
      if (context.__tessivarDidRegister) {
        if (typeof teardown === 'function') this.teardowns.set(directoryID, teardown);
        await this.emit('plugin-loaded', { scope, directoryID });
      }
    } catch (err) {
      console.error(`${LOG} Failed to load plugin ${scope}/${directoryID}:`, err);
    }
  }

  async unloadPlugin(pluginID) {
    const instance = this.plugins.get(pluginID);
    const directoryID = instance?.constructor._directoryID;
    const scope = instance?.constructor._scope;
    const teardown = directoryID !== undefined ? this.teardowns.get(directoryID) : undefined;
    if (teardown) {
      try {
        await teardown();
      } catch (err) {
        console.error(`${LOG} Teardown failed for ${pluginID}:`, err);
      }
    }
    if (instance && typeof instance.shutdown === 'function') {
      try {
        await instance.shutdown();
      } catch (err) {
        console.error(`${LOG} Shutdown failed for ${pluginID}:`, err);
      }
    }
    if (instance) {
      this.plugins.delete(pluginID);
      this.teardowns.delete(directoryID);
      for (const [id, cls] of [...this.destinationTypes]) if (cls._pluginID === directoryID) this.destinationTypes.delete(id);
      for (const [name, fn] of Object.entries(this.modifiers)) if (fn._pluginID === directoryID) delete this.modifiers[name];
    }
    await this.emit('plugin-unloaded', { scope, directoryID, pluginID });
  }

  async setEnabled(directoryID, enabled) {
    if (!this.entries?.has(directoryID)) {
      try {
        const res = await fetch('/api/v1/plugins/list');
        const list = res.ok ? await res.json() : null;
        if (Array.isArray(list)) this._cacheEntries(list);
      } catch {
        // the cache stays as it was
      }
    }
    const entry = this.entries?.get(directoryID);
    if (entry?.scope === 'internal') return;
    this.disabled ??= new Set();
    if (enabled) this.disabled.delete(directoryID);
    else this.disabled.add(directoryID);
    try {
      const res = await fetch('/api/v1/session-settings', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ plugin_disabled: { [directoryID]: enabled ? null : true } }),
      });
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
    } catch (err) {
      console.error(`${LOG} failed to persist disabled state for ${directoryID}:`, err);
    }
    if (enabled) {
      if (entry && !this.getLoadedByDirectoryID(directoryID)) await this.loadPlugin(entry.scope, entry.id);
    } else {
      const loaded = this.getLoadedByDirectoryID(directoryID);
      if (loaded) await this.unloadPlugin(this._idOf(loaded));
    }
  }

  isDisabled(directoryID) {
    return Boolean(this.disabled?.has(directoryID));
  }

  getInstalledEntries() {
    if (!this.entries) return [];
    return [...this.entries.values()].map((e) => ({
      scope: e.scope,
      directoryID: e.id,
      loaded: Boolean(this.getLoadedByDirectoryID(e.id)),
      disabled: this._skipDisabled(e),
      signed: e.signed !== false,
      version: e.version,
    }));
  }

  _idOf(instance) {
    for (const [id, p] of this.plugins) if (p === instance) return id;
    return undefined;
  }

  getLoadedByDirectoryID(directoryID) {
    for (const p of this.plugins.values()) if (p.constructor._directoryID === directoryID) return p;
    return null;
  }

  getPlugins() {
    return [...this.plugins.values()];
  }

  getPlugin(id) {
    return this.plugins.get(id);
  }

  getDestinationTypes() {
    return [...this.destinationTypes.entries()];
  }

  getDestinationType(id) {
    return this.destinationTypes.get(id);
  }

  // An instance of a destination type with a fresh context of the plug-in that registered it.
  createDestination(typeID) {
    const Type = this.destinationTypes.get(typeID);
    if (!Type) return null;
    const scope = this.entries?.get(Type._pluginID)?.scope ?? this.getLoadedByDirectoryID(Type._pluginID)?.constructor._scope;
    return new Type(this._createContext(Type._pluginID, scope));
  }

  getModifiers() {
    return { ...this.modifiers };
  }

  _createContext(directoryID, scope) {
    const prefix = `[${directoryID}]`;
    const context = {
      Plugin,
      Destination,
      elements,
      ReactiveState,
      log: {
        info: (...a) => console.info(prefix, ...a),
        warn: (...a) => console.warn(prefix, ...a),
        error: (...a) => console.error(prefix, ...a),
      },
      fetch: (url, init) => authedFetch(url, init, `plugin:${directoryID}`),
      getOcrMaster: () => this.getOcrMaster(),
      setOcrMaster: (id) => this.setOcrMaster(id),
      on: (event, handler) => this.on(event, handler),
      off: (event, handler) => this.off(event, handler),
      register: (PluginClass) => {
        const id = PluginClass.pluginID || directoryID;
        PluginClass._scope = scope;
        PluginClass._directoryID = directoryID;
        this.plugins.set(id, new PluginClass(context));
        context.__tessivarDidRegister = true;
      },
      registerDestination: (DestinationClass) => {
        DestinationClass._pluginID = directoryID;
        if (!DestinationClass.destinationID) {
          console.warn(`${prefix} registerDestination: missing static destinationID`);
          return;
        }
        this.destinationTypes.set(DestinationClass.destinationID, DestinationClass);
      },
      registerModifier: (name, fn) => {
        fn._pluginID = directoryID;
        this.modifiers[name] = fn;
      },
      __tessivarDidRegister: false,
    };
    return context;
  }

  // --- events ------------------------------------------------------------------------------------

  on(event, handler) {
    if (!this.events.has(event)) this.events.set(event, new Set());
    this.events.get(event).add(handler);
    return () => this.off(event, handler);
  }

  off(event, handler) {
    this.events.get(event)?.delete(handler);
  }

  async emit(event, payload) {
    const listeners = this.events.get(event);
    if (!listeners?.size) return;
    for (const fn of [...listeners]) {
      try {
        await fn(payload);
      } catch (err) {
        console.error(`${LOG} event "${event}" listener failed:`, err);
      }
    }
  }

  // --- session phases ----------------------------------------------------------------------------

  _fanOut(method, sessionID, label, fallback) {
    const started = [];
    for (const [id, p] of this.plugins) {
      if (p.constructor.role === 'ocr') continue;
      const fn = typeof p[method] === 'function' ? p[method] : fallback && typeof p[fallback] === 'function' ? p[fallback] : null;
      if (!fn) continue;
      const call = (async () => fn.call(p, { sessionID }))();
      started.push({ id, promise: bounded(call, this.handlerTimeoutMs, `${id} ${label}`) });
    }
    return started;
  }

  async notifySessionSubmitted(sessionID) {
    let didEnrichingWork = false;
    const started = this._fanOut('onProcessing', sessionID, 'onProcessing', 'onSubmit');
    console.info(`${LOG} processing barrier for ${sessionID}: ${started.length} handler(s) [${started.map((s) => s.id).join(', ')}]`);
    await Promise.all(
      started.map(({ id, promise }) =>
        promise.then(
          (result) => {
            if (result !== false) didEnrichingWork = true;
          },
          (err) => console.error(`${LOG} ${id} onProcessing failed:`, err),
        ),
      ),
    );
    if (await this._runOcrChain(sessionID, 'processing')) didEnrichingWork = true;
    await this.emit('submit-done-processing', { sessionID });
    return { didEnrichingWork };
  }

  async notifySessionCompleted(sessionID) {
    const started = this._fanOut('onCompletion', sessionID, 'onCompletion');
    console.info(`${LOG} completion phase for ${sessionID}: ${started.length} handler(s) [${started.map((s) => s.id).join(', ')}]`);
    await Promise.all(started.map(({ id, promise }) => promise.catch((err) => console.error(`${LOG} ${id} onCompletion failed:`, err))));
    await this._runOcrChain(sessionID, 'completion');
    await this.emit('session-complete', { sessionID });
  }

  _ocrCandidates() {
    return this.getPlugins().filter((p) => p.constructor.role === 'ocr');
  }

  // The master of a role: the one the session settings name under `key` when it is loaded, else the
  // first of the role; a failed settings read counts as no choice.
  async _chosenMaster(role, key) {
    const candidates = this.getPlugins().filter((p) => p.constructor.role === role);
    // With no plug-in of the role there is no master, whatever the settings name.
    if (!candidates.length) return null;
    let configured = null;
    try {
      const res = await fetch('/api/v1/session-settings');
      if (res.ok) configured = (await res.json())?.[key] ?? null;
    } catch {
      // no choice
    }
    if (typeof configured === 'string' && configured && candidates.some((p) => p.constructor._directoryID === configured))
      return configured;
    return candidates[0]?.constructor._directoryID ?? null;
  }

  async _storeMaster(key, directoryID, what) {
    const res = await fetch('/api/v1/session-settings', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ [key]: directoryID }),
    });
    if (!res.ok) throw new Error(`storing the ${what} master failed (${res.status})`);
  }

  getOcrMaster() {
    return this._chosenMaster('ocr', 'ocr_master');
  }

  async setOcrMaster(directoryID) {
    if (directoryID) await this._storeMaster('ocr_master', directoryID, 'OCR');
  }

  // --- eye master --------------------------------------------------------------------------------

  getEyeMaster() {
    return this._chosenMaster('eye', 'eye_master');
  }

  async setEyeMaster(directoryID) {
    if (!directoryID) return;
    await this._storeMaster('eye_master', directoryID, 'eye');
    await this.emit('eye-master-changed', { directoryID });
  }

  // Asks only the master; its failures leave the eye at its defaults.
  async _askEyeMaster(method) {
    const id = await this.getEyeMaster();
    if (!id) return null;
    const master = this.getLoadedByDirectoryID(id);
    if (!master || typeof master[method] !== 'function') return null;
    try {
      const result = await master[method]();
      return result && typeof result === 'object' ? result : null;
    } catch (err) {
      console.warn(`${LOG} eye master ${id} ${method} failed:`, err);
      return null;
    }
  }

  getEyeTexture() {
    return this._askEyeMaster('getEyeTexture');
  }

  getEyeBlinkConfig() {
    return this._askEyeMaster('getBlinkConfig');
  }

  async _runOcrChain(sessionID, phase) {
    const candidates = this._ocrCandidates();
    console.info(`${LOG} OCR candidates for ${sessionID}: [${candidates.map((p) => p.constructor._directoryID).join(', ')}]`);
    if (!candidates.length) return false;
    const masterID = await this.getOcrMaster();
    const master = candidates.find((p) => p.constructor._directoryID === masterID) ?? candidates[0];
    console.info(`${LOG} OCR master: ${master.constructor._directoryID} (configured: ${masterID})`);
    let preferred = 'processing';
    if (typeof master.preferredOcrPhase === 'function') {
      try {
        preferred = await bounded(master.preferredOcrPhase(), this.handlerTimeoutMs, 'preferredOcrPhase');
      } catch (err) {
        console.error(`${LOG} preferredOcrPhase failed:`, err);
      }
    }
    console.info(`${LOG} OCR master phase ${preferred}, current phase ${phase}`);
    if (preferred !== phase) return false;
    const chain = [master, ...candidates.filter((p) => p !== master)].filter((p) => typeof p.onOcr === 'function');
    console.info(`${LOG} OCR chain order: [${chain.map((p) => p.constructor._directoryID).join(', ')}]`);
    for (const member of chain) {
      const id = member.constructor._directoryID;
      const t0 = performance.now();
      try {
        console.info(`${LOG} OCR ${id} start`);
        const result = await bounded((async () => member.onOcr({ sessionID }))(), this.handlerTimeoutMs, `${id} onOcr`);
        const ms = Math.round(performance.now() - t0);
        console.info(`${LOG} OCR ${id} took ${ms} ms, result ${result === null ? 'null' : typeof result}`);
        if (!result || typeof result !== 'object') {
          console.info(`${LOG} OCR ${id} declined`);
          continue;
        }
        const ocr_text = typeof result.ocr_text === 'string' ? result.ocr_text : '';
        const alternative_description = typeof result.alternative_description === 'string' ? result.alternative_description : '';
        if (!ocr_text && !alternative_description) {
          console.info(`${LOG} OCR ${id} returned empty text`);
          continue;
        }
        console.info(`${LOG} posting enrichment for ${sessionID} from ${id}`);
        await fetch(`/api/v1/sessions/${encodeURIComponent(sessionID)}/enrich`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ fields: { ocr_text, alternative_description } }),
        });
        console.info(`${LOG} enrichment posted for ${sessionID}: ocr_text ${ocr_text.length} chars, alternative_description ${alternative_description.length} chars`);
        return true;
      } catch (err) {
        console.error(`${LOG} OCR ${id} failed after ${Math.round(performance.now() - t0)} ms:`, err);
      }
    }
    console.info(`${LOG} OCR chain exhausted for ${sessionID} — no enrichment produced`);
    return false;
  }
}

export default PluginLoader;
