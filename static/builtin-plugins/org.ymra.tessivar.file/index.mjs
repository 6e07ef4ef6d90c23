// The File destination: writes the marked-up screenshot into a local folder.
import { appendGroups, contextFetch, group, hint, normaliseSendOn, sendOnGroup, trimmed } from '/static/lib/plugins/builtin/forms.js';

const DEFAULT_TEMPLATE = '{session_id}.png';

export function setup(context) {
  const { elements } = context;

  class FilePlugin extends context.Plugin {
    static pluginID = 'org.ymra.tessivar.file';
    static name = 'File';
    static version = '1.0.0';
    static icon = '\u{1F4C2}';
    static builtin = true;
  }

  class FileDestination extends context.Destination {
    static destinationID = 'org.ymra.tessivar.file';
    static name = 'File';
    static description =
      'Write the marked-up screenshot to a local filesystem path on submit. Use {date}/{time}/{timestamp}/{session_id} placeholders in the filename to keep separate captures from overwriting each other.';

    renderConfigUI(container, currentConfig) {
      const config = currentConfig ?? {};
      const { div, input, button, code } = elements;
      const pathInput = input.type('text').name('path').id('file-dest-path').placeholder('/home/you/screenshots/tessivar').value(config.path ?? '').build(document);
      const changed = () => {
        pathInput.dispatchEvent(new Event('input', { bubbles: true }));
        pathInput.dispatchEvent(new Event('change', { bubbles: true }));
      };
      const browse = button.type('button').class('secondary').id('file-dest-path-browse').onClick(async () => {
        try {
          const res = await fetch('/api/v1/pick-directory', { method: 'POST' });
          if (!res.ok) return;
          const body = await res.json();
          if (body?.path) {
            pathInput.value = body.path;
            changed();
          }
        } catch (err) {
          console.warn('file destination: pick-directory failed', err);
        }
      })('Browse...');
      const clear = button.type('button').class('secondary').id('file-dest-path-clear').title('Clear').onClick(() => {
        pathInput.value = '';
        changed();
      })('\u2715');
      appendGroups(
        container,
        sendOnGroup(
          elements,
          'file-dest-send-on',
          config.send_on,
          'Processed (default) waits for OCR and scene-description enrichment, so the saved file reflects the same session.json the rest of the dispatch sees. Capture writes the marked-up image the moment the session is stored: no OCR delay, no enriched fields.',
        ),
        group(
          elements,
          'Output directory',
          'file-dest-path',
          div.class('settings-path-row')(pathInput, browse, clear),
          hint(elements, 'Absolute path. Created if missing. The marked-up PNG is written here ', 'each time you Submit this destination.'),
        ),
        group(
          elements,
          'Filename template',
          'file-dest-template',
          input.type('text').name('template').id('file-dest-template').placeholder(DEFAULT_TEMPLATE).value(config.template || DEFAULT_TEMPLATE)(),
          hint(elements, 'Placeholders: ', code('{session_id}'), ', ', code('{date}'), ' (YYYYMMDD), ', code('{time}'), ' (HHMMSS), ', code('{timestamp}'), ' (ISO 8601). ', 'Default keeps one file per session.'),
        ),
      );
    }

    validateConfig(config) {
      const path = trimmed(config.path);
      if (!path) return { valid: false, error: 'Output directory is required' };
      config.send_on = normaliseSendOn(config.send_on);
      config.path = path;
      config.template = trimmed(config.template) || DEFAULT_TEMPLATE;
      return { valid: true };
    }

    async onSend(session, config, delivery) {
      const res = await contextFetch(this._context)('/api/v1/deliver/file', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ session_id: session?.id, path: config?.path, template: config?.template, destination_id: delivery?.destinationID }),
      });
      if (!res.ok) {
        const text = await res.text().catch(() => '');
        throw new Error(text || `file delivery failed (${res.status})`);
      }
      const body = await res.json();
      return { success: true, absolute: body?.absolute, bytes: body?.bytes };
    }
  }

  context.register(FilePlugin);
  context.registerDestination(FileDestination);
}
