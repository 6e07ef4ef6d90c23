// What the user does with sessions and destinations on the client page, against the real server:
// the Destinations tab and its dialog, the Send buttons (manual send and the automatic selection),
// the detail view with Download and Edit, hold-to-delete, and the brand eye.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startApp } from './harness.js';
import { clientPage, waitFor } from './client-page.js';

let app;
before(async () => {
  app = await startApp();
});
after(() => app?.stop());

const FILE_TYPE = 'org.ymra.tessivar.file';
const secret = () => app.launchSecret().toString().trim();
const loaded = (page) => page.waitForFunction(() => window.__pluginLoader?.getDestinationTypes().length >= 3, null, { timeout: 15_000 });

// JSON requests made from inside the page (the test process cannot reach the program's network).
const api = (page, method, path, body) =>
  page.evaluate(
    async ([method, path, body]) => {
      // With the pages' token, as the pages make their changes.
      const { authedFetch } = await import('/static/lib/auth-fetch.js');
      const res = await authedFetch(path, { method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
      const text = await res.text();
      let json = null;
      try {
        json = JSON.parse(text);
      } catch {
        // not JSON
      }
      return { status: res.status, json, text };
    },
    [method, path, body],
  );

// Stores a session with a small screenshot and the given annotations, dispatched so its card is ready.
async function storeSession(page, { comments = [], bubbles = [], texts = [] } = {}) {
  const png = await page.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = 40;
    c.height = 30;
    const g = c.getContext('2d');
    g.fillStyle = '#3a6';
    g.fillRect(0, 0, 40, 30);
    return c.toDataURL('image/png');
  });
  const r = await api(page, 'POST', '/api/v1/sessions', {
    screenshot: png,
    comments: comments.map((c) => ({ focus_image: png, ...c })),
    bubbles,
    texts,
  });
  assert.ok(r.status === 200 || r.status === 201, r.text);
  const id = r.json.sessionID ?? r.json.session_id ?? r.json.id;
  assert.ok(id, r.text);
  await api(page, 'POST', `/api/v1/sessions/${id}/dispatch`, { skip_wait_for_enrichment: true });
  return id;
}

// Settings opens on its General tab; the destinations live on their own.
async function openDestinationsTab(page) {
  await page.click('.client-nav-item[data-view="settings"]');
  await page.waitForSelector('.settings-tabs');
  await page.evaluate(() => (document.querySelector('.settings-tabs').activeTab = 'destinations'));
}

async function clearDestinations(page) {
  const list = await api(page, 'GET', '/api/v1/destinations');
  for (const d of list.json) await api(page, 'DELETE', `/api/v1/destinations/${d.id}`);
  await api(page, 'PUT', '/api/v1/auto-send', { destinationIDs: [], enabled: false });
}

// Picks a destination type in the open dialog.
const chooseType = (page, type) =>
  page.evaluate((type) => {
    const select = document.querySelector('#dest-plugin');
    select.value = type;
    select.dispatchEvent(new Event('change', { bubbles: true }));
  }, type);

const toastText = (page) => page.$$eval('.toast-message', (t) => t.map((x) => x.textContent).join('\n'));

