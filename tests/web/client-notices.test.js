// What the client page tells the user about sending and about its own controls, against the real
// server: the Send menu's ticks are automatic sending for every new capture (and a change says
// where captures now go), a failed automatic send shows as a toast and a mark on its card until a
// send reaches the destination, cards show thumbnails, a bare click on a hold-to-delete button says
// to hold it, destination cards name their type, an offline update check reads as such, and the
// session list keeps the user's place when it refreshes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, writeFileSync } from 'node:fs';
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

async function clearDestinations(page) {
  const list = await api(page, 'GET', '/api/v1/destinations');
  for (const d of list.json) await api(page, 'DELETE', `/api/v1/destinations/${d.id}`);
  await api(page, 'PUT', '/api/v1/auto-send', { destinationIDs: [], enabled: false });
}

// A dispatched session whose screenshot is `width` × `height`.
async function storeSession(page, width = 40, height = 30) {
  const png = await page.evaluate(([w, h]) => {
    const c = document.createElement('canvas');
    c.width = w;
    c.height = h;
    const g = c.getContext('2d');
    g.fillStyle = '#3a6';
    g.fillRect(0, 0, w, h);
    return c.toDataURL('image/png');
  }, [width, height]);
  const r = await api(page, 'POST', '/api/v1/sessions', { screenshot: png, comments: [], bubbles: [], texts: [] });
  assert.ok(r.status === 200 || r.status === 201, r.text);
  const id = r.json.sessionID ?? r.json.session_id ?? r.json.id;
  await api(page, 'POST', `/api/v1/sessions/${id}/dispatch`, { skip_wait_for_enrichment: true });
  return id;
}

// Every toast shown from now on, however briefly.
async function recordToasts(page) {
  await page.evaluate(() => {
    window.__toasts = [];
    new MutationObserver((changes) => {
      for (const c of changes) for (const n of c.addedNodes) if (n.classList?.contains('toast')) window.__toasts.push(n.querySelector('.toast-message').textContent);
    }).observe(document.body, { childList: true, subtree: true });
  });
  return () => page.evaluate(() => window.__toasts);
}

const cardOf = (page, id) => page.locator(`.session-card[data-session-id="${id}"]`);
const readyCard = (page, id) => cardOf(page, id).locator('ymra-split-button:not([processing])').waitFor();

async function tick(page, id, label) {
  const card = cardOf(page, id);
  if (!(await card.locator('.ymra-split-button-dropdown.open').count())) await card.locator('.ymra-split-button-arrow').click();
  await card.locator('.ymra-split-button-item', { hasText: label }).click();
}

