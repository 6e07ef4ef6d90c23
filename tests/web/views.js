// A client page for the Settings, plug-in and About tests: the plug-in list and modules come from
// the test (built-ins redirected to the program's own copies), every request is recorded, and the
// view to open is stored before the page starts.
export const BUILTINS = ['org.ymra.tessivar.email', 'org.ymra.tessivar.ymradb', 'org.ymra.tessivar.file'];

export async function viewPage(app, { view = 'settings', npm = {}, entries = null, before = null } = {}) {
  const context = await app.browser.newContext();
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e));
  page.requests = [];
  page.on('request', (r) => {
    if (r.method() !== 'GET')
      page.requests.push({ method: r.method(), url: new URL(r.url()).pathname, body: r.postData(), headers: r.headers() });
  });
  page.list = entries ?? [...BUILTINS.map((id) => ({ scope: 'internal', id })), ...Object.keys(npm).map((id) => ({ scope: 'npm', id }))];
  await page.route('**/api/v1/plugins/list', (r) => r.fulfill({ json: page.list }));
  await page.route('**/api/v1/plugins/*/*/index.mjs*', async (r) => {
    const [, , , , scope, id] = new URL(r.request().url()).pathname.split('/');
    if (scope === 'internal') return r.fulfill({ status: 302, headers: { location: `/static/builtin-plugins/${id}/index.mjs` } });
    return r.fulfill({ status: 200, contentType: 'application/javascript', body: npm[id] });
  });
  // No outside traffic: the registry answers 404 unless a test says otherwise.
  await page.route('https://registry.npmjs.org/**', (r) => r.fulfill({ status: 404, body: 'Not Found' }));
  // The shell's launch secret, so the page can obtain its token for the guarded routes.
  await page.addInitScript((secret) => {
    window.__tessivarLaunchSecret = secret;
  }, app.launchSecret().toString().trim());
  if (before) await before(page);
  await page.addInitScript((v) => localStorage.setItem('tessivar:lastView', v), view);
  await page.goto(app.base + '/client');
  return page;
}

export const posted = (page, path) => page.requests.filter((r) => r.url === path).map((r) => (r.body ? JSON.parse(r.body) : null));

export async function waitFor(cond, what = 'condition', ms = 15_000) {
  const end = Date.now() + ms;
  while (!(await cond())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// Stops the page's installed clock (it runs on by itself after install): from here on only
// runFor moves its timers.
export async function pauseClock(page) {
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + 1000);
}
