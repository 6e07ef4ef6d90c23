// The client's Settings view: its tab frame, the General tab with the global hotkey recorder, and the
// Email tab. General settings are merged by the server key by key, so each change posts only its key.
import { el, postJSON } from './client-dom.js';
import { authedFetch } from '../lib/auth-fetch.js';
import { showToast } from '../shared/components/ymra-toast.js';
import '../shared/components/ymra-tab-view.js';
import '../shared/components/ymra-select.js';
import '../shared/components/ymra-checkbox.js';
import { emailTab } from './client-email.js';
import { startTools } from './canvas/tools/index.js';

export const DEFAULT_HOTKEY = 'Ctrl+Backquote';
export const DEFAULT_TEMPLATE = 'Screenshot_{date}_{time}.png';
const PATH_PLACEHOLDER = 'Not configured — screenshots saved to database only';
const CAPTURE_POLL_MS = 200;

// The tools a capture can start with, by label, and "Last used".
export const START_TOOLS = [...startTools(), ['last-used', 'Last used']].sort(([, a], [, b]) => (a < b ? -1 : a > b ? 1 : 0));

const MODIFIER_CODES = new Set(['ControlLeft', 'ControlRight', 'ShiftLeft', 'ShiftRight', 'AltLeft', 'AltRight', 'MetaLeft', 'MetaRight']);

// The shortcut text the server's registration reads: modifiers in a fixed order, then the key's code.
export function comboText({ ctrl, shift, alt, meta }, code) {
  return [ctrl && 'Ctrl', shift && 'Shift', alt && 'Alt', meta && 'Super', code].filter(Boolean).join('+');
}

const MODIFIER_NAMES = [
  ['Ctrl', ['ctrl', 'control', 'commandorcontrol', 'cmdorctrl', 'cmdorcontrol', 'commandorctrl']],
  ['Shift', ['shift']],
  ['Alt', ['alt', 'option']],
  ['Super', ['super', 'cmd', 'command', 'meta']],
];
const KEY_LABELS = {
  Backquote: '`', Minus: '-', Equal: '=', BracketLeft: '[', BracketRight: ']', Backslash: '\\', Semicolon: ';',
  Quote: "'", Comma: ',', Period: '.', Slash: '/', Escape: 'Esc', ArrowUp: 'Up', ArrowDown: 'Down',
  ArrowLeft: 'Left', ArrowRight: 'Right', PageUp: 'Page Up', PageDown: 'Page Down', PrintScreen: 'Print Screen',
  ScrollLock: 'Scroll Lock', NumLock: 'Num Lock', CapsLock: 'Caps Lock', NumpadAdd: 'Num +', NumpadSubtract: 'Num -',
  NumpadMultiply: 'Num *', NumpadDivide: 'Num /', NumpadDecimal: 'Num .', NumpadEnter: 'Num Enter', NumpadEqual: 'Num =',
};

// A stored shortcut ("Ctrl+Alt+KeyP", or the shell's "control+alt+KeyP") as a person reads it
// ("Ctrl+Alt+P"); text that is not a shortcut is shown as it is.
export function hotkeyLabel(text) {
  const raw = String(text ?? '').trim();
  const tokens = raw.split('+').map((t) => t.trim());
  const key = tokens.pop();
  if (!key || tokens.some((t) => !t)) return raw;
  const held = new Set();
  for (const t of tokens) {
    const modifier = MODIFIER_NAMES.find(([, names]) => names.includes(t.toLowerCase()));
    if (!modifier) return raw;
    held.add(modifier[0]);
  }
  let label = KEY_LABELS[key] ?? key;
  if (/^Key[A-Za-z]$/.test(key)) label = key.slice(3).toUpperCase();
  else if (/^Digit[0-9]$/.test(key)) label = key.slice(5);
  else if (/^Numpad[0-9]$/.test(key)) label = `Num ${key.slice(6)}`;
  else if (/^[a-z]$/.test(key)) label = key.toUpperCase();
  return [...MODIFIER_NAMES.map(([name]) => name).filter((n) => held.has(n)), label].join('+');
}

// The stored shortcut, or the one the program registers when none is stored.
export function storedHotkey(settings) {
  return typeof settings?.hotkey === 'string' && settings.hotkey.trim() ? settings.hotkey.trim() : DEFAULT_HOTKEY;
}

// The stored opacity in percent, clamped to what the slider offers.
export function storedOpacity(settings) {
  const v = typeof settings.menu_opacity === 'number' ? settings.menu_opacity : settings.menu_transparency;
  return typeof v === 'number' && Number.isFinite(v) ? Math.min(100, Math.max(50, v)) : null;
}

const row = (label, ...content) => el('div', { class: 'form-group settings-row' }, el('label', { class: 'settings-label' }, label), ...content);
const hint = (...content) => el('p', { class: 'settings-hint' }, ...content);

