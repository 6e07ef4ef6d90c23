// The About view: name, version and credits, and the self-update control that downloads, verifies
// and stages a signed release, follows the server's progress stream and reloads from the new program.
import { el, externalLink } from './client-dom.js';
import { authedFetch } from '../lib/auth-fetch.js';
import '../shared/components/ymra-confirm-button.js';
import '../shared/components/ymra-cycling-text.js';

const FALLBACK_VERSION = '0.11.0';
const HOLD_MS = 1000;
const RELAUNCH_POLL_MS = 500;
const RELAUNCH_LIMIT_MS = 60_000;
const MB = 1_048_576;
const MAKER = 'Ymra';
const DESIGNER = 'Ymra Studio';
const DESIGNER_TITLES = ['Chief Pixel Wrangler', 'Keeper of the Radial Menu', 'Director of Arrows', 'Head of Blur Affairs', 'Annotator-in-Chief'];
const CONTACT = 'hello@tessivar.org';
const SITE = 'https://tessivar.org';
const DOCS = 'https://tessivar.org/docs';
const YMRADB_SITE = 'https://ymradb.org';

const mb = (bytes) => (bytes / MB).toFixed(1);

function setButtonLabel(button, text) {
  button.setAttribute('label', text);
  const label = button.querySelector('.ymra-confirm-btn-label');
  if (label) label.textContent = text;
}

// A failed check as the user reads it: no transport text or address when the update server could
// not be reached (offline, no name service), which says nothing a user can act on.
export function updateFailureText(error) {
  const text = String(error);
  if (/^(network:|status fetch failed:)/.test(text)) return 'Could not reach the update server. Check your internet connection.';
  return `Update check failed: ${text}`;
}

// The update section's status line for a kept status: [text, extra class, accessible label].
export function updateStatusLine(s) {
  if (s?.available && s.latest_version)
    return [`Version ${s.latest_version} is available.`, '', `Hold to update Tessivar to v${s.latest_version}`];
  if (s?.error) return [updateFailureText(s.error), 'about-update-status--error', 'Tessivar update check failed'];
  if (s?.latest_version) return ["You're up to date.", '', 'Tessivar is up to date'];
  if (s?.last_checked) return ['No update is available for this platform.', '', 'No Tessivar update is available for this platform'];
  return ['Checking for updates...', 'about-update-status--pending', 'Checking for Tessivar updates'];
}

// The button label and progress for one line of the apply stream; `error` is set by an error line.
export function applyPhase(line) {
  switch (line?.phase) {
    case 'downloading': {
      const bytes = Number(line.bytes) || 0;
      const total = Number(line.total) || 0;
      return total > 0
        ? { progress: (bytes / total) * 100, label: `Updating… ${mb(bytes)} / ${mb(total)} MB` }
        : { progress: 0, label: `Updating… ${mb(bytes)} MB` };
    }
    case 'verifying':
      return { progress: 100, label: 'Verifying signature…' };
    case 'staging':
      return { label: 'Staging update…' };
    case 'complete':
      return { label: 'Restarting…' };
    case 'error':
      return { error: typeof line.message === 'string' && line.message ? line.message : 'unknown error' };
    default:
      return null;
  }
}

