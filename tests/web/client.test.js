// The client page: sidebar and navigation, the plug-in loader with the built-in destination
// modules, and the processing road a created session takes inside the shell. The plug-in list and
// the session event stream are answered by the test, so each case controls what the page sees.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startApp } from './harness.js';
import { BUILTINS, clientPage as clientPageOf, waitFor } from './client-page.js';

let app;
before(async () => {
  app = await startApp();
});
after(() => app?.stop());

const clientPage = (options) => clientPageOf(app, options);

const loaded = (page, n) =>
  page.waitForFunction((n) => window.__pluginLoader?.getDestinationTypes().length >= n, n, { timeout: 10_000 });

test('the sidebar navigates, remembers the view, and an empty database shows the hint', async () => {
  const page = await clientPage();
  await page.waitForSelector('.empty-state');
  // The hint names the shortcut the user has: the default, then a recorded one.
  assert.match(await page.textContent('.empty-state'), /No sessions yet\.Press Ctrl\+` to capture your screen\./);
  await page.evaluate(() => fetch('/api/v1/settings', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"hotkey":"Ctrl+Alt+KeyP"}' }));
  await page.reload();
  await page.waitForSelector('.empty-state');
  assert.match(await page.textContent('.empty-state'), /No sessions yet\.Press Ctrl\+Alt\+P to capture your screen\./);
  await page.evaluate(() => fetch('/api/v1/settings', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"hotkey":""}' }));
  assert.deepEqual(await page.$$eval('.client-nav-item', (b) => b.map((x) => x.dataset.view)), ['sessions', 'settings', 'about']);
  await page.click('.client-nav-item[data-view="about"]');
  assert.equal(await page.evaluate(() => localStorage.getItem('tessivar:lastView')), 'about');
  await page.reload();
  await page.waitForSelector('.client-nav-item[data-view="about"][aria-selected="true"]');
  // A stored page of a plug-in that is not there falls back to Sessions and stores it.
  await page.evaluate(() => localStorage.setItem('tessivar:lastView', 'plugin-gone'));
  await page.reload();
  await page.waitForSelector('.client-nav-item[data-view="sessions"][aria-selected="true"]');
  assert.equal(await page.evaluate(() => localStorage.getItem('tessivar:lastView')), 'sessions');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the loader loads the three built-in destinations and survives a module without setup', async () => {
  const page = await clientPage({ extra: { 'no-setup': 'export const x = 1;', later: `export function setup(ctx) { ctx.register(class extends ctx.Plugin { static pluginID = 'later'; }); }` } });
  await page.waitForFunction(() => window.__pluginLoader?.getPlugin('later'), null, { timeout: 10_000 });
  const r = await page.evaluate(() => {
    const l = window.__pluginLoader;
    return {
      types: l.getDestinationTypes().map(([id]) => id).sort(),
      plugins: l.getPlugins().map((p) => p.constructor.pluginID),
      entries: l.getInstalledEntries().map((e) => [e.directoryID, e.loaded, e.signed]),
    };
  });
  assert.deepEqual(r.types, [...BUILTINS].sort());
  assert.deepEqual(r.plugins, [...BUILTINS, 'later']);
  assert.deepEqual(r.entries.find((e) => e[0] === 'no-setup'), ['no-setup', false, true]);
  await page.context().close();
});

test('built-in destination forms validate and normalise their configuration', async () => {
  const page = await clientPage();
  await loaded(page, 3);
  const r = await page.evaluate(() => {
    const l = window.__pluginLoader;
    const make = (id) => new (l.getDestinationType(id))(l._createContext('test'));
    const check = (id, cfg) => {
      const result = make(id).validateConfig(cfg);
      return result.valid ? cfg : result.error;
    };
    return [
      check('org.ymra.tessivar.file', { path: '  /tmp/x ', template: '' }),
      check('org.ymra.tessivar.file', { path: ' ' }),
      check('org.ymra.tessivar.email', { to: 'a@b' }),
      check('org.ymra.tessivar.email', { to: ' a@b.c ', template: ' ', send_on: 'capture' }),
      check('org.ymra.tessivar.ymradb', { server_url: 'ftp://x', api_key: 'k' }),
      check('org.ymra.tessivar.ymradb', { server_url: 'https://db//', api_key: ' k ', base_path: 'sessions/' }),
      check('org.ymra.tessivar.ymradb', { server_url: 'http://db', api_key: 'k', base_path: '/' }),
    ];
  });
  assert.deepEqual(r, [
    { path: '/tmp/x', template: '{session_id}.png', send_on: 'processed' },
    'Output directory is required',
    'Recipient must be a valid email address',
    { to: 'a@b.c', send_on: 'capture', subject: 'Tessivar session: {{ sessionID }}' },
    'Server URL must start with http:// or https://',
    { server_url: 'https://db', api_key: 'k', base_path: '/sessions', send_on: 'processed' },
    { server_url: 'http://db', api_key: 'k', base_path: '', send_on: 'processed' },
  ]);
  await page.context().close();
});

test('the start asks for the server information and the session settings once each, and shows both answers', async () => {
  const page = await clientPage();
  const settled = async () => {
    await page.evaluate(() => document.querySelector('tessivar-client')._pluginsReady);
    await new Promise((r) => setTimeout(r, 500));
  };
  await settled();
  await page.route('**/api/v1/server/info', (r) => r.fulfill({ json: { version: '9.8.7', developmentMode: true } }));
  const asked = [];
  page.on('request', (r) => r.method() === 'GET' && asked.push(new URL(r.url()).pathname));
  await page.evaluate(() => sessionStorage.clear());
  await page.reload();
  await page.waitForFunction(() => document.querySelector('.client-version-string')?.textContent === 'v9.8.7');
  await page.waitForSelector('.tvr-dev-banner--yellow');
  // The eye's theme is asked for once the plug-ins are in; the built-ins have no eye plug-in.
  await settled();
  const count = (path) => asked.filter((p) => p === path).length;
  assert.deepEqual({ info: count('/api/v1/server/info'), settings: count('/api/v1/session-settings') }, { info: 1, settings: 1 });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

const dispatches = (page) => page.requests.filter((r) => r.url.endsWith('/dispatch'));

test('a created session without enriching plug-ins is dispatched without the enrichment wait', async () => {
  const page = await clientPage({ bridge: true, events: [{ kind: 'created', sessionID: 'session-a' }] });
  await page.waitForFunction(() => true);
  await waitFor(() => dispatches(page).length === 1);
  assert.equal(dispatches(page)[0].url, '/api/v1/sessions/session-a/dispatch');
  assert.deepEqual(JSON.parse(dispatches(page)[0].body), { skip_wait_for_enrichment: true });
  await page.context().close();
});

test('an OCR plug-in posts its text to enrich, falling back from a declining master', async () => {
  const ocr = (id, result) => `export function setup(ctx) {
    ctx.register(class extends ctx.Plugin { static pluginID = '${id}'; static role = 'ocr';
      async onOcr() { return ${JSON.stringify(result)}; } });
  }`;
  const page = await clientPage({
    bridge: true,
    extra: { 'ocr-a': ocr('ocr-a', { ocr_text: '', alternative_description: '' }), 'ocr-b': ocr('ocr-b', { ocr_text: 'hello' }) },
    events: [{ kind: 'created', sessionID: 'session-b' }],
  });
  await waitFor(() => dispatches(page).length === 1);
  const enrich = page.requests.filter((r) => r.url.endsWith('/enrich'));
  assert.equal(enrich.length, 1);
  assert.deepEqual(JSON.parse(enrich[0].body), { fields: { ocr_text: 'hello', alternative_description: '' } });
  assert.deepEqual(JSON.parse(dispatches(page)[0].body), { skip_wait_for_enrichment: false });
  await page.context().close();
});

test('without the shell bridge the page only observes', async () => {
  const page = await clientPage({ events: [{ kind: 'created', sessionID: 'session-c' }] });
  await page.waitForSelector('.empty-state');
  await new Promise((r) => setTimeout(r, 800));
  assert.deepEqual(dispatches(page), []);
  await page.context().close();
});

test('tokens: one issue per subject with the injected launch secret; a refused issue is asked again', async () => {
  const context = await app.browser.newContext();
  const page = await context.newPage();
  const issues = [];
  page.on('request', (r) => r.url().endsWith('/_session/issue') && issues.push(r.postData()));
  await page.goto(app.base + '/static/favicon.png');
  const r = await page.evaluate(async (secret) => {
    const auth = await import('/static/lib/auth-fetch.js');
    const refused = await auth.issueToken('plugin:x').then(
      () => 'issued',
      (e) => e.message,
    );
    window.__tessivarLaunchSecret = secret;
    const [a, b] = await Promise.all([auth.issueToken('plugin:x'), auth.issueToken('plugin:x')]);
    const other = await auth.issueToken('plugin:y');
    return { refused, same: a === b && typeof a === 'string' && a.length > 0, differs: other !== a };
  }, app.launchSecret().toString().trim());
  assert.equal(r.refused, '/_session/issue failed (403)');
  assert.deepEqual([r.same, r.differs], [true, true]);
  assert.equal(issues.length, 3);
  await context.close();
});
