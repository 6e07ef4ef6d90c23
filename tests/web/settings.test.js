// The Settings view's General tab, the hotkey recorder and the Email tab, against the real program
// (settings, e-mail configuration) with single answers stubbed where a case needs them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startApp } from './harness.js';
import { viewPage, posted, waitFor, pauseClock } from './views.js';

let app;
before(async () => {
  app = await startApp();
});
after(() => app?.stop());

// Answers GET /settings with `stored` once `release` is called (at once when not held).
async function storedSettings(page, stored, { hold = false } = {}) {
  let release;
  const gate = new Promise((r) => (release = r));
  if (!hold) release();
  await page.route('**/api/v1/settings', async (r) => {
    if (r.request().method() !== 'GET') return r.continue();
    await gate;
    return r.fulfill({ json: stored });
  });
  return release;
}

const settingsPosts = (page) => posted(page, '/api/v1/settings');

test('stored values are shown as read, and nothing is posted before the first load', async () => {
  let release;
  const page = await viewPage(app, {
    before: async (p) => {
      release = await storedSettings(p, { menu_opacity: 30, start_tool: '', hotkey: '   ', auto_start: 'true', disable_cursor_hints: true, screenshot_path: '/tmp/shots', screenshot_template: '' }, { hold: true });
    },
  });
  await page.waitForSelector('#menu-opacity');
  // A change while the load is still out stores nothing (it would overwrite the user's values).
  await page.$eval('#menu-opacity', (s) => {
    s.value = '77';
    s.dispatchEvent(new Event('change'));
  });
  release();
  await page.waitForFunction(() => document.querySelector('#menu-opacity-value').textContent === '50%');
  assert.deepEqual(settingsPosts(page), []);
  const shown = await page.evaluate(() => ({
    path: document.querySelector('#screenshot-path').value,
    template: document.querySelector('#screenshot-template').value,
    tool: document.querySelector('#start-tool').value,
    hotkey: document.querySelector('#hotkey-display').textContent,
    autoStart: document.querySelector('#auto-start').checked,
    hints: document.querySelector('#disable-cursor-hints').checked,
  }));
  assert.deepEqual(shown, { path: '/tmp/shots', template: 'Screenshot_{date}_{time}.png', tool: 'last-used', hotkey: 'Ctrl+`', autoStart: false, hints: true });
  await page.context().close();

  // menu_transparency stands in for a missing menu_opacity.
  const second = await viewPage(app, { before: (p) => storedSettings(p, { menu_transparency: 70 }) });
  await second.waitForFunction(() => document.querySelector('#menu-opacity-value')?.textContent === '70%');
  await second.context().close();
});