test('the Destinations tab: a new destination takes the server id, validation keeps the dialog, a refused switch rolls back', async () => {
  const page = await clientPage(app);
  await clearDestinations(page);
  await openDestinationsTab(page);
  await loaded(page);
  await page.waitForSelector('#destination-list .empty-state');
  assert.equal(await page.textContent('#destination-list .empty-state p'), 'No destinations configured yet.');

  // The type's validation message comes up as an alert and the dialog stays.
  await page.click('#add-destination-btn');
  await page.waitForSelector('ymra-modal .destination-plugin-config');
  assert.match(await page.textContent('.destination-plugin-config'), /Select a destination type to configure\./);
  await page.fill('#dest-name', 'Work files');
  await chooseType(page, FILE_TYPE);
  await page.waitForSelector('#file-dest-path');
  const alerts = [];
  page.on('dialog', (d) => {
    alerts.push(d.message());
    d.dismiss();
  });
  await page.click('#dest-save-btn');
  await waitFor(() => alerts.length === 1);
  assert.equal(alerts[0], 'Output directory is required');
  assert.ok(await page.$('ymra-modal'));

  const out = join(app.dataDir, 'out-a');
  await page.fill('#file-dest-path', out);
  await page.click('#dest-save-btn');
  await page.waitForSelector('ymra-modal', { state: 'detached' });
  await page.waitForSelector('.destination-card');

  const stored = (await api(page, 'GET', '/api/v1/destinations')).json;
  assert.equal(stored.length, 1);
  assert.deepEqual(
    { name: stored[0].name, pluginID: stored[0].pluginID, enabled: stored[0].enabled, path: stored[0].pluginConfig.path },
    { name: 'Work files', pluginID: FILE_TYPE, enabled: true, path: out },
  );
  // The page addresses the record by the id the server gave it, not one it made up.
  assert.equal(await page.getAttribute('.destination-card', 'data-destination-id'), stored[0].id);
  assert.ok(!stored[0].id.startsWith('dest-'));
  const local = await page.evaluate(() => JSON.parse(localStorage.getItem('tessivar-destinations')));
  assert.deepEqual(local.map((d) => d.id), [stored[0].id]);

  // Editing keeps the id; the server's copy changes.
  await page.click('.destination-card-btn');
  await page.waitForSelector('#file-dest-path');
  assert.equal(await page.inputValue('#file-dest-path'), out);
  await page.fill('#dest-name', 'Work files 2');
  await page.click('#dest-save-btn');
  await page.waitForSelector('ymra-modal', { state: 'detached' });
  await waitFor(async () => (await api(page, 'GET', '/api/v1/destinations')).json[0]?.name === 'Work files 2');
  assert.equal((await api(page, 'GET', '/api/v1/destinations')).json[0].id, stored[0].id);

  // A refused switch goes back and says so; an accepted one reaches the server.
  await page.route('**/api/v1/destinations/*', (r) => (r.request().method() === 'PUT' ? r.fulfill({ status: 500, body: 'disk full' }) : r.fallback()));
  await page.click('.destination-card-toggle .ymra-checkbox__input');
  await page.waitForSelector('.toast-error');
  await page.waitForFunction(() => document.querySelector('.destination-card-toggle input').checked === true);
  assert.equal(await page.textContent('.destination-card-status'), 'enabled');
  await page.unroute('**/api/v1/destinations/*');
  await page.click('.destination-card-toggle .ymra-checkbox__input');
  await page.waitForSelector('.destination-card-status-disabled');
  await waitFor(async () => (await api(page, 'GET', '/api/v1/destinations')).json[0].enabled === false);

  // A refused save keeps the dialog open and the list as it was.
  await page.route('**/api/v1/destinations', (r) => (r.request().method() === 'POST' ? r.fulfill({ status: 500, body: 'no room' }) : r.fallback()));
  await page.click('#add-destination-btn');
  await page.fill('#dest-name', 'Refused');
  await chooseType(page, FILE_TYPE);
  await page.fill('#file-dest-path', out);
  await page.click('#dest-save-btn');
  await waitFor(async () => /Saving the destination failed: no room/.test(await toastText(page)));
  assert.ok(await page.$('ymra-modal'));
  assert.equal((await page.$$('.destination-card')).length, 1);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('header lines become an object, the Send items follow the destination list, young undispatched cards are processing', async () => {
  const page = await clientPage(app);
  const r = await page.evaluate(async () => {
    const { parseHeaderLines } = await import('/static/components/client-destinations.js');
    const { sendButtonItems } = await import('/static/components/client-session-actions.js');
    const { isProcessing } = await import('/static/components/tessivar-client.js');
    const now = Date.parse('2026-01-01T00:01:00Z');
    const processing = [
      { created_at: '2026-01-01T00:00:16Z' },
      { created_at: '2026-01-01T00:00:14Z' },
      { created_at: '2026-01-01T00:00:59Z', dispatched_at: '2026-01-01T00:01:00Z' },
      { created_at: 'not a date' },
    ].map((doc) => isProcessing(doc, now));
    const labels = (x) => [x.items.map((i) => `${i.type}:${i.label ?? ''}${i.checked ? '+' : ''}`), x.footer?.label ?? null];
    const none = { destinationIDs: [], enabled: false };
    return {
      processing,
      headers: parseHeaderLines('Authorization: Bearer x\nX-Url: http://a:1/b\n: no name\nnot a header'),
      empty: labels(sendButtonItems([], none)),
      disabled: labels(sendButtonItems([{ id: 'a', name: 'A', enabled: false }, { id: 'b', name: 'B', enabled: false }], none)),
      mixed: labels(sendButtonItems([{ id: 'a', name: 'A', enabled: false }, { id: 'b', name: 'B' }, { destinationID: 'c', name: 'C', enabled: true }], { destinationIDs: ['c'], enabled: true })),
    };
  });
  // Under 45 s without a dispatch is processing; dispatched or undated is ready.
  assert.deepEqual(r.processing, [true, false, false, false]);
  assert.deepEqual(r.headers, { Authorization: 'Bearer x', 'X-Url': 'http://a:1/b' });
  assert.deepEqual(r.empty, [['info:No destinations configured'], null]);
  assert.deepEqual(r.disabled, [['info:All destinations are disabled'], null]);
  assert.deepEqual(r.mixed, [['info:Automatic sending for every new capture:', 'checkbox:B', 'checkbox:C+', 'separator:', 'toggle:Auto Send on Submit+'], 'Send Selected']);
  await page.context().close();
});

// Ticks the item of `label` in a card's Send drop-down.
async function tick(page, card, label) {
  await card.locator('.ymra-split-button-arrow').click();
  await card.locator('.ymra-split-button-item', { hasText: label }).click();
}

test('Send: the ticks are the automatic selection for every card, a manual send writes the file, a partial failure names the destination', async () => {
  const page = await clientPage(app, { secret: secret() });
  await clearDestinations(page);
  const good = join(app.dataDir, 'out-good');
  const blocker = join(app.dataDir, 'not-a-folder');
  writeFileSync(blocker, 'x');
  const a = await api(page, 'POST', '/api/v1/destinations', { name: 'Good', pluginID: FILE_TYPE, enabled: true, pluginConfig: { path: good, template: '{session_id}.png' } });
  const b = await api(page, 'POST', '/api/v1/destinations', { name: 'Broken', pluginID: FILE_TYPE, enabled: true, pluginConfig: { path: join(blocker, 'sub') } });
  const first = await storeSession(page);
  const second = await storeSession(page);
  await page.reload();
  const card = (id) => page.locator(`.session-card[data-session-id="${id}"]`);
  await card(first).locator('ymra-split-button:not([processing])').waitFor();
  await card(second).locator('ymra-split-button:not([processing])').waitFor();

  // A tick on one card is the automatic selection: stored, and shown by the other card.
  await tick(page, card(first), 'Good');
  await waitFor(async () => (await api(page, 'GET', '/api/v1/auto-send')).json.destinationIDs?.length === 1);
  assert.deepEqual((await api(page, 'GET', '/api/v1/auto-send')).json, { destinationIDs: [a.json.id], enabled: false });
  await page.waitForFunction((id) => document.querySelector(`.session-card[data-session-id="${id}"] ymra-split-button`).getItems().find((i) => i.label === 'Good')?.checked, second);

  // A refused change is shown and the ticks go back to the server's.
  await page.route('**/api/v1/auto-send', (r) => (r.request().method() === 'PUT' ? r.fulfill({ status: 503, body: 'busy' }) : r.fallback()));
  await page.keyboard.press('Escape');
  await tick(page, card(second), 'Broken');
  await waitFor(async () => /Automatic sending was not changed \(HTTP 503\) busy/.test(await toastText(page)));
  await page.waitForFunction((id) => !document.querySelector(`.session-card[data-session-id="${id}"] ymra-split-button`).getItems().find((i) => i.label === 'Broken')?.checked, second);
  await page.unroute('**/api/v1/auto-send');

  // Send now to the one ticked destination: the file is written and the button flashes.
  await page.keyboard.press('Escape');
  await card(first).locator('.ymra-split-button-primary').click();
  await card(first).locator('ymra-split-button.ymra-split-button-confirmed').waitFor();
  assert.equal(await card(first).locator('.ymra-split-button-label').textContent(), 'Sent!');
  await waitFor(() => existsSync(join(good, `${first}.png`)));
  await card(first).locator('ymra-split-button:not(.ymra-split-button-confirmed)').waitFor();
  assert.equal(await card(first).locator('.ymra-split-button-label').textContent(), 'Send');

  // With the broken destination ticked too, the good one still gets the file and the toast names the broken one.
  await tick(page, card(second), 'Broken');
  await page.keyboard.press('Escape');
  await card(second).locator('.ymra-split-button-primary').click();
  await waitFor(async () => /Sent to 1 of 2 destinations\. Failed: Broken: failed to create/.test(await toastText(page)));
  assert.ok(existsSync(join(good, `${second}.png`)));
  assert.equal(await card(second).locator('.ymra-split-button-label').textContent(), 'Send');
  assert.deepEqual(readdirSync(good).sort(), [`${first}.png`, `${second}.png`].sort());
  assert.ok(b.json.id);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('Send with nothing ticked says what to do; the search field is a proper field', async () => {
  const page = await clientPage(app, { secret: secret() });
  await clearDestinations(page);
  const id = await storeSession(page);
  await page.reload();
  const card = page.locator(`.session-card[data-session-id="${id}"]`);
  await card.locator('ymra-split-button:not([processing])').waitFor();
  // The menu's items arrive after the button: the toast reads them.
  await page.waitForFunction((id) => document.querySelector(`.session-card[data-session-id="${id}"] ymra-split-button`).getItems().some((i) => i.id === 'no-destinations'), id);
  await card.locator('.ymra-split-button-primary').click();
  await waitFor(async () => /^No destinations yet\. Add one in Settings → Destinations, then tick it in this Send menu \(▾\)\.$/m.test(await toastText(page)));
  await api(page, 'POST', '/api/v1/destinations', { name: 'Somewhere', pluginID: FILE_TYPE, enabled: true, pluginConfig: { path: join(app.dataDir, 'out-nothing') } });
  await page.reload();
  await card.locator('ymra-split-button:not([processing])').waitFor();
  await page.waitForFunction((id) => document.querySelector(`.session-card[data-session-id="${id}"] ymra-split-button`).getItems().some((i) => i.label === 'Somewhere'), id);
  await card.locator('.ymra-split-button-primary').click();
  await waitFor(async () => /^No destination ticked\. Open this Send menu \(▾\) and tick where the session should go\.$/m.test(await toastText(page)));
  assert.equal(existsSync(join(app.dataDir, 'out-nothing')), false);

  // The search field is as tall as the buttons beside the list and drawn like the other fields.
  const field = await page.$eval('#session-search-input', (f) => {
    const s = getComputedStyle(f);
    return { height: f.getBoundingClientRect().height, border: s.borderTopStyle, radius: parseFloat(s.borderTopLeftRadius) };
  });
  assert.ok(field.height >= 32, `search field ${field.height} px tall`);
  assert.deepEqual([field.border, field.radius > 0], ['solid', true]);
  await clearDestinations(page);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the detail view shows the annotations; Download and Edit ask the server; hold-to-delete removes the session', async () => {
  const page = await clientPage(app);
  const id = await storeSession(page, {
    comments: [{ text: 'look here', side: 'bottom', focus_x: 10.4, focus_y: 20.5, focus_width: 120.6, focus_height: 80.2 }],
    bubbles: [{ text: 'a bubble', target_x: 1, target_y: 2 }],
    texts: [{ text: 'a label', x: 3, y: 4 }],
  });
  await page.reload();
  await page.locator(`.session-card[data-session-id="${id}"] .session-card-image`).click();
  await page.waitForSelector('.session-detail');
  const view = await page.evaluate(() => ({
    headings: [...document.querySelectorAll('.session-detail h2, .session-detail h3')].map((h) => h.textContent),
    cards: [...document.querySelectorAll('.comment-card')].map((c) => c.textContent),
    images: [...document.querySelectorAll('.session-detail img')].map((i) => i.alt),
  }));
  assert.deepEqual(view.headings, [id, 'Comments', 'Bubbles', 'Text Annotations']);
  assert.deepEqual(view.cards, ['look hereSide: bottom · Area: 121×80 at (10, 21)', 'a bubble', 'a label']);
  assert.deepEqual(view.images, ['Full screenshot', 'Focus area']);
  await page.waitForFunction(() => [...document.querySelectorAll('.session-detail img')].every((i) => i.complete && i.naturalWidth > 0));

  // Download: a cancelled dialog is silent, a failure and a success are told.
  const answers = [{ status: 204 }, { status: 500, body: 'disk full' }, { status: 200, json: { path: '/home/me/shot.png' } }];
  await page.route('**/api/v1/sessions/*/download', (r) => r.fulfill(answers.shift()));
  // Every toast shown, however briefly.
  await page.evaluate(() => {
    window.__toasts = [];
    new MutationObserver((changes) => {
      for (const c of changes) for (const n of c.addedNodes) if (n.classList?.contains('toast')) window.__toasts.push(n.querySelector('.toast-message').textContent);
    }).observe(document.body, { childList: true, subtree: true });
  });
  const toasts = () => page.evaluate(() => window.__toasts);
  await page.click('#download-session');
  await waitFor(() => answers.length === 2);
  await page.click('#download-session');
  await waitFor(async () => (await toasts()).length === 1);
  await page.click('#download-session');
  await waitFor(async () => (await toasts()).length === 2);
  assert.deepEqual(await toasts(), ['Download failed (HTTP 500) disk full', 'Saved to /home/me/shot.png']);

  await page.click('#edit-session');
  await waitFor(() => page.requests.some((r) => r.url === '/api/v1/overlay/edit'));
  assert.deepEqual(JSON.parse(page.requests.find((r) => r.url === '/api/v1/overlay/edit').body), { sessionID: id });

  // Back to the list, then hold the card's delete button: the session goes, the card says so.
  await page.click('#back-to-sessions');
  const del = page.locator(`.session-card[data-session-id="${id}"] ymra-confirm-button button`);
  await del.waitFor();
  const box = await del.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await waitFor(() => page.requests.some((r) => r.method === 'DELETE'), 15_000);
  await page.mouse.up();
  assert.equal(page.requests.find((r) => r.method === 'DELETE').url, `/api/v1/sessions/${id}`);
  assert.equal(await page.locator('.session-detail').count(), 0);
  await page.waitForSelector(`.session-card[data-session-id="${id}"]`, { state: 'detached', timeout: 20_000 });
  assert.equal((await api(page, 'GET', `/api/v1/sessions/${id}/meta`)).status, 404);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

// A session event (a new capture, a dispatch) refreshes the list. While a card's ✕ is held, the
// refresh waits for the hold to end: rebuilt under the pointer, the card would drop the hold.
test('a session event during hold-to-delete neither drops the hold nor loses the new session', async () => {
  const page = await clientPage(app);
  const id = await storeSession(page);
  await page.reload();
  const del = page.locator(`.session-card[data-session-id="${id}"] ymra-confirm-button`);
  await del.waitFor();
  // A hold long enough for the event and the refresh to come within it.
  await del.evaluate((b) => b.setAttribute('duration', '6000'));
  const box = await del.locator('button').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  const other = await storeSession(page);
  await waitFor(() => page.requests.some((r) => r.method === 'DELETE'), 20_000);
  await page.mouse.up();
  assert.equal(page.requests.find((r) => r.method === 'DELETE').url, `/api/v1/sessions/${id}`);
  await page.waitForSelector(`.session-card[data-session-id="${other}"]`, { timeout: 20_000 });
  await page.waitForSelector(`.session-card[data-session-id="${id}"]`, { state: 'detached', timeout: 20_000 });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the brand eye: the CSS pupil clamps and shrinks, the sphere turns at most 60°, colours clamp, and it draws or warns', async () => {
  const page = await clientPage(app, { path: '/static/eye-test.html' });
  const warnings = [];
  page.on('console', (m) => m.type() === 'warning' && warnings.push(m.text()));
  await page.waitForFunction(() => customElements.get('tessivar-eye') && customElements.get('tessivar-eye-3d'));
  const r = await page.evaluate(async () => {
    const { pupilPose } = await import('/static/components/tessivar-eye.js');
    const { lookMatrix, normaliseSpecular } = await import('/static/components/tessivar-eye-3d.js');
    const eye = document.createElement('tessivar-eye');
    eye.setAttribute('size', '100');
    document.body.append(eye);
    eye.setMousePosition(1000, 0);
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    const deg = (v) => Math.round((v * 180) / Math.PI);
    const three = document.querySelector('tessivar-eye-3d');
    const gl = document.createElement('canvas').getContext('webgl2');
    let drawn = null;
    if (gl) {
      three._draw();
      const c = three.shadowRoot.querySelector('canvas');
      const probe = document.createElement('canvas');
      probe.width = c.width;
      probe.height = c.height;
      const g = probe.getContext('2d');
      g.drawImage(c, 0, 0);
      drawn = [g.getImageData(c.width / 2, c.height / 2, 1, 1).data[3], g.getImageData(0, 0, 1, 1).data[3]];
    }
    return {
      pose: pupilPose(1000, 0, 100, 100),
      transform: eye.shadowRoot.querySelector('.move').style.transform,
      size: getComputedStyle(eye).width,
      turn: [deg(lookMatrix(1000, 0, 80).yaw), deg(lookMatrix(0, -1000, 80).pitch), deg(lookMatrix(0, 0, 80).yaw)],
      specular: normaliseSpecular([2, -1, 0.5]),
      short: normaliseSpecular([1, 1]),
      hasGl: Boolean(gl),
      drawn,
    };
  });
  assert.deepEqual({ x: r.pose.x, y: r.pose.y, scale: r.pose.scale }, { x: 22, y: 0, scale: 0.85 });
  assert.equal(r.transform, 'translate(22px, 0px) scale(0.85)');
  assert.equal(r.size, '100px');
  assert.deepEqual(r.turn, [60, -60, 0]);
  assert.deepEqual(r.specular, [1, 0, 0.5, 1]);
  assert.equal(r.short, null);
  // Without WebGL 2 the element warns and stays empty; with it, the sphere covers its centre and not its corner.
  if (r.hasGl) assert.deepEqual([r.drawn[0] > 200, r.drawn[1]], [true, 0]);
  else await waitFor(() => warnings.includes('[tessivar-eye-3d] WebGL2 unavailable; eye will not render'));
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

// Each draw of the sphere is a frame of the whole window on software GL. A new eye draws once when
// the page lays it out and once more when its texture is on the GPU, not again for the same size.
// A cursor far off turns it as far as it goes: moving further off shows the same picture.
test('the eye draws only what changes its picture: laid out, its texture, a cursor far off once, a blink a frame per pixel', async () => {
  const page = await clientPage(app, { path: '/static/eye-test.html' });
  await page.waitForFunction(() => customElements.get('tessivar-eye-3d'));
  const r = await page.evaluate(async () => {
    if (!document.createElement('canvas').getContext('webgl2')) return null;
    let draws = 0;
    const drawArrays = WebGL2RenderingContext.prototype.drawArrays;
    WebGL2RenderingContext.prototype.drawArrays = function (...args) {
      draws++;
      return drawArrays.apply(this, args);
    };
    const frames = (n) => new Promise((done) => (n ? requestAnimationFrame(() => frames(n - 1).then(done)) : done()));
    const eye = document.createElement('tessivar-eye-3d');
    eye.setAttribute('size', '48');
    eye.setAutoBlink(false);
    document.body.append(eye);
    const placed = draws;
    await new Promise((done) => {
      const image = new Image();
      image.onload = image.onerror = done;
      image.src = '/static/icons/dynamic-eye/eye-without-specular.png';
    });
    await frames(3);
    const settled = draws;
    // Another layout of the page that leaves the eye's size as it is.
    document.body.style.paddingTop = '7px';
    await frames(3);
    const c = eye.shadowRoot.querySelector('canvas');
    const laidOut = { placed, settled, after: draws, size: [c.width, c.height], dpr: window.devicePixelRatio };
    const counted = async (change) => {
      const before = draws;
      await change();
      await frames(2);
      return draws - before;
    };
    const moves = async (points) => {
      for (const [x, y] of points) {
        eye.setMousePosition(x, y);
        await frames(1);
      }
    };
    const farOff = await counted(() => moves([[900, 700], [950, 720], [1200, 300], [2000, 900]]));
    // Nor does such a move ask for a frame.
    let asked = 0;
    const raf = window.requestAnimationFrame;
    window.requestAnimationFrame = (f) => (asked++, raf(f));
    eye.setMousePosition(1500, 1500);
    window.requestAnimationFrame = raf;
    return {
      laidOut,
      farOff,
      asked,
      near: await counted(() => moves([[10, 5], [20, 5], [30, 8]])),
      same: await counted(() => moves([[30, 8]])),
      colour: await counted(() => eye.setEyeColor([0.2, 0.1, 0])),
      blink: await counted(() => eye.blink({ closeMs: 60, holdMs: 60, openMs: 60 })),
      texture: await counted(() => eye.setTexture('/static/icons/dynamic-eye/eye-without-specular.png')),
      // A slow opening: its band's edge moves by less than a pixel on most of its frames.
      slowOpen: await (async () => {
        let shown = 0;
        let counting = true;
        const tick = () => counting && (shown++, requestAnimationFrame(tick));
        requestAnimationFrame(tick);
        const drawn = await counted(() => eye.blink({ closeMs: 0, holdMs: 0, openMs: 1500 }));
        counting = false;
        return { drawn, frames: shown };
      })(),
      radius: (0.95 * c.width) / 2,
      // A blink drawn on at most every other frame, and shut on one of them.
      halfRate: await (async () => {
        // Large enough that most frames of a blink move its band by a whole pixel.
        eye.setAttribute('size', '160');
        await frames(3);
        const bands = [];
        const uniform1f = WebGL2RenderingContext.prototype.uniform1f;
        WebGL2RenderingContext.prototype.uniform1f = function (at, v) {
          if (at === eye._uniforms.u_blink) bands.push(v);
          return uniform1f.call(this, at, v);
        };
        let shown = 0;
        let counting = true;
        const tick = () => counting && (shown++, requestAnimationFrame(tick));
        requestAnimationFrame(tick);
        await eye.blink({ closeMs: 70, holdMs: 30, openMs: 150 });
        counting = false;
        WebGL2RenderingContext.prototype.uniform1f = uniform1f;
        return { bands, frames: shown };
      })(),
    };
  });
  if (!r) return; // no WebGL 2 here: nothing is drawn at all
  assert.equal(r.laidOut.placed, 0, 'drawn while the page was still being built');
  assert.equal(r.laidOut.settled, 2);
  assert.equal(r.laidOut.after, 2);
  assert.deepEqual(r.laidOut.size, [Math.round(48 * r.laidOut.dpr), Math.round(48 * r.laidOut.dpr)]);
  assert.equal(r.farOff, 1, 'a cursor moving about far off');
  assert.equal(r.asked, 0, 'frames asked for by a move far off');
  assert.equal(r.near, 3, 'each move of a cursor near the eye turns it');
  assert.equal(r.same, 0);
  assert.equal(r.colour, 1);
  assert.ok(r.blink >= 3, `${r.blink} draws in a blink`);
  assert.equal(r.texture, 1, 'a new texture is drawn even when its picture is the same');
  // One draw for each whole pixel the band's edge moves, not one for each frame.
  assert.ok(r.slowOpen.drawn >= r.radius / 2, `${r.slowOpen.drawn} draws in a slow opening`);
  assert.ok(r.slowOpen.drawn <= r.radius + 3, `${r.slowOpen.drawn} draws in ${r.slowOpen.frames} frames, a radius of ${r.radius} px`);
  assert.ok(r.halfRate.bands.includes(0), `the eye never shut: ${r.halfRate.bands}`);
  assert.equal(r.halfRate.bands.at(-1), 1);
  assert.ok(r.halfRate.bands.length <= Math.ceil(r.halfRate.frames / 2) + 3, `${r.halfRate.bands.length} draws in ${r.halfRate.frames} frames`);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('an idle eye costs no frames: a still cursor draws nothing, polls slow down, and blinking rests', async () => {
  const context = await app.browser.newContext();
  const page = await context.newPage();
  await page.clock.install();
  await page.goto(app.base + '/static/eye-test.html');
  await page.waitForFunction(() => customElements.get('tessivar-eye-3d'));
  // Paused: time moves only in runFor, so a slow machine can't fire a poll between two counts.
  await page.clock.pauseAt(Date.now() + 1000);
  await page.evaluate(async () => {
    const { connectNativeCursor } = await import('/static/components/tessivar-eye.js');
    window.__answer = [900, 500, true];
    window.__polls = 0;
    window.tessivarShell = { invoke: async () => (window.__polls++, window.__answer) };
    // Pinned, so the page's own layout never moves its centre (a move of the eye is a new look).
    const eye = document.createElement('tessivar-eye-3d');
    eye.style.cssText = 'position: fixed; left: 10px; top: 10px;';
    document.body.append(eye);
    window.__looks = 0;
    window.__blinks = 0;
    const look = eye.setMousePosition.bind(eye);
    eye.setMousePosition = (x, y) => (window.__looks++, look(x, y));
    const blink = eye.blink.bind(eye);
    eye.blink = (o) => (window.__blinks++, blink(o));
    eye.__stop = connectNativeCursor(eye);
    window.__eye = eye;
  });
  const count = () => page.evaluate(() => ({ polls: window.__polls, looks: window.__looks, blinks: window.__blinks, focus: document.hasFocus() }));
  const since = async (before, ms) => {
    await page.clock.runFor(ms);
    const now = await count();
    return { polls: now.polls - before.polls, looks: now.looks - before.looks, blinks: now.blinks - before.blinks };
  };
  const start = await count();
  assert.equal(start.focus, true, 'the page must have the focus for the eye to run');
  // A still cursor: about thirty polls in the first second and one look, then four polls a second.
  let d = await since(start, 1000);
  assert.ok(d.polls >= 20, `${d.polls} polls in the first second`);
  assert.equal(d.looks, 1);
  let mark = await count();
  d = await since(mark, 4000);
  assert.ok(d.polls <= 20, `${d.polls} polls in four still seconds`);
  assert.equal(d.looks, 0);
  // A window just opened, its cursor still: the eye has not been looked at and does not blink (each
  // blink repaints the window on every frame).
  d = await since(start, 16_000);
  assert.equal(d.blinks, 0, 'blinks in the first 20 s of a window nobody moved the cursor over');
  // It moves: seen within a quarter of a second, and followed closely again.
  await page.evaluate(() => (window.__answer = [100, 100, true]));
  mark = await count();
  d = await since(mark, 300);
  assert.equal(d.looks, 1);
  mark = await count();
  d = await since(mark, 500);
  assert.ok(d.polls >= 10, `${d.polls} polls in half a second after a move`);
  // Blinking goes on while the cursor has moved lately, and rests once it has been still a while.
  mark = await count();
  d = await since(mark, 12_000);
  assert.ok(d.blinks >= 1, 'blinks while the cursor moved lately');
  await page.clock.runFor(4000); // past the rest time: a blink begun just before it ends
  mark = await count();
  d = await since(mark, 60_000);
  assert.equal(d.blinks, 0);
  // A move wakes it.
  await page.evaluate(() => (window.__answer = [400, 600, true]));
  mark = await count();
  d = await since(mark, 12_000);
  assert.ok(d.blinks >= 1, 'blinks again after a move');
  await page.evaluate(() => window.__eye.__stop());
  await context.close();
});

test('the eye names its last cursor answer in the next call, so the shell can hold it while the cursor is still', async () => {
  const context = await app.browser.newContext();
  const page = await context.newPage();
  await page.clock.install();
  await page.goto(app.base + '/static/eye-test.html');
  await page.waitForFunction(() => customElements.get('tessivar-eye-3d'));
  await page.clock.pauseAt(Date.now() + 1000);
  await page.evaluate(async () => {
    const { connectNativeCursor } = await import('/static/components/tessivar-eye.js');
    window.__answer = [900, 500, true];
    window.__calls = [];
    window.tessivarShell = { invoke: async (cmd, args) => (window.__calls.push(args ?? null), window.__answer) };
    const eye = document.createElement('tessivar-eye-3d');
    document.body.append(eye);
    window.__stop = connectNativeCursor(eye);
  });
  const calls = () => page.evaluate(() => window.__calls.splice(0));
  await page.clock.runFor(100);
  let c = await calls();
  assert.ok(c.length >= 2, `${c.length} calls`);
  assert.equal(c[0], null, 'the first call asks plainly');
  for (const args of c.slice(1)) assert.deepEqual(args, { changedFrom: [900, 500, true] });
  await page.evaluate(() => (window.__answer = [100, 120, false]));
  await page.clock.runFor(300);
  c = await calls();
  assert.deepEqual(c.at(-1), { changedFrom: [100, 120, false] });
  // Connected again, it asks plainly first: the eye may have moved meanwhile.
  await page.evaluate(() => window.__stop());
  await page.clock.runFor(300);
  await calls();
  await page.evaluate(async () => {
    const { connectNativeCursor } = await import('/static/components/tessivar-eye.js');
    window.__stop = connectNativeCursor(document.querySelector('tessivar-eye-3d'));
  });
  await page.clock.runFor(100);
  c = await calls();
  assert.equal(c[0], null);
  await page.evaluate(() => window.__stop());
  await context.close();
});

test('the web-hook and command types: forms round-trip, validation, and their sends report remote failures', async () => {
  const page = await clientPage(app, { secret: secret() });
  const hooks = [];
  await page.route('**/api/v1/deliver/http', (r) => {
    hooks.push(JSON.parse(r.request().postData()));
    return r.fulfill({ json: { status: 404, body: 'no such hook' } });
  });
  const session = await storeSession(page);
  const r = await page.evaluate(async (sessionID) => {
    const { collectConfig } = await import('/static/components/client-destinations.js');
    const loader = window.__pluginLoader;
    const types = {};
    for (const file of ['http-destination.js', 'command-destination.js']) {
      const mod = await import(`/static/lib/plugins/builtin/${file}`);
      const context = loader._createContext(file, 'internal');
      context.registerDestination = (Type) => (types[Type.destinationID] = new Type(context));
      mod.setup(context);
    }
    const hook = types['org.ymra.tessivar.http.webhook'];
    const command = types['org.ymra.tessivar.command.exec'];
    const form = (type, config) => {
      const area = document.createElement('div');
      type.renderConfigUI(area, config);
      return collectConfig(area);
    };
    const outcome = (p) => p.then((v) => v, (e) => `error: ${e.message}`);
    return {
      hookForm: form(hook, { url: 'http://x/h', method: 'PUT', headers: { A: '1', B: 'x:y', Authorization: '--------' }, template: 't' }),
      hookEmpty: form(hook, undefined),
      hookChecks: [{}, { url: 'not a url' }, { url: 'https://ok/x' }].map((c) => hook.validateConfig(c).error ?? 'valid'),
      commandForm: form(command, { command: '/bin/x', args: ['-a', '-b'], template: '' }),
      commandChecks: [{ command: '' }, { command: '/bin/x', args: 'a\nb\n' }].map((c) => (hook === null ? null : command.validateConfig(c).error ?? c.args)),
      hookSend: await outcome(hook.onSend({ id: sessionID }, { url: 'https://hooks.example/x', headers: { 'Content-Type': 'text/plain' }, template: '{{ sessionID }}' })),
      // The list shows a stored header masked: the send names its destination, whose stored value the server sends.
      hookMasked: await outcome(hook.onSend({ id: sessionID }, { url: 'https://hooks.example/y', headers: { Authorization: '--------' }, template: 'x' }, { destinationID: 'd-1' })),
      commandFail: await outcome(command.onSend({ id: sessionID }, { command: '/bin/sh', args: ['-c', 'echo oops >&2; exit 3'] })),
      commandOk: await outcome(command.onSend({ id: sessionID }, { command: '/bin/sh', args: ['-c', 'cat'], template: 'in {{ sessionID }}' })),
    };
  }, session);
  assert.deepEqual(r.hookForm, { url: 'http://x/h', method: 'PUT', headers: { A: '1', B: 'x:y', Authorization: '--------' }, template: 't' });
  assert.deepEqual(r.hookEmpty, { url: '', method: 'POST', headers: {}, template: '' });
  assert.deepEqual(r.hookChecks, ['URL is required', 'URL is not valid', 'valid']);
  assert.deepEqual(r.commandForm, { command: '/bin/x', args: '-a\n-b', template: '' });
  assert.deepEqual(r.commandChecks, ['Command path is required', ['a', 'b']]);
  assert.equal(r.hookSend, 'error: Remote server returned 404: no such hook');
  assert.deepEqual(hooks, [
    { url: 'https://hooks.example/x', method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: session },
    { url: 'https://hooks.example/y', method: 'POST', headers: { Authorization: '--------', 'Content-Type': 'application/json' }, body: 'x', destination_id: 'd-1' },
  ]);
  assert.match(r.commandFail, /^error: Command exited with code 3: oops/);
  assert.deepEqual(r.commandOk, { success: true, stdout: `in ${session}` });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a tick in the overlay widget reaches the client cards and back, without a reload', async () => {
  const page = await clientPage(app);
  await clearDestinations(page);
  const a = (await api(page, 'POST', '/api/v1/destinations', { name: 'Folder', pluginID: FILE_TYPE, enabled: true, pluginConfig: { path: '/tmp' } })).json;
  const id = await storeSession(page);
  await page.reload();
  const card = page.locator(`.session-card[data-session-id="${id}"]`);
  await card.locator('ymra-split-button:not([processing])').waitFor();
  const overlay = await page.context().newPage();
  // The shell places the launch secret on the overlay window too.
  await overlay.addInitScript((s) => (window.__tessivarLaunchSecret = s), secret());
  await overlay.goto(app.base + '/overlay');
  const widgetItems = () => overlay.evaluate(() => document.querySelector('tessivar-destinations ymra-split-button')?.getItems().map((i) => `${i.label}${i.checked ? '+' : ''}`) ?? []);
  await waitFor(async () => (await widgetItems()).length === 3);

  await tick(page, card, 'Folder');
  await waitFor(async () => (await widgetItems()).includes('Folder+'));

  await overlay.evaluate(() => {
    const button = document.querySelector('tessivar-destinations ymra-split-button');
    button.setItems(button.getItems().map((i) => (i.id === 'auto-send-toggle' ? { ...i, checked: true } : i)));
    button.dispatchEvent(new CustomEvent('item-change', { detail: { id: 'auto-send-toggle' } }));
  });
  await page.waitForFunction((id) => document.querySelector(`.session-card[data-session-id="${id}"] ymra-split-button`).getItems().find((i) => i.id === 'auto-send-toggle')?.checked, id);
  assert.deepEqual((await api(page, 'GET', '/api/v1/auto-send')).json, { destinationIDs: [a.id], enabled: true });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('orphaned destinations cannot be switched or edited; a coding-agent type warns above its form', async () => {
  const agent = `export function setup(ctx) {
    ctx.register(class extends ctx.Plugin { static pluginID = 'agent'; });
    ctx.registerDestination(class extends ctx.Destination { static destinationID = 'agent.send'; static name = 'Agent'; static targetsCodingAgent = true; });
  }`;
  const extra = { agent };
  const page = await clientPage(app, { extra });
  await clearDestinations(page);
  await api(page, 'POST', '/api/v1/destinations', { name: 'Gone', pluginID: 'org.uninstalled', enabled: true, pluginConfig: { kept: 1 } });
  await openDestinationsTab(page);
  await page.waitForFunction(() => window.__pluginLoader?.getDestinationTypes().length >= 4);
  await page.waitForSelector('.destination-card ymra-info-box');
  const orphan = await page.evaluate(() => ({
    warning: document.querySelector('.destination-card ymra-info-box').textContent.trim(),
    switchDisabled: document.querySelector('.destination-card-toggle input').disabled,
    edit: [document.querySelector('.destination-card-btn').disabled, document.querySelector('.destination-card-btn').title],
    status: document.querySelector('.destination-card-status').textContent,
  }));
  assert.deepEqual(orphan, { warning: 'The plugin for this destination has been uninstalled.', switchDisabled: true, edit: [true, 'Plugin is uninstalled'], status: 'disabled' });

  await page.click('#add-destination-btn');
  await chooseType(page, 'agent.send');
  await page.waitForSelector('.destination-plugin-config ymra-info-box.ymra-info-box--warning');
  assert.match(await page.textContent('.destination-plugin-config'), /sends screen-capture content to a coding agent/);
  await chooseType(page, FILE_TYPE);
  await page.waitForSelector('#file-dest-path');
  assert.equal(await page.locator('.destination-plugin-config ymra-info-box').count(), 0);
  await page.click('#dest-cancel-btn');
  await page.waitForSelector('ymra-modal', { state: 'detached' });

  // Removing a plug-in orphans the destinations of its type at once.
  await api(page, 'POST', '/api/v1/destinations', { name: 'Agent', pluginID: 'agent.send', enabled: true, pluginConfig: {} });
  await page.click('.client-nav-item[data-view="sessions"]');
  await openDestinationsTab(page);
  const agentCard = page.locator('.destination-card', { hasText: 'Agent' });
  await agentCard.waitFor();
  assert.equal(await agentCard.locator('ymra-info-box').count(), 0);
  // Uninstalled: gone from the server's list, then unloaded as the plug-in view does.
  delete extra.agent;
  await page.evaluate(() => window.__pluginLoader.unloadPlugin('agent'));
  await agentCard.locator('ymra-info-box').waitFor();
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the eye master themes the sidebar eye; choosing another master re-themes it', async () => {
  const eye = (id, color) => `export function setup(ctx) {
    ctx.register(class extends ctx.Plugin { static pluginID = '${id}'; static role = 'eye';
      getEyeTexture() { return { eyeColor: ${JSON.stringify(color)}, specularColor: [2, 0.5, 0] }; }
      getBlinkConfig() { return { angleDeg: 45, closeMs: 'slow' }; } });
  }`;
  const page = await clientPage(app, { extra: { 'eye-a': eye('eye-a', [1, 0, 0]), 'eye-b': eye('eye-b', [0, 0, 1]) } });
  const state = () => page.evaluate(() => {
    const e = document.querySelector('tessivar-eye-3d');
    return { color: e._eyeColor, specular: e._specular, angle: e._blinkConfig.angleDeg, close: e._blinkConfig.closeMs };
  });
  // Without a stored choice the first eye plug-in is the master.
  await waitFor(async () => {
    const s = await state();
    return s.color[0] === 1 && s.angle === 45;
  });
  assert.deepEqual(await state(), { color: [1, 0, 0], specular: [1, 0.5, 0, 1], angle: 45, close: 70 });
  await page.evaluate(() => window.__pluginLoader.setEyeMaster('eye-b'));
  await waitFor(async () => (await state()).color[2] === 1);
  assert.equal((await api(page, 'GET', '/api/v1/session-settings')).json.eye_master, 'eye-b');
  await api(page, 'POST', '/api/v1/session-settings', { eye_master: null });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
