// The Email tab of the Settings view: the outgoing-mail configuration, saved a second after the
// last edit, and a test mail to an address the user enters.
import { authedFetch } from '../lib/auth-fetch.js';
import { wireExternal } from './client-dom.js';

const SAVE_DELAY_MS = 1000;
const FEEDBACK_MS = 5000;
// What the server shows in place of a stored secret.
export const SECRET_MASK = '--------';
const EMAIL_GUIDE = 'https://tessivar.org/docs/email-setup';

const esc = (v) => String(v ?? '').replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/"/g, '&quot;');

// The PUT body of the chosen provider from the form's current values. A secret field still
// holding the mask is left out: the server keeps the stored secret, and the mask is never saved.
export function buildEmailPayload(provider, f) {
  const fromName = (v) => v.trim() || 'Tessivar';
  const secret = (out, key, value) => {
    if (value !== SECRET_MASK) out[key] = value;
  };
  if (provider === 'oauth') {
    const out = { provider: 'oauth', oauth_provider: f.oauthProvider, client_id: f.clientId };
    secret(out, 'client_secret', f.clientSecret);
    secret(out, 'refresh_token', f.refreshToken);
    out.from_address = f.oauthFromAddress.trim();
    out.from_name = fromName(f.oauthFromName);
    out.token_url = f.tokenUrl.trim() || null;
    out.send_url = f.sendUrl.trim() || null;
    return out;
  }
  const port = parseInt(f.port, 10);
  const out = { provider: 'smtp', host: f.host.trim(), port: Number.isNaN(port) ? 0 : port, username: f.username };
  secret(out, 'password', f.password);
  out.from_address = f.fromAddress.trim();
  out.from_name = fromName(f.fromName);
  out.tls = f.tls;
  return out;
}

async function failureText(res, fallback) {
  const text = await res.text().catch(() => '');
  return text || fallback;
}