test('each change posts only its key, announces it on the channel, and the slider previews', async () => {
  const page = await viewPage(app);
  await page.waitForFunction(() => document.querySelector('tessivar-client').settingsLoaded === true);
  await page.evaluate(() => {
    window.__bus = [];
    new BroadcastChannel('tessivar').onmessage = (e) => window.__bus.push(e.data);
  });
  await page.fill('#screenshot-template', 'shot_{timestamp}.png');
  await page.press('#screenshot-template', 'Tab');
  await page.$eval('#menu-opacity', (s) => {
    s.value = '64';
    s.dispatchEvent(new Event('input'));
  });
  await page.waitForFunction(() => window.__bus.some((m) => m.type === 'settings-preview'));
  assert.equal(await page.textContent('#menu-opacity-value'), '64%');
  assert.equal(settingsPosts(page).length, 1); // dragging posts nothing
  await page.$eval('#menu-opacity', (s) => s.dispatchEvent(new Event('change')));
  await page.click('#disable-cursor-hints .ymra-checkbox__caption');
  await page.click('#clear-screenshot-path');
  await waitFor(() => settingsPosts(page).length === 4, 'four posts');
  assert.deepEqual(settingsPosts(page), [{ screenshot_template: 'shot_{timestamp}.png' }, { menu_opacity: 64 }, { disable_cursor_hints: true }, { screenshot_path: '' }]);
  const bus = await page.evaluate(() => window.__bus);
  assert.deepEqual(bus[0], { type: 'settings-changed', settings: { screenshot_template: 'shot_{timestamp}.png' } });
  assert.deepEqual(bus[1], { type: 'settings-preview', settings: { menu_opacity: 64 } });
  // The server merged each key into the stored document (the posts go out on connections of their
  // own and may still be on their way when the last one has been sent).
  const read = () => page.evaluate(() => fetch('/api/v1/settings').then((r) => r.json()));
  await waitFor(async () => {
    const s = await read();
    return s.menu_opacity !== undefined && s.disable_cursor_hints !== undefined;
  }, 'the posts stored');
  const stored = await read();
  assert.equal(stored.screenshot_template, 'shot_{timestamp}.png');
  assert.equal(stored.menu_opacity, 64);
  assert.equal(stored.disable_cursor_hints, true);
  // A cancelled folder dialog (204) changes nothing.
  await page.route('**/api/v1/pick-directory', (r) => r.fulfill({ status: 204 }));
  await page.click('#browse-screenshot-path');
  await waitFor(() => page.requests.some((r) => r.url === '/api/v1/pick-directory'), 'the picker request');
  await page.route('**/api/v1/pick-directory', (r) => r.fulfill({ json: { path: '/srv/captures' } }));
  await page.click('#browse-screenshot-path');
  await waitFor(() => settingsPosts(page).length === 5, 'the picked path');
  assert.deepEqual(settingsPosts(page)[4], { screenshot_path: '/srv/captures' });
  assert.equal(await page.inputValue('#screenshot-path'), '/srv/captures');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

async function startRecording(page) {
  await page.waitForFunction(() => document.querySelector('tessivar-client').settingsLoaded === true);
  await page.click('#hotkey-change-btn');
  await page.waitForFunction(() => document.querySelector('#hotkey-display').textContent === 'Press a key combination... (Esc to cancel)');
}

const suspends = (page) => posted(page, '/api/v1/hotkey/suspend').map((b) => b.suspended);

test('recording a hotkey from the keyboard: Ctrl+KeyS, Ctrl+Escape, and Escape cancels', async () => {
  const page = await viewPage(app);
  await startRecording(page);
  assert.deepEqual(suspends(page), [true]);
  assert.equal(await page.isVisible('#hotkey-cancel-btn'), true);
  await page.keyboard.down('Control');
  await page.keyboard.down('KeyS');
  await page.keyboard.up('Control');
  await page.keyboard.up('KeyS');
  // Stored and registered by its key code, shown by the key's name.
  await page.waitForSelector('.toast-message:text("Hotkey changed to Ctrl+S")');
  assert.equal(await page.textContent('#hotkey-display'), 'Ctrl+S');
  assert.deepEqual(posted(page, '/api/v1/hotkey'), [{ hotkey: 'Ctrl+KeyS' }]);
  assert.deepEqual(settingsPosts(page), [{ hotkey: 'Ctrl+KeyS' }]);
  await waitFor(() => suspends(page).length === 2, 'the resume');
  assert.deepEqual(suspends(page), [true, false]);

  // Escape with Ctrl held is a combination, not a cancel.
  await startRecording(page);
  await page.keyboard.press('Control+Escape');
  await page.waitForFunction(() => document.querySelector('#hotkey-display').textContent === 'Ctrl+Esc');

  // Escape alone, and Cancel, give the previous combination back and resume the shortcut.
  await startRecording(page);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.querySelector('#hotkey-display').textContent === 'Ctrl+Esc');
  await startRecording(page);
  await page.click('#hotkey-cancel-btn');
  await page.waitForFunction(() => document.querySelector('#hotkey-display').textContent === 'Ctrl+Esc');
  assert.equal(await page.isHidden('#hotkey-cancel-btn'), true);
  await waitFor(() => suspends(page).length === 8, 'every resume');
  assert.deepEqual(suspends(page), [true, false, true, false, true, false, true, false]);
  // Keys outside a recording are the page's again.
  await page.keyboard.press('Control+KeyQ');
  assert.equal(await page.textContent('#hotkey-display'), 'Ctrl+Esc');
  assert.deepEqual(posted(page, '/api/v1/hotkey').map((b) => b.hotkey), ['Ctrl+KeyS', 'Ctrl+Escape']);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a combination the system keeps from the page arrives through the poll', async () => {
  let captured = '';
  const page = await viewPage(app, {
    before: (p) => p.route('**/api/v1/hotkey/captured', (r) => r.fulfill({ json: { hotkey: captured } })),
  });
  await startRecording(page);
  captured = 'shift+control+KeyS';
  await page.waitForFunction(() => document.querySelector('#hotkey-display').textContent === 'Ctrl+Shift+S');
  await waitFor(() => suspends(page).length === 2 && posted(page, '/api/v1/hotkey').length === 1, 'the resume and the hotkey');
  assert.deepEqual(posted(page, '/api/v1/hotkey'), [{ hotkey: 'shift+control+KeyS' }]);
  await page.context().close();
});

test('a refused hotkey is not reported as changed, and leaving the view ends a recording', async () => {
  const page = await viewPage(app, {
    before: (p) => p.route('**/api/v1/hotkey', (r) => r.fulfill({ status: 400, body: 'hotkey must not be empty' })),
  });
  await startRecording(page);
  await page.keyboard.press('F5');
  await page.waitForSelector('.toast-error .toast-message:text("Failed to apply hotkey")');
  assert.equal(await page.$('.toast-message:text("Hotkey changed")'), null);

  await startRecording(page);
  await page.click('.client-nav-item[data-view="sessions"]');
  await waitFor(() => suspends(page).length === 4, 'the resume on leaving');
  assert.deepEqual(suspends(page), [true, false, true, false]);
  // Nothing listens any more: a key press records nothing.
  await page.keyboard.press('Control+KeyJ');
  assert.deepEqual(posted(page, '/api/v1/hotkey').map((b) => b.hotkey), ['F5']);
  await page.context().close();
});

test('a window closed or hidden while recording ends the recording and resumes the shortcut', async () => {
  const page = await viewPage(app);
  // Earlier tests may have registered another shortcut on the shared server.
  await page.waitForFunction(() => document.querySelector('tessivar-client').settingsLoaded === true);
  const registered = await page.textContent('#hotkey-display');
  await startRecording(page);
  // What the page sees when the shell hides its window.
  await page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await waitFor(() => suspends(page).length === 2, 'the resume on hiding');
  assert.deepEqual(suspends(page), [true, false]);
  assert.equal(await page.textContent('#hotkey-display'), registered);
  assert.equal(await page.isHidden('#hotkey-cancel-btn'), true);
  await page.context().close();
});

const emailPuts = (page) => page.requests.filter((r) => r.url === '/api/v1/email/config' && r.method === 'PUT').map((r) => JSON.parse(r.body));

test('the e-mail form saves once, a second after the last keystroke, without the secret mask', async () => {
  const page = await viewPage(app, { before: (p) => p.clock.install() });
  await page.click('.tab[data-tab="email"]');
  await page.waitForSelector('#email-host');
  await pauseClock(page);
  await page.fill('#email-password', 'hunter2');
  await page.fill('#email-port', '2525');
  await page.fill('#email-from-name', '');
  for (const ch of 'mail.example') {
    await page.type('#email-host', ch);
    await page.clock.runFor(900);
  }
  await page.press('#email-host', 'Tab'); // its change event restarts the wait too
  await page.clock.runFor(999);
  assert.equal(emailPuts(page).length, 0);
  await page.clock.runFor(1);
  await waitFor(() => emailPuts(page).length === 1, 'the save');
  assert.deepEqual(emailPuts(page)[0], {
    provider: 'smtp', host: 'mail.example', port: 2525, username: '', password: 'hunter2', from_address: '', from_name: 'Tessivar', tls: 'starttls',
  });
  // Drawn again, the password shows the mask; a later save leaves it out and the server keeps it.
  await page.click('.tab[data-tab="general"]');
  await page.click('.client-nav-item[data-view="settings"]');
  await page.click('.tab[data-tab="email"]');
  await page.waitForFunction(() => document.querySelector('#email-password')?.value === '--------');
  const saved = () => page.waitForResponse((r) => r.url().endsWith('/api/v1/email/config') && r.request().method() === 'PUT');
  let answer = saved();
  await page.fill('#email-from-address', 'me@example.com');
  await page.clock.runFor(1000);
  assert.equal((await answer).status(), 200);
  await waitFor(() => emailPuts(page).length === 2, 'the second save');
  assert.equal('password' in emailPuts(page)[1], false);
  assert.equal(emailPuts(page)[1].from_address, 'me@example.com');
  // Another login: the server keeps no password for it and refuses the save; the form says why,
  // and the password typed again saves.
  answer = saved();
  await page.fill('#email-username', 'me');
  await page.clock.runFor(1000);
  assert.equal((await answer).status(), 400);
  await page.waitForFunction(
    () => document.getElementById('email-feedback')?.textContent === 'The password must be entered again: the host, port or username changed.',
  );
  answer = saved();
  await page.fill('#email-password', 'hunter3');
  await page.clock.runFor(1000);
  assert.equal((await answer).status(), 200);
  await waitFor(() => emailPuts(page).length === 4, 'the save with the password');
  assert.equal(emailPuts(page)[3].password, 'hunter3');
  assert.equal(emailPuts(page)[3].username, 'me');

  // OAuth: its own fields, empty addresses as null.
  // (The select's list opens on an animation frame, which the stopped clock holds.)
  await page.$eval('#email-provider', (s) => {
    s.value = 'oauth';
    s.dispatchEvent(new Event('change', { bubbles: true }));
  });
  assert.equal(await page.isVisible('#email-smtp-fields'), false);
  await page.fill('#email-client-secret', 's');
  await page.fill('#email-refresh-token', 'r');
  await page.clock.runFor(1000);
  await waitFor(() => emailPuts(page).length === 5, 'the OAuth save');
  assert.deepEqual(emailPuts(page)[4], {
    provider: 'oauth', oauth_provider: 'gmail', client_id: '', client_secret: 's', refresh_token: 'r', from_address: '', from_name: 'Tessivar', token_url: null, send_url: null,
  });
  await page.context().close();
});

test('payload rules: letters in the port are 0, and masked secrets are left out', async () => {
  const page = await viewPage(app, { view: 'sessions' });
  const r = await page.evaluate(async () => {
    const { buildEmailPayload } = await import('/static/components/client-email.js');
    const f = { host: ' h ', port: 'abc', username: ' u ', password: '--------', fromAddress: ' a@b.c ', fromName: ' ', tls: 'none' };
    return buildEmailPayload('smtp', f);
  });
  assert.deepEqual(r, { provider: 'smtp', host: 'h', port: 0, username: ' u ', from_address: 'a@b.c', from_name: 'Tessivar', tls: 'none' });
  await page.context().close();
});

test('the test mail: cancelled, refused with the server text, and sent; each outcome stays beside the button', async () => {
  const page = await viewPage(app, { before: (p) => p.clock.install() });
  await page.click('.tab[data-tab="email"]');
  await page.click('#email-test-btn');
  await page.click('.ymra-prompt__cancel-btn');
  await page.waitForSelector('#email-test-result.email-feedback--ok:text("Test email canceled.")');

  let refusal = { status: 400, body: 'Email is not configured. Save a configuration first.' };
  await page.route('**/api/v1/email/test', (r) => r.fulfill(refusal));
  await page.click('#email-test-btn');
  await page.fill('.ymra-prompt__input', 'me@example.com');
  await page.click('.ymra-prompt__ok-btn');
  await page.waitForSelector('#email-test-result.email-feedback--error:text("Email is not configured. Save a configuration first.")');
  assert.deepEqual(posted(page, '/api/v1/email/test'), [{ to: 'me@example.com' }]);
  refusal = { status: 502, body: '' };
  await page.click('#email-test-btn');
  await page.fill('.ymra-prompt__input', 'me@example.com');
  await page.click('.ymra-prompt__ok-btn');
  await page.waitForSelector('#email-test-result.email-feedback--error:text("Test failed (502)")');

  await page.route('**/api/v1/email/test', (r) => r.fulfill({ status: 200, json: { ok: true } }));
  await page.click('#email-test-btn');
  await page.fill('.ymra-prompt__input', 'you@example.com');
  await page.click('.ymra-prompt__ok-btn');
  await page.waitForSelector('#email-test-result:text("Test email sent to you@example.com.")');
  // Beside the button it was pressed with, and still there long after.
  const [button, result] = await Promise.all(['#email-test-btn', '#email-test-result'].map((s) => page.locator(s).boundingBox()));
  assert.ok(result.x >= button.x + button.width && Math.abs(result.y + result.height / 2 - (button.y + button.height / 2)) < button.height, JSON.stringify({ button, result }));
  await page.clock.runFor(60_000);
  assert.equal(await page.textContent('#email-test-result'), 'Test email sent to you@example.com.');
  await page.context().close();
});

test('shortcuts are shown by their keys\' names, whichever form they are stored in', async () => {
  const page = await viewPage(app, { view: 'sessions' });
  const labels = await page.evaluate(async () => {
    const { hotkeyLabel } = await import('/static/components/client-settings.js');
    return ['Ctrl+Backquote', 'Ctrl+Alt+KeyP', 'shift+control+KeyS', 'Super+Shift+Digit4', 'Alt+F5', 'Ctrl+PrintScreen', 'Ctrl+Shift+Slash', 'Ctrl+Numpad7', 'Ctrl+Alt+ArrowUp', 'Ctrl+k', 'nonsense+KeyA', 'Ctrl+'].map(hotkeyLabel);
  });
  assert.deepEqual(labels, ['Ctrl+`', 'Ctrl+Alt+P', 'Ctrl+Shift+S', 'Shift+Super+4', 'Alt+F5', 'Ctrl+Print Screen', 'Ctrl+Shift+/', 'Ctrl+Num 7', 'Ctrl+Alt+Up', 'Ctrl+K', 'nonsense+KeyA', 'Ctrl+']);
  await page.context().close();
});

test('the Email tab sends the user to the Destinations tab for the Email destination', async () => {
  const page = await viewPage(app);
  await page.click('.tab[data-tab="email"]');
  await page.waitForSelector('#email-destinations-link');
  const text = await page.textContent('#email-tab-root .settings-description');
  assert.match(text, /Then add an Email destination with its recipient in the Destinations tab \(\+ Add Destination\)\./);
  assert.doesNotMatch(text, /automatically/);
  await page.click('#email-destinations-link');
  await page.waitForSelector('ymra-tab[name="destinations"]:not(.hidden)');
  await page.context().close();
});

test('a pending Settings tab opens with the view, and the link switches to Destinations', async () => {
  const page = await viewPage(app, { view: 'sessions' });
  await page.goto(app.base + '/client?page=destinations');
  await page.waitForSelector('ymra-tab[name="destinations"]:not(.hidden)');
  await page.click('.tab[data-tab="general"]');
  await page.click('a:text("File Destination")');
  await page.waitForSelector('ymra-tab[name="destinations"]:not(.hidden)');
  assert.deepEqual(
    await page.$$eval('ymra-tab-view.settings-tabs > .tab-bar .tab', (t) => t.map((x) => x.textContent)),
    ['General', 'Destinations', 'Email', 'Plugins'],
  );
  await page.context().close();
});