export const withSettings = (Base) =>
  class extends emailTab(Base) {
    constructor() {
      super();
      this.settingsLoaded = false;
      this._settingsChannel = null;
      this._hotkey = null; // the recording in progress: {phase, previous, mods, poll, listener}
    }

    _settingsBus() {
      if (!this._settingsChannel && typeof BroadcastChannel === 'function') this._settingsChannel = new BroadcastChannel('tessivar');
      return this._settingsChannel;
    }

    renderSettings() {
      const tabs = el('ymra-tab-view', { class: 'settings-tabs' });
      const tab = (name, label, ...content) => el('ymra-tab', { name, label }, ...content);
      const general = this._buildGeneralSection();
      const destinations = this.createDestinationsSection();
      const email = el('section', { class: 'settings-section settings-section--email' }, el('div', { id: 'email-tab-root' }));
      const plugins = this._buildPluginsSection();
      tabs.append(
        tab('general', 'General', general),
        tab('destinations', 'Destinations', destinations),
        tab('email', 'Email', email),
        tab('plugins', 'Plugins', plugins),
      );
      if (this.pendingSettingsTab) {
        tabs.setAttribute('active', this.pendingSettingsTab);
        this.pendingSettingsTab = null;
      }
      this.settingsTabs = tabs;
      this.content.replaceChildren(el('h2', {}, 'Settings'), tabs);

      this.loadSettings();
      this.loadDestinations().catch((err) => console.error('Failed to load destinations:', err));
      this.renderEmailTab();
      this.loadInstalledPlugins().catch((err) => console.error('Failed to load plugins:', err));
    }

    _buildGeneralSection() {
      const path = el('input', { type: 'text', id: 'screenshot-path', readonly: true, placeholder: PATH_PLACEHOLDER });
      const template = el('input', { type: 'text', id: 'screenshot-template', placeholder: DEFAULT_TEMPLATE, title: 'Available template variables:\n{date} — current date, YYYYMMDD (e.g. 20260503)\n{time} — current time, HHMMSS (e.g. 143010)\n{timestamp} — full ISO 8601 timestamp (e.g. 2026-05-03T14:30:10Z)' });
      template.value = DEFAULT_TEMPLATE;
      const opacity = el('input', { type: 'range', id: 'menu-opacity', min: '50', max: '100', step: '1' });
      opacity.value = '100';
      const readout = el('span', { id: 'menu-opacity-value', class: 'settings-readout' }, '100%');
      const startTool = el('ymra-select', { id: 'start-tool', value: 'last-used' }, START_TOOLS.map(([v, label]) => el('option', { value: v }, label)));
      const chip = el('span', { id: 'hotkey-display', class: 'hotkey-chip' }, hotkeyLabel(DEFAULT_HOTKEY));
      const change = el('button', { type: 'button', class: 'secondary', id: 'hotkey-change-btn' }, 'Change...');
      const cancel = el('button', { type: 'button', class: 'secondary', id: 'hotkey-cancel-btn', hidden: true }, 'Cancel');
      const autoStart = el('ymra-checkbox', { id: 'auto-start' }, 'Launch Tessivar on system start');
      const noHints = el('ymra-checkbox', { id: 'disable-cursor-hints' }, 'Disable mouse cursor hints');
      const destinationsLink = el('a', { href: '/?page=destinations' }, 'File Destination');
      destinationsLink.addEventListener('click', (e) => {
        e.preventDefault();
        this.settingsTabs?.switchTo('destinations');
      });

      const section = el(
        'section',
        { class: 'settings-section settings-section--general' },
        el('h3', {}, 'Fullscreen Export'),
        el(
          'p',
          { class: 'settings-description' },
          'Fullscreen exports are a place on your filesystem where we store the full screen capture for every screenshot taken ',
          el('em', {}, 'before markup'),
          ' is applied. If you want to save the ',
          el('em', {}, 'marked up version'),
          ' of your screen capture to your filesystem, setup a ',
          destinationsLink,
          ', Enable it, and select it as an active "Destination".',
        ),
        row(
          'Save full, unmarked screen captures to:',
          el(
            'div',
            { class: 'settings-inline' },
            path,
            el('button', { type: 'button', class: 'secondary', id: 'browse-screenshot-path', onclick: () => this._browseScreenshotPath(path) }, 'Browse...'),
            el('button', { type: 'button', class: 'secondary', id: 'clear-screenshot-path', title: 'Clear', onclick: () => { path.value = ''; this.patchSettings({ screenshot_path: '' }); } }, '✕'),
          ),
        ),
        row(
          'File name template:',
          template,
          hint('Variables: {date} → 20260503, {time} → 143010, {timestamp} → full ISO.', ' ', el('span', { class: 'settings-hint-muted' }, '(hover the field for a full reference)')),
        ),
        row(
          'Menu opacity:',
          el('div', { class: 'settings-inline' }, opacity, readout),
          hint('Opacity of the radial tool menu while it’s open. 100% is fully opaque; lower values let the screen behind show through.'),
        ),
        row('Start tool:', startTool, hint('Which tool is auto-selected when a new screen capture starts. "Last used" remembers what you had selected on your previous capture.')),
        row(
          'Screenshot hotkey:',
          el('div', { class: 'settings-inline' }, chip, change, cancel),
          hint('Global keyboard shortcut to trigger a screen capture. Click "Change..." and press the key combination you want.'),
        ),
        el('div', { class: 'form-group settings-row' }, autoStart, hint('When enabled, Tessivar starts automatically when you log in. Useful so the hotkey is always ready.')),
        el(
          'div',
          { class: 'form-group settings-row' },
          noHints,
          hint('Suppress the small floating text that follows the cursor in the overlay (current tool name + tip-of-the-day). The text-blend can be distracting on dense screenshots.'),
        ),
      );

      template.addEventListener('change', () => this.patchSettings({ screenshot_template: template.value }));
      opacity.addEventListener('input', () => {
        readout.textContent = `${opacity.value}%`;
        this._settingsBus()?.postMessage({ type: 'settings-preview', settings: { menu_opacity: Number(opacity.value) } });
      });
      opacity.addEventListener('change', () => this.patchSettings({ menu_opacity: Number(opacity.value) }));
      startTool.addEventListener('change', () => this.patchSettings({ start_tool: startTool.value }));
      autoStart.addEventListener('change', () => {
        this.patchSettings({ auto_start: autoStart.checked });
        this._applyAutostart(autoStart.checked);
      });
      noHints.addEventListener('change', () => this.patchSettings({ disable_cursor_hints: noHints.checked }));
      change.addEventListener('click', () => this._startHotkeyRecording(chip, change, cancel));
      cancel.addEventListener('click', () => this._stopHotkeyRecording(null));
      this._general = { path, template, opacity, readout, startTool, chip, autoStart, noHints };
      return section;
    }

    async _browseScreenshotPath(field) {
      try {
        const res = await fetch('/api/v1/pick-directory', { method: 'POST' });
        if (!res.ok || res.status === 204) return;
        const text = await res.text();
        if (!text) return;
        const picked = JSON.parse(text)?.path;
        if (typeof picked !== 'string') return;
        field.value = picked;
        this.patchSettings({ screenshot_path: picked });
      } catch (err) {
        console.error('Failed to open folder picker:', err);
      }
    }

    async loadSettings() {
      const g = this._general;
      try {
        const res = await fetch('/api/v1/settings');
        if (!res.ok) return;
        const s = await res.json();
        if (!s || typeof s !== 'object') return;
        if (typeof s.screenshot_path === 'string' && s.screenshot_path) g.path.value = s.screenshot_path;
        if (typeof s.screenshot_template === 'string' && s.screenshot_template) g.template.value = s.screenshot_template;
        const opacity = storedOpacity(s);
        if (opacity !== null) {
          g.opacity.value = String(opacity);
          g.readout.textContent = `${g.opacity.value}%`;
        }
        g.startTool.value = typeof s.start_tool === 'string' && s.start_tool ? s.start_tool : 'last-used';
        // A recording in progress owns the chip; it restores or replaces the text itself.
        const hotkey = hotkeyLabel(storedHotkey(s));
        if (this._hotkey) this._hotkey.previous = hotkey;
        else g.chip.textContent = hotkey;
        g.autoStart.checked = s.auto_start === true;
        g.noHints.checked = s.disable_cursor_hints === true;
      } catch (err) {
        console.error('Failed to load settings:', err);
      } finally {
        this.settingsLoaded = true;
      }
    }

    async patchSettings(patch) {
      // Change events fired while the form is built would store its defaults over the user's values.
      if (!this.settingsLoaded) return;
      if (!patch || typeof patch !== 'object' || Array.isArray(patch) || !Object.keys(patch).length) return;
      this._settingsBus()?.postMessage({ type: 'settings-changed', settings: patch });
      try {
        // The export folder and file name need the pages' token; every patch carries it.
        await authedFetch('/api/v1/settings', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(patch) });
      } catch (err) {
        console.error('Failed to save settings:', err);
      }
    }

    // --- hotkey recording ------------------------------------------------------------------------

    async _startHotkeyRecording(chip, change, cancel) {
      if (this._hotkey) return;
      const rec = { phase: 'preparing', previous: chip.textContent, mods: null, chip, change, cancel, poll: null, listener: null, hidden: null };
      this._hotkey = rec;
      // A window closed or hidden mid-recording ends it: the shortcut must capture again.
      rec.hidden = () => {
        if (document.visibilityState === 'hidden') this._stopHotkeyRecording(null);
      };
      document.addEventListener('visibilitychange', rec.hidden);
      change.disabled = true;
      chip.classList.add('recording');
      chip.textContent = 'Preparing...';
      change.hidden = true;
      cancel.hidden = false;
      // The answer comes first: a press of the current shortcut must not open the overlay and take
      // the focus away before the page listens.
      try {
        await postJSON('/api/v1/hotkey/suspend', { suspended: true });
      } catch (err) {
        console.error('hotkey/suspend start failed:', err);
      }
      change.disabled = false;
      if (this._hotkey !== rec) return; // cancelled while preparing
      rec.phase = 'recording';
      rec.mods = { ctrl: false, shift: false, alt: false, meta: false };
      chip.textContent = 'Press a key combination... (Esc to cancel)';
      rec.listener = (e) => this._onHotkeyKey(e, rec);
      document.addEventListener('keydown', rec.listener, true);
      document.addEventListener('keyup', rec.listener, true);
      rec.poll = setInterval(() => this._pollCapturedHotkey(rec), CAPTURE_POLL_MS);
    }

    async _pollCapturedHotkey(rec) {
      try {
        const res = await fetch('/api/v1/hotkey/captured', { cache: 'no-store' });
        if (!res.ok) return;
        const body = await res.json();
        if (typeof body?.hotkey === 'string' && body.hotkey && this._hotkey === rec && rec.phase === 'recording') this._takeHotkey(body.hotkey);
      } catch (err) {
        console.error('hotkey/captured poll failed:', err);
      }
    }

    _onHotkeyKey(e, rec) {
      const recording = this._hotkey === rec && rec.phase === 'recording';
      console.info(`[hotkey-capture] ${e.type} code=${e.code} ctrl=${e.ctrlKey} shift=${e.shiftKey} alt=${e.altKey} meta=${e.metaKey} recording=${recording}`);
      if (!recording) return;
      e.preventDefault();
      e.stopPropagation();
      const anyModifier = e.ctrlKey || e.shiftKey || e.altKey || e.metaKey;
      if (e.type === 'keydown' && e.code === 'Escape' && !anyModifier) {
        this._stopHotkeyRecording(null);
        return;
      }
      if (MODIFIER_CODES.has(e.code)) {
        rec.mods = { ctrl: e.ctrlKey, shift: e.shiftKey, alt: e.altKey, meta: e.metaKey };
        return;
      }
      const combo = comboText(
        { ctrl: e.ctrlKey || rec.mods.ctrl, shift: e.shiftKey || rec.mods.shift, alt: e.altKey || rec.mods.alt, meta: e.metaKey || rec.mods.meta },
        e.code,
      );
      console.info(`[hotkey-capture] committing combo=${combo} from ${e.type}`);
      this._takeHotkey(combo);
    }

    _takeHotkey(combo) {
      const rec = this._hotkey;
      if (!rec) return;
      rec.chip.textContent = hotkeyLabel(combo);
      this._stopHotkeyRecording(combo);
      this.patchSettings({ hotkey: combo });
      this._applyHotkey(combo);
    }

    // Ends a recording (with a result, by Escape, Cancel or leaving the view) and resumes the shortcut.
    _stopHotkeyRecording(result) {
      const rec = this._hotkey;
      if (!rec) return;
      this._hotkey = null;
      rec.chip.classList.remove('recording');
      rec.change.hidden = false;
      rec.cancel.hidden = true;
      if (rec.listener) {
        document.removeEventListener('keydown', rec.listener, true);
        document.removeEventListener('keyup', rec.listener, true);
      }
      clearInterval(rec.poll);
      document.removeEventListener('visibilitychange', rec.hidden);
      if (result === null) rec.chip.textContent = rec.previous;
      postJSON('/api/v1/hotkey/suspend', { suspended: false }).catch((err) => console.error('hotkey/suspend resume failed:', err));
    }

    async _applyHotkey(hotkey) {
      try {
        const res = await postJSON('/api/v1/hotkey', { hotkey });
        if (res.ok) {
          showToast(`Hotkey changed to ${hotkeyLabel(hotkey)}`, 'success');
        } else {
          console.error(`Failed to apply hotkey: HTTP ${res.status}`, await res.text().catch(() => ''));
          showToast('Failed to apply hotkey', 'error');
        }
      } catch (err) {
        console.error('Failed to apply hotkey:', err);
        showToast('Failed to apply hotkey', 'error');
      }
    }

    async _applyAutostart(enabled) {
      try {
        await postJSON('/api/v1/autostart', { enabled });
      } catch (err) {
        console.error('Failed to update autostart:', err);
        showToast('Failed to update autostart', 'error');
      }
    }

    // Leaving the Settings view must not leave the global shortcut suspended.
    leaveSettings() {
      this._stopHotkeyRecording(null);
    }
  };