export const emailTab = (Base) =>
  class extends Base {
    async renderEmailTab() {
      const root = document.getElementById('email-tab-root');
      if (!root) return;
      root.textContent = 'Loading email configuration…';
      let config = {};
      try {
        const res = await fetch('/api/v1/email/config');
        if (res.ok) {
          const body = await res.json();
          if (body && typeof body === 'object' && body.configured !== false) config = body;
        }
      } catch {
        // an empty SMTP form
      }
      this.emailConfig = config;
      this.emailProvider = config.provider === 'oauth' ? 'oauth' : 'smtp';
      this._renderEmailForm(root);
    }

    _renderEmailForm(root) {
      const c = this.emailConfig || {};
      const smtp = this.emailProvider !== 'oauth';
      const opt = (value, label, selected) => `<option value="${value}"${selected ? ' selected' : ''}>${label}</option>`;
      const field = (label, id, type, value, extra = '') =>
        `<div class="form-group"><label for="${id}">${label}</label><input type="${type}" id="${id}" value="${esc(value)}"${extra}></div>`;
      const tls = c.tls === 'tls' || c.tls === 'none' ? c.tls : 'starttls';
      const oauthProvider = ['gmail', 'outlook', 'custom'].includes(c.oauth_provider) ? c.oauth_provider : 'gmail';
      root.innerHTML = `
        <h3>Email Configuration</h3>
        <p class="settings-description">Configure an email server here so Tessivar can deliver sessions via <strong>Email</strong>. Then add an Email destination with its recipient in the <a id="email-destinations-link" href="/?page=destinations">Destinations</a> tab (+ Add Destination). <a id="email-setup-docs-link" href="${EMAIL_GUIDE}" target="_blank" rel="noopener noreferrer">Email setup guide</a>.</p>
        <div id="email-feedback" class="email-feedback"></div>
        <form id="email-config-form" class="email-config-form" novalidate>
          <div class="form-group"><label for="email-provider">Provider</label>
            <ymra-select id="email-provider">${opt('smtp', 'SMTP', smtp)}${opt('oauth', 'OAuth', !smtp)}</ymra-select></div>
          <div id="email-smtp-fields"${smtp ? '' : ' class="is-hidden"'}>
            ${field('Host', 'email-host', 'text', c.host, ' placeholder="smtp.example.com"')}
            ${field('Port', 'email-port', 'number', c.port, ' placeholder="587"')}
            ${field('Username', 'email-username', 'text', c.username)}
            ${field('Password', 'email-password', 'password', c.password, ' placeholder="(stored on save)" autocomplete="new-password"')}
            ${field('From Address', 'email-from-address', 'email', c.from_address)}
            ${field('From Name', 'email-from-name', 'text', c.from_name || 'Tessivar', ' placeholder="Tessivar"')}
            <div class="form-group"><label for="email-tls">TLS</label>
              <ymra-select id="email-tls">${opt('starttls', 'STARTTLS', tls === 'starttls')}${opt('tls', 'TLS', tls === 'tls')}${opt('none', 'None', tls === 'none')}</ymra-select></div>
          </div>
          <div id="email-oauth-fields"${smtp ? ' class="is-hidden"' : ''}>
            <div class="form-group"><label for="email-oauth-provider">OAuth Provider</label>
              <ymra-select id="email-oauth-provider">${opt('gmail', 'Gmail', oauthProvider === 'gmail')}${opt('outlook', 'Outlook', oauthProvider === 'outlook')}${opt('custom', 'Custom', oauthProvider === 'custom')}</ymra-select></div>
            ${field('Client ID', 'email-client-id', 'text', c.client_id)}
            ${field('Client Secret', 'email-client-secret', 'password', c.client_secret, ' placeholder="(stored on save)" autocomplete="new-password"')}
            ${field('Refresh Token', 'email-refresh-token', 'password', c.refresh_token, ' placeholder="(stored on save)" autocomplete="new-password"')}
            ${field('From Address', 'email-oauth-from-address', 'email', c.from_address)}
            ${field('From Name', 'email-oauth-from-name', 'text', c.from_name || 'Tessivar', ' placeholder="Tessivar"')}
            ${field('Token URL <span class="settings-hint-muted">(custom only)</span>', 'email-token-url', 'url', c.token_url, ' placeholder="https://..."')}
            ${field('Send URL <span class="settings-hint-muted">(custom only)</span>', 'email-send-url', 'url', c.send_url, ' placeholder="https://..."')}
          </div>
          <div class="email-actions"><button type="button" class="secondary" id="email-test-btn">Send Test Email</button><span id="email-test-result" class="email-test-result" role="status" aria-live="polite"></span></div>
        </form>`;
      wireExternal(root.querySelector('#email-setup-docs-link'));
      root.querySelector('#email-destinations-link').addEventListener('click', (e) => {
        e.preventDefault();
        this.settingsTabs?.switchTo('destinations');
      });
      const form = root.querySelector('#email-config-form');
      const provider = root.querySelector('#email-provider');
      provider.addEventListener('change', () => {
        this.emailProvider = provider.value === 'oauth' ? 'oauth' : 'smtp';
        root.querySelector('#email-smtp-fields').classList.toggle('is-hidden', this.emailProvider !== 'smtp');
        root.querySelector('#email-oauth-fields').classList.toggle('is-hidden', this.emailProvider !== 'oauth');
      });
      let timer = null;
      const schedule = (e) => {
        if (e.target?.id === 'email-test-btn') return;
        clearTimeout(timer);
        timer = setTimeout(() => this._submitEmailConfig(root), SAVE_DELAY_MS);
      };
      form.addEventListener('input', schedule);
      form.addEventListener('change', schedule);
      form.addEventListener('submit', (e) => e.preventDefault());
      root.querySelector('#email-test-btn').addEventListener('click', () => this._sendTestEmail(root));
    }

    _buildEmailPayload(root) {
      const v = (id) => root.querySelector(`#${id}`)?.value ?? '';
      return buildEmailPayload(this.emailProvider, {
        host: v('email-host'),
        port: v('email-port'),
        username: v('email-username'),
        password: v('email-password'),
        fromAddress: v('email-from-address'),
        fromName: v('email-from-name'),
        tls: v('email-tls') || 'starttls',
        oauthProvider: v('email-oauth-provider') || 'gmail',
        clientId: v('email-client-id'),
        clientSecret: v('email-client-secret'),
        refreshToken: v('email-refresh-token'),
        oauthFromAddress: v('email-oauth-from-address'),
        oauthFromName: v('email-oauth-from-name'),
        tokenUrl: v('email-token-url'),
        sendUrl: v('email-send-url'),
      });
    }

    async _submitEmailConfig(root) {
      try {
        const res = await authedFetch('/api/v1/email/config', {
          method: 'PUT',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify(this._buildEmailPayload(root)),
        });
        if (!res.ok) throw new Error(await failureText(res, `Save failed (${res.status})`));
        try {
          const again = await fetch('/api/v1/email/config');
          if (again.ok) {
            const body = await again.json();
            if (body && typeof body === 'object' && body.configured !== false) this.emailConfig = body;
          }
        } catch {
          // the configuration just saved stays in force on the server
        }
      } catch (err) {
        this._showEmailFeedback(err.message, true);
      }
    }

    async _sendTestEmail() {
      const { YmraPrompt } = await import('/static/shared/components/ymra-prompt.js');
      const to = await YmraPrompt.show({
        title: 'Send Test Email',
        message: 'Recipient address:',
        defaultValue: this.emailConfig?.from_address || '',
        placeholder: 'you@example.com',
        okLabel: 'Send',
        cancelLabel: 'Cancel',
        inputType: 'email',
      });
      if (!to) {
        this._showEmailTestResult('Test email canceled.', false);
        return;
      }
      this._showEmailTestResult('Sending test email…', false);
      try {
        const res = await authedFetch('/api/v1/email/test', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ to }),
        });
        if (!res.ok) throw new Error(await failureText(res, `Test failed (${res.status})`));
        this._showEmailTestResult(`Test email sent to ${to}.`, false);
      } catch (err) {
        this._showEmailTestResult(err.message, true);
      }
    }

    // The test's outcome stays beside its button, where the user is looking, until the next test.
    _showEmailTestResult(message, isError) {
      const line = document.getElementById('email-test-result');
      if (!line) return;
      line.textContent = message;
      line.className = `email-test-result ${isError ? 'email-feedback--error' : 'email-feedback--ok'}`;
    }

    _showEmailFeedback(message, isError) {
      const line = document.getElementById('email-feedback');
      if (!line) return;
      line.textContent = message;
      line.className = `email-feedback ${isError ? 'email-feedback--error' : 'email-feedback--ok'}`;
      setTimeout(() => {
        line.textContent = '';
        line.className = 'email-feedback';
      }, FEEDBACK_MS);
    }
  };
