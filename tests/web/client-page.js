// A client page whose plug-in list and session event stream the test controls. The built-ins are
// served from the page's own static files; `extra` holds module sources served under scope npm;
// `events` (when given) is sent once as the session event stream; `bridge` stands in for the shell.
import { readFile } from 'node:fs/promises';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const BUILTINS = ['org.ymra.tessivar.email', 'org.ymra.tessivar.ymradb', 'org.ymra.tessivar.file'];

const STATIC_ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../../static');
const TYPES = { '.js': 'application/javascript', '.mjs': 'application/javascript', '.css': 'text/css', '.html': 'text/html', '.png': 'image/png' };

// With TESSIVAR_WEB_DEV=1 the page's files come from the source tree rather than the program, so
// the web tests of an edited page run without rebuilding the binary.
async function serveSourceTree(context) {
  await context.route(/\/(static\/.*|client)(\?.*)?$/, async (r) => {
    const path = new URL(r.request().url()).pathname;
    const file = path === '/client' ? 'client.html' : path.slice('/static/'.length);
    try {
      const body = await readFile(join(STATIC_ROOT, file));
      return r.fulfill({ status: 200, contentType: TYPES[file.slice(file.lastIndexOf('.'))] ?? 'application/octet-stream', body });
    } catch {
      return r.fallback();
    }
  });
}

// `secret` is the launch secret the shell places on the window (needed by token-guarded calls); the
// program's own unless a test passes another, or null for none.
export async function clientPage(app, { extra = {}, events = null, bridge, secret = app.launchSecret().toString().trim(), path = '/client' } = {}) {
  const context = await app.browser.newContext();
  if (process.env.TESSIVAR_WEB_DEV === '1') await serveSourceTree(context);
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e));
  page.requests = [];
  page.on('request', (r) => {
    if (r.method() !== 'GET') page.requests.push({ method: r.method(), url: new URL(r.url()).pathname, body: r.postData() });
  });
  // Read at every request: a test removes an entry of `extra` to uninstall that plug-in.
  const list = () => [...BUILTINS.map((id) => ({ scope: 'internal', id })), ...Object.keys(extra).map((id) => ({ scope: 'npm', id }))];
  await page.route('**/api/v1/plugins/list', (r) => r.fulfill({ json: list() }));
  await page.route('**/api/v1/plugins/*/*/index.mjs*', async (r) => {
    const [, , , , scope, id] = new URL(r.request().url()).pathname.split('/');
    // The program's own copies of the built-ins (the test process cannot reach the program's network).
    if (scope === 'internal') return r.fulfill({ status: 302, headers: { location: `/static/builtin-plugins/${id}/index.mjs` } });
    return r.fulfill({ status: 200, contentType: 'application/javascript', body: extra[id] });
  });
  if (events) {
    let sent = false;
    await page.route('**/api/v1/sessions/events', (r) => {
      const body = sent ? '' : events.map((e) => `data: ${JSON.stringify(e)}\n\n`).join('');
      sent = true;
      return r.fulfill({ status: 200, contentType: 'text/event-stream', body });
    });
  }
  if (bridge) {
    await page.addInitScript(() => {
      window.tessivarShell = { invoke: async () => null };
    });
  }
  if (secret) await page.addInitScript((s) => (window.__tessivarLaunchSecret = s), secret);
  await page.goto(app.base + path);
  return page;
}

export async function waitFor(cond, ms = 30_000) {
  const end = Date.now() + ms;
  while (!(await cond())) {
    if (Date.now() > end) throw new Error('timed out');
    await new Promise((r) => setTimeout(r, 50));
  }
}
