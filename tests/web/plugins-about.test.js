// The Plugins tab (cards, favourites, update offers, search and install), plug-in pages and the About
// view with its self-update. Routes the program does not serve yet, and the npm registry, are stubbed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startApp } from './harness.js';
import { viewPage, posted, waitFor, pauseClock } from './views.js';

let app;
before(async () => {
  app = await startApp();
});
after(() => app?.stop());

const plugin = (id, statics, body = '') => `export function setup(ctx) {
  ctx.register(class extends ctx.Plugin { static pluginID = '${id}'; ${statics} ${body} });
}`;

async function pluginsTab(options) {
  const page = await viewPage(app, options);
  await page.click('.tab[data-tab="plugins"]');
  return page;
}

test('installed cards: internal note, update offer by version, favourites stored as an array', async () => {
  const npm = {
    'tvr-demo': plugin('tvr-demo', "static name = 'Demo'; static version = '1.0.0'; static description = 'A demo.';"),
    broken: 'export const nothing = 1;',
  };
  const entries = [
    { scope: 'internal', id: 'org.ymra.tessivar.file' },
    { scope: 'npm', id: 'tvr-demo', version: '1.2.0', signed: false },
    { scope: 'npm', id: 'broken' },
  ];
  const registry = (p) =>
    p.route('https://registry.npmjs.org/tvr-demo/latest', (r) => r.fulfill({ json: { name: 'tvr-demo', version: '1.10.0' } }));
  const page = await pluginsTab({ npm, entries, before: registry });
  await page.waitForSelector('.plugin-card[data-plugin-id="tvr-demo"] .plugin-card-btn-update');
  const cards = await page.$$eval('#installed-plugin-list .plugin-card', (c) => c.map((x) => x.dataset.pluginId));
  assert.deepEqual(cards, ['org.ymra.tessivar.file', 'tvr-demo']); // the plug-in that failed to load has no card
  const file = page.locator('.plugin-card[data-plugin-id="org.ymra.tessivar.file"]');
  assert.match(await file.textContent(), /Internal Plugin — cannot be uninstalled\./);
  assert.equal(await file.locator('ymra-checkbox').count(), 0);
  const demo = page.locator('.plugin-card[data-plugin-id="tvr-demo"]');
  assert.equal(await demo.locator('.plugin-card-version').textContent(), 'v1.2.0');
  assert.equal(await demo.locator('.plugin-card-status-unsigned').textContent(), 'unsigned');
  assert.equal(await demo.locator('.plugin-card-btn-update').getAttribute('label'), 'Update → v1.10.0');
  assert.equal(await demo.locator('.plugin-card-btn-update').getAttribute('title'), 'Hold to update from v1.2.0 → v1.10.0');

  await demo.locator('.plugin-card-btn-favorite').click();
  await waitFor(() => posted(page, '/api/v1/session-settings').length === 1, 'the favourite');
  assert.deepEqual(posted(page, '/api/v1/session-settings'), [{ plugin_favorites: ['tvr-demo'] }]);
  await page.reload();
  await page.click('.tab[data-tab="plugins"]');
  await page.waitForSelector('.plugin-card[data-plugin-id="tvr-demo"] .plugin-card-btn-favorited');
  assert.equal(await page.textContent('.plugin-card[data-plugin-id="tvr-demo"] .plugin-card-btn-favorite'), '★');
  await page.click('.plugin-card[data-plugin-id="tvr-demo"] .plugin-card-btn-favorite');
  await waitFor(() => posted(page, '/api/v1/session-settings').length === 2, 'the unmark');
  assert.deepEqual(posted(page, '/api/v1/session-settings')[1], { plugin_favorites: [] });

  // The update installs with the page token, then the list comes back without the offer.
  await page.route('**/api/v1/plugins/install', (r) => r.fulfill({ json: { ok: true } }));
  await page.route('https://registry.npmjs.org/tvr-demo/latest', (r) => r.fulfill({ json: { version: '1.2.0' } }));
  page.list = [entries[0], { ...entries[1], version: '1.10.0' }];
  await page.waitForSelector('.plugin-card-btn-update');
  await page.$eval('.plugin-card-btn-update', (b) => b.dispatchEvent(new CustomEvent('confirm')));
  await page.waitForFunction(() => document.querySelector('.plugin-card[data-plugin-id="tvr-demo"] .plugin-card-version')?.textContent === 'v1.10.0');
  const install = page.requests.find((r) => r.url === '/api/v1/plugins/install');
  assert.deepEqual(JSON.parse(install.body), { name: 'tvr-demo' });
  assert.match(install.headers.authorization, /^Bearer \S+/);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('version comparison', async () => {
  const page = await viewPage(app, { view: 'sessions' });
  const r = await page.evaluate(async () => {
    const { isNewerVersion } = await import('/static/components/client-plugins.js');
    return [
      ['1.10.0', '1.2.0'], ['1.2.10', '1.2.9'], ['2.0', '2.0.0'], ['1.0.0', '1.0.0-beta.1'], ['1.0.0-beta.1', '1.0.0'],
      ['1.0.0-beta.2', '1.0.0-beta.1'], ['1.0.0', '1.0.0'], ['', '1.0.0'], ['1.x.1', '1.0.0'], ['1.2.0', '1.10.0'],
    ].map(([a, b]) => isNewerVersion(a, b));
  });
  assert.deepEqual(r, [true, true, false, true, false, true, false, false, true, false]);
  await page.context().close();
});

async function searchFor(page, text) {
  await page.fill('#plugin-search-input', text);
  await page.click('#plugin-search-btn');
}

test('search: a failure says why, empty, and an install that is cancelled, refused or done', async () => {
  const npmX = plugin('tvr-x', "static name = 'X';");
  const page = await pluginsTab({ npm: { 'tvr-x': npmX }, entries: [] });
  // With no registry reachable the search fails, and the page says so.
  await searchFor(page, 'anything');
  // The notice says why, in the server's words.
  const notice = page.locator('#plugin-search-results .plugin-search-error');
  await notice.waitFor();
  assert.match(await notice.textContent(), /^Plugin search failed: npm search failed: \S/);
  await page.route('**/api/v1/plugins/search*', (r) => r.fulfill({ status: 502, body: 'npm search failed: Could not resolve host: registry.npmjs.org' }));
  await searchFor(page, 'again');
  await page.waitForSelector('#plugin-search-results :text("Plugin search failed: npm search failed: Could not resolve host: registry.npmjs.org")');
  await page.route('**/api/v1/plugins/search*', (r) => r.fulfill({ status: 500, body: '' }));
  await searchFor(page, 'once more');
  await page.waitForSelector('#plugin-search-results :text("Plugin search failed: HTTP 500")');
  let results = [];
  await page.route('**/api/v1/plugins/search*', (r) => r.fulfill({ json: results }));
  await searchFor(page, 'nothing');
  await page.waitForSelector('#plugin-search-results :text("No plugins found.")');

  results = [{ name: 'tvr-x', version: '1.0.0', description: 'Does X.' }];
  await searchFor(page, 'x');
  const button = page.locator('.plugin-card-btn-install');
  await button.waitFor();
  // Cancel before the answer: back to Install, no toast.
  let answer = null;
  await page.route('**/api/v1/plugins/install', async (r) => {
    if (answer) return answer(r);
    await new Promise(() => {}); // never answers; the page aborts
  });
  await button.click();
  assert.equal(await button.locator('.plugin-card-btn-install-label').textContent(), 'Cancel');
  await button.click();
  await page.waitForFunction(() => document.querySelector('.plugin-card-btn-install')?.dataset.state === 'idle');
  assert.equal(await button.locator('.plugin-card-btn-install-label').textContent(), 'Install');

  // Refused at once: the installing state stays at least 600 ms, then the unsigned toast and Retry.
  answer = (r) => r.fulfill({ status: 403, body: 'signature required' });
  const t0 = await page.evaluate(() => performance.now());
  await button.click();
  await page.waitForSelector('.toast-error');
  const t1 = await page.evaluate(() => performance.now());
  assert.ok(t1 - t0 >= 600, `the installing state lasted ${t1 - t0} ms`);
  assert.equal(await page.textContent('.toast-error .toast-message'), 'Can\'t install "tvr-x": plugin is not signed, and safety can not be guaranteed.');
  assert.equal(await button.locator('.plugin-card-btn-install-label').textContent(), 'Retry');
  assert.equal(await button.getAttribute('class'), 'secondary plugin-card-btn-install plugin-card-btn-install-error');

  answer = (r) => r.fulfill({ status: 502, json: { error: 'registry unreachable' } });
  await button.click();
  await page.waitForSelector('.toast-message:text("Install failed for \\"tvr-x\\": registry unreachable")');

  // Done: the left column gains the plug-in and the result offers Uninstall, without a reload.
  answer = (r) => {
    page.list = [{ scope: 'npm', id: 'tvr-x', version: '1.0.0' }];
    return r.fulfill({ json: { ok: true } });
  };
  await button.click();
  await page.waitForSelector('#installed-plugin-list .plugin-card[data-plugin-id="tvr-x"]');
  await page.waitForSelector('#plugin-search-results ymra-confirm-button[label="Uninstall"]');
  assert.ok(page.requests.filter((r) => r.url === '/api/v1/plugins/install').every((r) => /^Bearer /.test(r.headers.authorization)));

  // Uninstall carries the token too; the list follows the server.
  await page.route('**/api/v1/plugins/uninstall', (r) => {
    page.list = [];
    return r.fulfill({ json: { ok: true } });
  });
  await page.$eval('#installed-plugin-list ymra-confirm-button', (b) => b.dispatchEvent(new CustomEvent('confirm')));
  await page.waitForSelector('#installed-plugin-list :text("No plugins installed")');
  const un = page.requests.find((r) => r.url === '/api/v1/plugins/uninstall');
  assert.deepEqual(JSON.parse(un.body), { name: 'tvr-x' });
  assert.match(un.headers.authorization, /^Bearer /);
  await page.context().close();
});

test('a plug-in page loads its configuration and saves 600 ms after the last edit', async () => {
  const form = `async renderConfigUI(body, config, host) {
      const input = document.createElement('input');
      input.name = 'greeting';
      input.value = config.greeting ?? '';
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.name = 'loud';
      body.append(input, box);
      if (config.collect) host.setConfigCollector(() => ({ only: input.value }));
    }`;
  let stored = { greeting: 'hi' };
  const puts = [];
  const page = await viewPage(app, {
    view: 'sessions',
    npm: { 'tvr-page': plugin('tvr-page', "static name = 'Pager'; static icon = '📟';", form) },
    before: async (p) => {
      await p.clock.install();
      await p.route('**/api/v1/plugins/npm/tvr-page/config', async (r) => {
        if (r.request().method() === 'GET') return r.fulfill({ json: stored });
        puts.push(JSON.parse(r.request().postData()));
        return puts.length === 3 ? r.fulfill({ status: 500, body: 'disk full' }) : r.fulfill({ json: { ok: true } });
      });
    },
  });
  await page.click('.client-nav-item[data-view="plugin-tvr-page"]');
  await page.waitForFunction(() => document.querySelector('input[name="greeting"]')?.value === 'hi');
  await pauseClock(page);
  assert.equal(await page.textContent('.plugin-config-page-heading'), '📟 Pager ');
  await page.fill('input[name="greeting"]', 'hi!');
  await page.check('input[name="loud"]');
  await page.clock.runFor(599);
  assert.equal(puts.length, 0);
  await page.clock.runFor(1);
  await page.waitForSelector('.plugin-config-page-status:text("Saved.")');
  assert.deepEqual(puts, [{ greeting: 'hi!', loud: true }]);

  // A collector replaces the form scan; a refused save shows in the status line.
  stored = { greeting: 'yo', collect: true };
  await page.click('.client-nav-item[data-view="sessions"]');
  await page.click('.client-nav-item[data-view="plugin-tvr-page"]');
  await page.waitForFunction(() => document.querySelector('input[name="greeting"]')?.value === 'yo');
  await page.fill('input[name="greeting"]', 'you');
  await page.clock.runFor(600);
  await waitFor(() => puts.length === 2, 'the collected save');
  assert.deepEqual(puts[1], { only: 'you' });
  // The next edit comes after the page has taken that answer in.
  await page.waitForSelector('.plugin-config-page-status:text("Saved.")');
  await page.fill('input[name="greeting"]', 'you!');
  await page.clock.runFor(600);
  await page.waitForSelector('.plugin-config-page-status--error:text("Save failed: HTTP 500")');
  await page.context().close();
});

test('a plug-in page edit made while a save is on its way is saved after it', async () => {
  const form = `async renderConfigUI(body, config) {
      const input = document.createElement('input');
      input.name = 'greeting';
      input.value = config.greeting ?? '';
      body.append(input);
    }`;
  const puts = [];
  let release;
  const held = new Promise((resolve) => (release = resolve));
  const page = await viewPage(app, {
    view: 'sessions',
    npm: { 'tvr-busy': plugin('tvr-busy', "static name = 'Busy';", form) },
    before: async (p) => {
      await p.clock.install();
      await p.route('**/api/v1/plugins/npm/tvr-busy/config', async (r) => {
        if (r.request().method() === 'GET') return r.fulfill({ json: { greeting: 'a' } });
        puts.push(JSON.parse(r.request().postData()));
        if (puts.length === 1) await held;
        return r.fulfill({ json: { ok: true } });
      });
    },
  });
  await page.click('.client-nav-item[data-view="plugin-tvr-busy"]');
  await page.waitForFunction(() => document.querySelector('input[name="greeting"]')?.value === 'a');
  await pauseClock(page);
  await page.fill('input[name="greeting"]', 'ab');
  await page.clock.runFor(600);
  await waitFor(() => puts.length === 1, 'the first save');
  await page.fill('input[name="greeting"]', 'abc');
  await page.clock.runFor(600);
  release();
  await waitFor(() => puts.length === 2, 'the edit made during the first save');
  assert.deepEqual(puts, [{ greeting: 'ab' }, { greeting: 'abc' }]);
  await page.context().close();
});

// The About view with a stubbed update status; `apply` answers the apply request.
async function aboutPage({ status, apply, info, clock = false } = {}) {
  return viewPage(app, {
    view: 'about',
    before: async (p) => {
      if (clock) await p.clock.install();
      await p.route('**/api/v1/update/status', (r) => r.fulfill(typeof status === 'function' ? status() : { json: status }));
      await p.route('**/api/v1/update/check', (r) => r.fulfill(typeof status === 'function' ? status() : { json: status }));
      if (apply) await p.route('**/api/v1/update/apply', apply);
      if (info) await p.route('**/api/v1/server/info', (r) => r.fulfill({ json: { version: info() } }));
    },
  });
}

const AVAILABLE = { available: true, current_version: '1.0.0', latest_version: '2.0.0', last_checked: '2026-12-14T10:00:00Z' };
const statusLine = (page) => page.textContent('.about-update-status');

test('About: the status table, the badge, and its refresh', async () => {
  let status = { available: true, last_checked: 'x' };
  const page = await aboutPage({ status: () => (status.status ? status : { json: status }) });
  // Available without a latest version falls through to "last checked".
  await page.waitForFunction(() => document.querySelector('.about-update-status')?.textContent === 'No update is available for this platform.');
  assert.match(await page.textContent('.about-section--hero h2'), /^Tessivar v\S+$/);
  assert.equal(await page.getAttribute('.about-update-btn', 'disabled'), '');
  assert.equal(await page.getAttribute('.client-nav-item[data-view="about"]', 'class'), 'client-nav-item has-update');

  status = AVAILABLE;
  await page.evaluate(() => document.querySelector('tessivar-client')._refreshUpdateInfo(true));
  await page.waitForFunction(() => document.querySelector('.about-update-status')?.textContent === 'Version 2.0.0 is available.');
  assert.equal(await page.getAttribute('.about-update-btn', 'label'), 'Update to v2.0.0');
  assert.equal(await page.getAttribute('.about-update-btn', 'aria-label'), 'Hold to update Tessivar to v2.0.0');

  status = { available: false, latest_version: '2.0.0' };
  await page.evaluate(() => document.querySelector('tessivar-client')._refreshUpdateInfo(true));
  await page.waitForFunction(() => document.querySelector('.about-update-status')?.textContent === "You're up to date.");
  assert.equal(await page.getAttribute('.client-nav-item[data-view="about"]', 'class'), 'client-nav-item');

  status = { status: 500, body: 'no' };
  await page.evaluate(() => document.querySelector('tessivar-client')._refreshUpdateInfo(true));
  await page.waitForSelector('.about-update-status--error:text("Update check failed: update check returned HTTP 500")');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('apply: progress labels, and a final error line without a line feed is not lost', async () => {
  const page = await viewPage(app, { view: 'sessions' });
  const labels = await page.evaluate(async () => {
    const { applyPhase } = await import('/static/components/client-about.js');
    return [
      { phase: 'downloading', bytes: 3670016 },
      { phase: 'downloading', bytes: 1048576, total: 4194304 },
      { phase: 'verifying' },
      { phase: 'staging' },
      { phase: 'complete' },
      { phase: 'error' },
    ].map(applyPhase);
  });
  assert.deepEqual(labels, [
    { progress: 0, label: 'Updating… 3.5 MB' },
    { progress: 25, label: 'Updating… 1.0 / 4.0 MB' },
    { progress: 100, label: 'Verifying signature…' },
    { label: 'Staging update…' },
    { label: 'Restarting…' },
    { error: 'unknown error' },
  ]);
  await page.context().close();

  const lines = ['{"phase":"downloading","bytes":10,"total":10}', 'not json', '', '{"phase":"error","message":"signature mismatch"}'];
  const about = await aboutPage({
    status: AVAILABLE,
    apply: (r) => r.fulfill({ status: 200, contentType: 'application/x-ndjson', body: lines.join('\n') }),
  });
  await about.waitForSelector('.about-update-btn:not([disabled])');
  await about.$eval('.about-update-btn', (b) => b.dispatchEvent(new CustomEvent('confirm')));
  await about.waitForSelector('.about-update-btn.about-update-btn-error');
  assert.equal(await about.textContent('.about-update-btn .ymra-confirm-btn-label'), 'Update failed: signature mismatch');
  assert.equal(await about.getAttribute('.about-update-btn', 'disabled'), null);
  const apply = about.requests.find((r) => r.url === '/api/v1/update/apply');
  assert.match(apply.headers.authorization, /^Bearer /);
  await about.context().close();
});

test('apply: an error in the middle still fails at the end; a finished stage reloads on the new version', async () => {
  let version = '1.0.0';
  let body = '{"phase":"error","message":"disk full"}\n{"phase":"complete"}\n';
  const page = await aboutPage({
    status: AVAILABLE,
    info: () => version,
    apply: (r) => r.fulfill({ status: 200, contentType: 'application/x-ndjson', body }),
  });
  await page.waitForSelector('.about-update-btn:not([disabled])');
  await page.$eval('.about-update-btn', (b) => b.dispatchEvent(new CustomEvent('confirm')));
  await page.waitForSelector('.about-update-btn-error');
  assert.equal(await page.textContent('.about-update-btn .ymra-confirm-btn-label'), 'Update failed: disk full');

  body = '{"phase":"verifying"}\n{"phase":"staging"}\n{"phase":"complete"}\n';
  await page.evaluate(() => (window.__beforeReload = true));
  await page.$eval('.about-update-btn', (b) => b.dispatchEvent(new CustomEvent('confirm')));
  await page.waitForFunction(() => document.querySelector('.about-update-btn .ymra-confirm-btn-label')?.textContent === 'Restarting…');
  // Still the old version: the page keeps waiting.
  await waitFor(async () => (await page.evaluate(() => window.__beforeReload)) === true, 'the poll');
  version = '2.0.0';
  await page.waitForFunction(() => window.__beforeReload === undefined, null, { timeout: 15_000 });
  await page.context().close();
});

test('apply: a relaunch that takes over a minute asks for a manual one', async () => {
  const page = await aboutPage({
    status: AVAILABLE,
    info: () => '1.0.0',
    apply: (r) => r.fulfill({ status: 200, contentType: 'application/x-ndjson', body: '{"phase":"complete"}\n' }),
    clock: true,
  });
  await page.waitForSelector('.about-update-btn:not([disabled])');
  await page.$eval('.about-update-btn', (b) => b.dispatchEvent(new CustomEvent('confirm')));
  await page.waitForFunction(() => document.querySelector('.about-update-btn .ymra-confirm-btn-label')?.textContent === 'Restarting…');
  for (let i = 0; i < 130; i++) await page.clock.runFor(500);
  await page.waitForFunction(
    () => document.querySelector('.about-update-btn .ymra-confirm-btn-label')?.textContent === 'Restart took too long. Please relaunch Tessivar manually.',
  );
  await page.context().close();
});
