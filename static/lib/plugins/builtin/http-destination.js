// The HTTP web-hook destination: renders its body template for the session and has the server
// send it to the configured address. Served for plug-in authors; the page does not load it itself.
import { appendGroups, deliverRendered, group, textArea } from '/static/lib/plugins/builtin/forms.js';

const METHODS = ['POST', 'PUT', 'GET'];

export function setup(context) {
  const { elements } = context;

  class HTTPPlugin extends context.Plugin {
    static pluginID = 'org.ymra.tessivar.http';
    static name = 'HTTP Webhook';
    static version = '1.0.0';
    static icon = '\u{1F310}';
  }

  class HTTPDestination extends context.Destination {
    static destinationID = 'org.ymra.tessivar.http.webhook';
    static name = 'HTTP Webhook';
    static description = 'Send session data to any HTTP endpoint';

    renderConfigUI(container, currentConfig) {
      const config = currentConfig ?? {};
      const { input, select, option } = elements;
      const stored = METHODS.includes(config.method) ? config.method : 'POST';
      const headers = config.headers && typeof config.headers === 'object' ? Object.entries(config.headers).map(([k, v]) => `${k}: ${v}`).join('\n') : '';
      const methodSelect = select.class('form-select').name('method')(...METHODS.map((m) => option.value(m)(m))).build(document);
      methodSelect.value = stored;
      appendGroups(
        container,
        group(elements, 'URL', null, input.class('form-input').type('url').name('url').placeholder('https://example.com/webhook').value(config.url ?? '').required(true)()),
        group(elements, 'Method', null, methodSelect),
        group(elements, 'Headers (one per line, Key: Value)', null, textArea(elements, 'headers', 4, 'Authorization: Bearer xxx\nContent-Type: application/json', headers)),
        group(elements, 'Body Template (leave empty for raw JSON)', null, textArea(elements, 'template', 6, '{{session | JSON}}', config.template ?? '')),
      );
    }

    validateConfig(config) {
      if (!config.url) return { valid: false, error: 'URL is required' };
      try {
        new URL(config.url);
      } catch {
        return { valid: false, error: 'URL is not valid' };
      }
      return { valid: true };
    }

    async onSend(session, config, deliveryContext) {
      const headers = { ...(config?.headers && typeof config.headers === 'object' ? config.headers : {}) };
      if (!headers['Content-Type']) headers['Content-Type'] = 'application/json';
      const answer = await deliverRendered(this._context, session, config?.template, '/api/v1/deliver/http', (body) => ({
        url: config?.url,
        method: config?.method || 'POST',
        headers,
        body,
        // The list shows secret headers masked: the server sends the stored ones for this destination.
        ...(deliveryContext?.destinationID ? { destination_id: deliveryContext.destinationID } : {}),
      }));
      if (typeof answer?.status === 'number' && answer.status >= 400) throw new Error(`Remote server returned ${answer.status}: ${answer.body ?? ''}`);
      return { success: true };
    }
  }

  context.register(HTTPPlugin);
  context.registerDestination(HTTPDestination);
}