test('the Send menu heads its ticks as automatic sending for every new capture; each change names where captures go', async () => {
  const page = await clientPage(app);
  await clearDestinations(page);
  await api(page, 'POST', '/api/v1/destinations', { name: 'Folder', pluginID: FILE_TYPE, enabled: true, pluginConfig: { path: join(app.dataDir, 'out-folder') } });
  await api(page, 'POST', '/api/v1/destinations', { name: 'Team mail', pluginID: FILE_TYPE, enabled: true, pluginConfig: { path: join(app.dataDir, 'out-mail') } });
  const id = await storeSession(page);
  await page.reload();
  await readyCard(page, id);
  const toasts = await recordToasts(page);

  await cardOf(page, id).locator('.ymra-split-button-arrow').click();
  const rows = await cardOf(page, id).locator('.ymra-split-button-menu-items > *').allTextContents();
  assert.deepEqual(rows, ['Automatic sending for every new capture:', 'Folder', 'Team mail', '', 'Auto Send on Submit']);

  const steps = [
    ['Folder', 'Automatic sending is off. When switched on, every new capture goes to Folder.'],
    ['Auto Send on Submit', 'Automatic sending: every new capture now goes to Folder.'],
    ['Team mail', 'Automatic sending: every new capture now goes to Folder and Team mail.'],
    ['Folder', 'Automatic sending: every new capture now goes to Team mail.'],
    ['Team mail', 'Automatic sending: no destination ticked. New captures are not sent anywhere.'],
  ];
  for (const [i, [label, text]] of steps.entries()) {
    await tick(page, id, label);
    // A missing toast says which tick it was and what the menu and the toasts showed then.
    await waitFor(async () => (await toasts()).length === i + 1).catch(async () => {
      const menu = await cardOf(page, id).locator('.ymra-split-button-menu-items').innerHTML().catch((e) => String(e));
      throw new Error(`no toast after ticking ${label} (step ${i}); toasts: ${JSON.stringify(await toasts())}; errors: ${JSON.stringify(page.errors)}; menu: ${menu}`);
    });
    assert.equal((await toasts())[i], text);
  }
  assert.deepEqual((await api(page, 'GET', '/api/v1/auto-send')).json, { destinationIDs: [], enabled: true });
  await clearDestinations(page);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a failed automatic send shows a toast and marks its card until a send reaches the destination', async () => {
  const page = await clientPage(app, { secret: secret() });
  await clearDestinations(page);
  const blocker = join(app.dataDir, 'a-file-not-a-folder');
  writeFileSync(blocker, 'x');
  const good = join(app.dataDir, 'out-recovered');
  const dest = (await api(page, 'POST', '/api/v1/destinations', { name: 'Shared folder', pluginID: FILE_TYPE, enabled: true, pluginConfig: { path: join(blocker, 'sub'), send_on: 'capture' } })).json;
  await api(page, 'PUT', '/api/v1/auto-send', { destinationIDs: [dest.id], enabled: true });
  await page.reload();
  await page.waitForSelector('.session-list');
  const toasts = await recordToasts(page);

  const id = await storeSession(page, 64, 48);
  await waitFor(async () => (await toasts()).some((t) => t.startsWith(`Sending ${id} failed`)));
  assert.match((await toasts()).find((t) => t.startsWith(`Sending ${id}`)), new RegExp(`^Sending ${id} failed — Shared folder: mkdir .* failed: Not a directory$`));
  const mark = cardOf(page, id).locator('.session-card-delivery-failed');
  await mark.waitFor();
  assert.equal(await mark.textContent(), '⚠ Not sent');
  assert.match(await mark.getAttribute('title'), /^Shared folder: mkdir /);
  // The record is the server's: it survives a reload.
  await page.reload();
  await cardOf(page, id).locator('.session-card-delivery-failed').waitFor();

  // The folder mended, a send from the card reaches it: the mark goes, also after a reload.
  await api(page, 'PUT', `/api/v1/destinations/${dest.id}`, { ...dest, pluginConfig: { path: good, send_on: 'capture' } });
  await page.reload();
  await readyCard(page, id);
  await page.waitForFunction(() => window.__pluginLoader?.getDestinationTypes().length >= 3, null, { timeout: 15_000 });
  await cardOf(page, id).locator('.ymra-split-button-primary').click();
  await waitFor(() => existsSync(good));
  await cardOf(page, id).locator('.session-card-delivery-failed').waitFor({ state: 'detached' });
  await page.reload();
  await readyCard(page, id);
  assert.equal(await cardOf(page, id).locator('.session-card-delivery-failed').count(), 0);
  assert.equal((await api(page, 'GET', `/api/v1/sessions/${id}/meta`)).json.delivery_failure, undefined);
  await clearDestinations(page);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('cards show the server thumbnail, a bare click on ✕ says to hold it, destination cards name their type', async () => {
  const page = await clientPage(app);
  await clearDestinations(page);
  await api(page, 'POST', '/api/v1/destinations', { name: 'Archive', pluginID: FILE_TYPE, enabled: true, pluginConfig: { path: join(app.dataDir, 'out-archive') } });
  const id = await storeSession(page, 1200, 600);
  await page.reload();
  await readyCard(page, id);
  const img = cardOf(page, id).locator('.session-card-image img');
  await page.waitForFunction((id) => document.querySelector(`.session-card[data-session-id="${id}"] .session-card-image img`)?.naturalWidth > 0, id);
  assert.deepEqual(await img.evaluate((i) => [i.naturalWidth, i.naturalHeight]), [320, 160]);
  assert.equal(new URL(await img.evaluate((i) => i.src)).pathname, `/api/v1/sessions/${id}/thumbnail`);

  const toasts = await recordToasts(page);
  await cardOf(page, id).locator('ymra-confirm-button button').click();
  await waitFor(async () => (await toasts()).length === 1);
  assert.deepEqual(await toasts(), ['Hold ✕ for a second to delete this session.']);
  assert.equal((await api(page, 'GET', `/api/v1/sessions/${id}/meta`)).status, 200);
  assert.equal(await page.locator('.session-detail').count(), 0);

  await page.click('.client-nav-item[data-view="settings"]');
  await page.waitForSelector('.settings-tabs');
  await page.evaluate(() => (document.querySelector('.settings-tabs').activeTab = 'destinations'));
  await page.waitForSelector('.destination-card-plugin');
  await page.waitForFunction(() => document.querySelector('.destination-card-plugin').textContent === 'File');
  await clearDestinations(page);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a delete the server refuses says so and leaves the card as it was', async () => {
  const page = await clientPage(app);
  const id = await storeSession(page, 800, 400);
  await page.reload();
  await readyCard(page, id);
  await page.route(`**/api/v1/sessions/${id}`, (r) =>
    r.request().method() === 'DELETE' ? r.fulfill({ status: 500, body: 'failed to delete session: disk error' }) : r.fallback(),
  );
  const toasts = await recordToasts(page);
  const del = cardOf(page, id).locator('ymra-confirm-button button');
  const box = await del.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await waitFor(async () => (await toasts()).length === 1, 15_000);
  await page.mouse.up();
  assert.deepEqual(await toasts(), ['Deleting the session failed: failed to delete session: disk error']);
  await page.waitForFunction(
    (id) => document.querySelector(`.session-card[data-session-id="${id}"] ymra-confirm-button button`)?.textContent.trim() === '✕',
    id,
  );
  assert.equal((await api(page, 'GET', `/api/v1/sessions/${id}/meta`)).status, 200);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('an update check without a network says so, without a transport text or an address', async () => {
  const page = await clientPage(app);
  await page.route('**/api/v1/update/check', (r) =>
    r.fulfill({ json: { available: false, current_version: '1.0.0', error: 'network: Could not resolve host: updates.tessivar.org (https://updates.tessivar.org/v1/latest.json)' } }),
  );
  await page.click('.client-nav-item[data-view="about"]');
  await page.waitForSelector('.about-update-status--error');
  const line = await page.textContent('.about-update-status');
  assert.equal(line, 'Could not reach the update server. Check your internet connection.');
  const about = await page.textContent('.about-section--update');
  assert.ok(!/https?:|resolve host/.test(about), about);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

// Where the user is in the session list: the first card not wholly above the view, how far its top
// is from the list's, and how many cards are loaded. Measured once the pictures in view are in.
async function listPlace(page) {
  await page.waitForFunction(() => {
    const l = document.querySelector('.session-list');
    const r = l.getBoundingClientRect();
    return [...l.querySelectorAll('.session-card img')].every((i) => {
      const b = i.getBoundingClientRect();
      return b.bottom < r.top || b.top > r.bottom || (i.complete && i.naturalWidth > 0);
    });
  });
  return page.evaluate(() => {
    const l = document.querySelector('.session-list');
    const top = l.getBoundingClientRect().top;
    const cards = [...l.querySelectorAll('.session-card')];
    const card = cards.find((c) => c.getBoundingClientRect().bottom > top + 1);
    return { id: card.dataset.sessionId, at: Math.round(card.getBoundingClientRect().top - top), loaded: cards.length };
  });
}

test('session events and a deletion refresh the list where the user is in it', async () => {
  const page = await clientPage(app);
  for (let i = 0; i < 45; i++) await storeSession(page);
  const total = (await api(page, 'GET', '/api/v1/sessions/list?limit=100000')).json.length;
  await page.reload();
  await page.waitForSelector('.session-card');
  // Scrolled to the end until every card is loaded, then back into the middle of the list.
  await waitFor(async () => {
    await page.evaluate(() => {
      const l = document.querySelector('.session-list');
      l.scrollTop = l.scrollHeight;
    });
    return (await page.locator('.session-card').count()) >= total;
  });
  await page.evaluate(() => {
    const l = document.querySelector('.session-list');
    l.querySelectorAll('.session-card')[29].scrollIntoView({ block: 'start' });
    l.scrollTop += 40;
  });
  const before = await listPlace(page);
  assert.ok(before.at < 0 && before.loaded === total, JSON.stringify(before));

  // A new capture's events: the new card is there, and as many cards as the user had loaded.
  const id = await storeSession(page);
  await cardOf(page, id).waitFor({ state: 'attached' });
  await readyCard(page, id);
  assert.deepEqual(await listPlace(page), before);

  // A hold-delete of the card below: "Deleted!" for a while, then that card goes and nothing moves.
  const below = await page.evaluate((id) => document.querySelector(`.session-card[data-session-id="${id}"]`).nextElementSibling.dataset.sessionId, before.id);
  const del = cardOf(page, below).locator('ymra-confirm-button button');
  const box = await del.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.waitForFunction((id) => document.querySelector(`.session-card[data-session-id="${id}"] ymra-confirm-button`)?.textContent.includes('Deleted!'), below);
  await page.mouse.up();
  await cardOf(page, below).waitFor({ state: 'detached', timeout: 15_000 });
  assert.deepEqual(await listPlace(page), before);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
