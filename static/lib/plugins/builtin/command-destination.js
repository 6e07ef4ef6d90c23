// The command destination: renders its stdin template for the session and has the server run the
// configured command with it. Served for plug-in authors; the page does not load it itself.
import { appendGroups, deliverRendered, group, textArea } from '/static/lib/plugins/builtin/forms.js';

// Arguments as stored: a list, or the lines of the form's text.
function argumentList(args) {
  if (Array.isArray(args)) return args.map(String);
  if (typeof args === 'string') return args.split(/\r?\n/).filter((line) => line !== '');
  return [];
}

export function setup(context) {
  const { elements } = context;

  class CommandPlugin extends context.Plugin {
    static pluginID = 'org.ymra.tessivar.command';
    static name = 'Command';
    static version = '1.0.0';
    static icon = '\u{1F4BB}';
  }

  class CommandDestination extends context.Destination {
    static destinationID = 'org.ymra.tessivar.command.exec';
    static name = 'Command';
    static description = 'Pipe session data to a local command or script';

    renderConfigUI(container, currentConfig) {
      const config = currentConfig ?? {};
      const { input } = elements;
      appendGroups(
        container,
        group(elements, 'Command Path', null, input.class('form-input').type('text').name('command').placeholder('/path/to/script.sh').value(config.command ?? '').required(true)()),
        group(elements, 'Arguments (one per line)', null, textArea(elements, 'args', 4, '--format=json\n--verbose', argumentList(config.args).join('\n'))),
        group(elements, 'Stdin Template (leave empty for raw JSON)', null, textArea(elements, 'template', 6, '{{session | JSON}}', config.template ?? '')),
      );
    }

    validateConfig(config) {
      if (!config.command) return { valid: false, error: 'Command path is required' };
      config.args = argumentList(config.args);
      return { valid: true };
    }

    async onSend(session, config) {
      const answer = await deliverRendered(this._context, session, config?.template, '/api/v1/deliver/command', (stdin) => ({
        command: config?.command,
        args: argumentList(config?.args),
        stdin,
      }));
      if (answer && answer.exit_code !== 0) throw new Error(`Command exited with code ${answer.exit_code}: ${answer.stderr ?? ''}`);
      return { success: true, stdout: answer?.stdout };
    }
  }

  context.register(CommandPlugin);
  context.registerDestination(CommandDestination);
}
