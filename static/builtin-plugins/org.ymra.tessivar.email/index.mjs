// The Email destination: the server mails the composite screenshot with the shared credentials.
import { appendGroups, group, normaliseSendOn, sendOnGroup, serverSend, trimmed } from '/static/lib/plugins/builtin/forms.js';

const DEFAULT_SUBJECT = 'Tessivar session: {{ sessionID }}';
const EACH_LINE = '{{ comments >> EACH("- {{ text }}") >> JOIN("\\n") }}';
const VARIABLES = [
  ['sessionID', 'the session id'],
  ['date', 'capture date, YYYYMMDD (e.g. 20260503)'],
  ['time', 'capture time, HHMMSS (e.g. 143010)'],
  ['timestamp', 'full ISO 8601 capture timestamp'],
  ['commentCount', 'number of comments on the session'],
  ['comments', 'array of comment objects with { text, imageURL, ... }'],
  ['screenshotURL', 'fully-qualified URL to the screenshot PNG'],
  ['ocrText', 'extracted on-screen text (empty if no OCR plugin enriched)'],
  ['alternativeDescription', 'AI-generated scene description (empty if no OCR plugin enriched)'],
];
const TEMPLATE_TOOLTIP = [
  'Template syntax: {{ name }} for variables, {{ name >> MODIFIER(arg) >> MODIFIER(arg) }} to pipe through modifiers.',
  '',
  'Available variables:',
  ...VARIABLES.map(([n, m]) => `  ${n.padEnd(23)}— ${m}`),
  '',
  'Iterating arrays uses the EACH / JOIN modifiers:',
  `  ${EACH_LINE}`,
].join('\n');
const SUBJECT_TOOLTIP = `${TEMPLATE_TOOLTIP}\n\n(Subject lines should stay short — pick one or two variables.)`;
export const DEFAULT_BODY = [
  "I've captured a new screen annotation session for your review.",
  '',
  'Session ID: {{ sessionID }}',
  'Captured: {{ date }}',
  'Comments: {{ commentCount }}',
  '',
  "What's on screen:",
  '{{ alternativeDescription }}',
  '',
  'On-screen text (OCR):',
  '{{ ocrText }}',
  '',
  'Comments:',
  EACH_LINE,
  '',
  '(See attached screenshot above.)',
].join('\n');

export function setup(context) {
  const { elements } = context;
  const monoList = (names) => names.flatMap((n, i) => (i ? [', ', elements.span.class('mono')(`{{ ${n} }}`)] : [elements.span.class('mono')(`{{ ${n} }}`)]));

  class EmailPlugin extends context.Plugin {
    static pluginID = 'org.ymra.tessivar.email';
    static name = 'Email';
    static version = '1.0.0';
    static icon = '\u2709\uFE0F';
    static builtin = true;
  }

  class EmailDestination extends context.Destination {
    static destinationID = 'org.ymra.tessivar.email';
    static name = 'Email';
    static description =
      "Email a session's composite screenshot. Uses the shared SMTP/OAuth credentials from Settings → Email; configure those once and add as many recipient destinations as you like.";

    renderConfigUI(container, currentConfig) {
      const config = currentConfig ?? {};
      const { input, textarea, div, span } = elements;
      appendGroups(
        container,
        sendOnGroup(
          elements,
          'email-send-on',
          config.send_on,
          'Processed (default) waits for OCR and scene description, so the body template has values for {{ ocrText }} and {{ alternativeDescription }}. Capture sends the email the moment the session is stored; those two fields are empty in the rendered body.',
        ),
        group(elements, 'Recipient address', 'email-to', input.type('email').name('to').id('email-to').placeholder('you@example.com').value(config.to ?? '')()),
        group(
          elements,
          'Subject (template)',
          'email-subject',
          input.type('text').name('subject').id('email-subject').placeholder(DEFAULT_SUBJECT).title(SUBJECT_TOOLTIP).value(config.subject || DEFAULT_SUBJECT)(),
          div.class('form-hint')(
            'Variables: ',
            monoList(['sessionID', 'date', 'time', 'timestamp', 'commentCount', 'ocrText', 'alternativeDescription']),
            '. ',
            span.class('muted')('(hover the field for full syntax)'),
          ),
        ),
        group(
          elements,
          'Body (template)',
          'email-body',
          textarea.class('form-textarea').name('template').id('email-body').rows('10').title(TEMPLATE_TOOLTIP)(config.template || DEFAULT_BODY),
          div.class('form-hint')(
            'Body of the outgoing email. ',
            'Variables: ',
            monoList(['sessionID', 'date', 'commentCount', 'comments', 'ocrText', 'alternativeDescription']),
            '. Iterate arrays with the ',
            span.class('mono')('EACH'),
            '/',
            span.class('mono')('JOIN'),
            ' modifiers. ',
            span.class('muted')('(hover the textarea for full syntax)'),
            ' The composite screenshot is always attached inline ',
            'above the rendered body.',
          ),
        ),
      );
    }

    validateConfig(config) {
      const to = trimmed(config.to);
      if (!to) return { valid: false, error: 'Recipient address is required' };
      if (!/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(to)) return { valid: false, error: 'Recipient must be a valid email address' };
      config.send_on = normaliseSendOn(config.send_on);
      config.to = to;
      config.subject = trimmed(config.subject) || DEFAULT_SUBJECT;
      const template = trimmed(config.template);
      if (template) config.template = template;
      else delete config.template;
      return { valid: true };
    }

    onSend(session, _config, deliveryContext) {
      return serverSend(session, deliveryContext, 'Email destination', 'email send failed');
    }
  }

  context.register(EmailPlugin);
  context.registerDestination(EmailDestination);
}