export const withAbout = (Base) =>
  class extends Base {
    constructor() {
      super();
      this.updateInfo = null;
      this._updateInFlight = false;
    }

    async _refreshUpdateInfo(force = false) {
      if (this._updateInFlight) return;
      this._updateInFlight = true;
      const previous = this.updateInfo || {};
      try {
        const res = force
          ? await fetch('/api/v1/update/check', { method: 'POST', cache: 'no-store' })
          : await fetch('/api/v1/update/status', { cache: 'no-store' });
        if (res.ok) this.updateInfo = await res.json();
        else this.updateInfo = { ...previous, available: false, error: `update check returned HTTP ${res.status}` };
      } catch (err) {
        console.error('[update] status fetch failed:', err);
        this.updateInfo = { ...previous, available: false, error: `status fetch failed: ${err.message}` };
      } finally {
        this._updateInFlight = false;
        this._applyUpdateBadge();
        if (this.currentView === 'about') this.renderAbout();
      }
    }

    _applyUpdateBadge() {
      this.nav?.querySelector('.client-nav-item[data-view="about"]')?.classList.toggle('has-update', this.updateInfo?.available === true);
    }

    async renderAbout() {
      const generation = (this._aboutGeneration = (this._aboutGeneration || 0) + 1);
      let version = FALLBACK_VERSION;
      try {
        const res = await fetch('/api/v1/server/info');
        if (res.ok) {
          const info = await res.json();
          if (typeof info?.version === 'string' && info.version.trim()) version = info.version.trim();
        }
      } catch {
        // the built-in version
      }
      // A later rebuild, or a move to another view, has taken the pane meanwhile.
      if (generation !== this._aboutGeneration || this.currentView !== 'about') return;

      const s = this.updateInfo;
      const hasResult = Boolean(s && (s.latest_version || s.error || s.last_checked));
      if (!hasResult && !this._updateInFlight) this._refreshUpdateInfo(true);
      const [text, extra, aria] = updateStatusLine(s);
      const available = Boolean(s?.available && s.latest_version);
      const button = el('ymra-confirm-button', {
        class: 'about-update-btn',
        duration: String(HOLD_MS),
        'confirmed-text': 'Updating…',
        label: available ? `Update to v${s.latest_version}` : 'Update',
        'aria-label': aria,
        disabled: !available,
      });
      const status = el('span', { class: ['about-update-status', extra].filter(Boolean).join(' ') }, text);
      button.addEventListener('confirm', () => this._applyUpdate(button, status));

      const link = (url, text) => externalLink(url, text, { class: 'about-link' });
      const section = (cls, heading, ...content) => el('section', { class: `about-section ${cls}` }, el('h3', {}, heading), ...content);
      const cycling = el('ymra-cycling-text', { title: 'Click me', 'default-text': DESIGNER });
      cycling.variants = [DESIGNER, ...DESIGNER_TITLES];
      const body = el(
        'div',
        { class: 'about-page' },
        el(
          'section',
          { class: 'about-section about-section--hero' },
          el('h2', {}, `Tessivar v${version}`),
          el('p', {}, 'Visually audit your screen, annotate with drawing and comment tools, and submit structured snapshots to any external consumer.'),
        ),
        section('about-section--update', 'Updates', el('div', { class: 'about-update-row' }, button, status)),
        section('about-section--developer', 'Developer', el('p', {}, MAKER)),
        section('about-section--design', 'Primary engineering & product design', el('p', {}, cycling)),
        section('about-section--email', 'Email', el('p', {}, link(`mailto:${CONTACT}`, CONTACT))),
        section('about-section--links', 'Links', el('p', {}, link(SITE, 'tessivar.org'), el('span', { class: 'about-link-sep' }, ' · '), link(DOCS, 'Documentation'))),
        section(
          'about-section--ymradb',
          'Built on YmraDB',
          el('p', {}, 'Every captured session is stored locally in an ', link(YMRADB_SITE, 'YmraDB'), ' store — an embedded structured-document database. ', 'Browseable, searchable, yours.'),
        ),
      );
      this.content.replaceChildren(el('h2', {}, 'About'), body);
    }

    async _applyUpdate(button, status) {
      const previous = this.updateInfo?.current_version;
      // The attributes outlive the button's own reset after its confirmation; the label element
      // shows the text at once, also while the confirmed look holds the label.
      const setProgress = (p) => button.setAttribute('progress', String(Math.min(100, Math.max(0, p))));
      const setLabel = (text) => setButtonLabel(button, text);
      status.hidden = true;
      button.classList.remove('about-update-btn-error');
      button.classList.add('applying');
      setLabel('Updating…');
      button.disabled = true;
      setProgress(0);
      try {
        const res = await authedFetch('/api/v1/update/apply', { method: 'POST' });
        if (!res.ok) {
          const text = await res.text().catch(() => '');
          throw new Error(`HTTP ${res.status}${text ? `: ${text}` : ''}`);
        }
        let failure = null;
        const take = (raw) => {
          if (!raw.trim()) return;
          let line;
          try {
            line = JSON.parse(raw);
          } catch {
            return;
          }
          const step = applyPhase(line);
          if (!step) return;
          if (step.error) failure = step.error;
          if (typeof step.progress === 'number') setProgress(step.progress);
          if (step.label) setLabel(step.label);
        };
        const reader = res.body.getReader();
        const decoder = new TextDecoder();
        let pending = '';
        for (;;) {
          const { done, value } = await reader.read();
          if (done) break;
          pending += decoder.decode(value, { stream: true });
          let nl;
          while ((nl = pending.indexOf('\n')) >= 0) {
            take(pending.slice(0, nl));
            pending = pending.slice(nl + 1);
          }
        }
        // A last line without a line feed (a final error above all) is still a line.
        take(pending + decoder.decode());
        if (failure) throw new Error(failure);
        setLabel('Restarting…');
        await this._pollForRelaunchAndReload(previous, button);
      } catch (err) {
        console.error('[update] apply failed:', err);
        button.classList.add('about-update-btn-error');
        button.classList.remove('applying');
        button.disabled = false;
        setLabel(`Update failed: ${err.message}`);
      }
    }

    async _pollForRelaunchAndReload(previousVersion, button) {
      const started = Date.now();
      while (Date.now() - started < RELAUNCH_LIMIT_MS) {
        await new Promise((r) => setTimeout(r, RELAUNCH_POLL_MS));
        try {
          const res = await fetch('/api/v1/server/info', { cache: 'no-store' });
          if (res.ok) {
            const info = await res.json();
            if (typeof info?.version === 'string' && info.version && info.version !== previousVersion) {
              location.reload();
              return;
            }
          }
        } catch {
          // the old program has exited and the new one is starting
        }
      }
      setButtonLabel(button, 'Restart took too long. Please relaunch Tessivar manually.');
    }
  };
