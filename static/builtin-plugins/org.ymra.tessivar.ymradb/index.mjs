// The YmraDB destination: the server uploads the session to a content-addressed store.
import { appendGroups, group, normaliseSendOn, sendOnGroup, serverSend, trimmed } from '/static/lib/plugins/builtin/forms.js';

const SITE = 'https://ymradb.org';
const DEFAULT_BASE = '/tessivar/sessions';

export function setup(context) {
  const { elements } = context;

  class YmradbPlugin extends context.Plugin {
    static pluginID = 'org.ymra.tessivar.ymradb';
    static name = 'YmraDB';
    static version = '1.0.0';
    static icon = '\u{1F5C4}\uFE0F';
    static builtin = true;
  }

  class YmradbDestination extends context.Destination {
    static destinationID = 'org.ymra.tessivar.ymradb';
    static name = 'YmraDB';
    static description = `Upload sessions to a content-addressable YmraDB server. See ${SITE}`;

    renderConfigUI(container, currentConfig) {
      const config = currentConfig ?? {};
      const { p, a, input } = elements;
      appendGroups(
        container,
        p.class('settings-description')(
          'Each YmraDB destination is fully self-contained — server URL, API key, and base path. Learn more at ',
          a.href(SITE).target('_blank').rel('noopener noreferrer')('ymradb.org'),
          '.',
        ),
        sendOnGroup(
          elements,
          'ymradb-send-on',
          config.send_on,
          'Processed (default) waits for the enrichment, so the uploaded session carries the full searchable text. Capture uploads immediately on submit: lower latency, but ocr_text and alternative_description are empty.',
        ),
        group(elements, 'Server URL', 'ymradb-server-url', input.type('url').name('server_url').id('ymradb-server-url').placeholder('https://db.example.com').value(config.server_url ?? '')()),
        group(elements, 'API Key', 'ymradb-api-key', input.type('password').name('api_key').id('ymradb-api-key').autocomplete('off').placeholder('ymra_<key-id>_<secret>').value(config.api_key ?? '')()),
        group(elements, 'Base path', 'ymradb-base-path', input.type('text').name('base_path').id('ymradb-base-path').placeholder(DEFAULT_BASE).value(config.base_path || DEFAULT_BASE)()),
      );
    }

    validateConfig(config) {
      const url = trimmed(config.server_url);
      if (!url) return { valid: false, error: 'Server URL is required' };
      if (!/^https?:\/\//i.test(url)) return { valid: false, error: 'Server URL must start with http:// or https://' };
      const key = trimmed(config.api_key);
      if (!key) return { valid: false, error: 'API key is required' };
      let base = trimmed(config.base_path) || DEFAULT_BASE;
      if (!base.startsWith('/')) base = '/' + base;
      config.send_on = normaliseSendOn(config.send_on);
      config.server_url = url.replace(/\/+$/, '');
      config.api_key = key;
      config.base_path = base.replace(/\/+$/, '');
      return { valid: true };
    }

    onSend(session, _config, deliveryContext) {
      return serverSend(session, deliveryContext, 'YmraDB destination', 'ymradb send failed');
    }
  }

  context.register(YmradbPlugin);
  context.registerDestination(YmradbDestination);
}
