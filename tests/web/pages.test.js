// The served pages load in Chromium without errors, with every file they name and the fonts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startApp } from './harness.js';

let app;
before(async () => {
  app = await startApp();
});
after(() => app?.stop());

for (const path of ['/overlay', '/client', '/?overlay=1', '/static/shared/test-select.html', '/static/eye-test.html']) {
  test(`${path} loads every file it names`, async () => {
    const page = await app.browser.newPage();
    const failed = [];
    const errors = [];
    // Answers of the interface (plug-in list, token issue outside the shell) are not files.
    page.on('response', (r) => r.status() >= 400 && !new URL(r.url()).pathname.startsWith('/api/') && failed.push(`${r.status()} ${r.url()}`));
    page.on('requestfailed', (r) => failed.push(`failed ${r.url()}`));
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(app.base + path, { waitUntil: 'networkidle' });
    assert.deepEqual(failed, []);
    assert.deepEqual(errors, []);
    await page.close();
  });
}

test('the shared fonts load and emoji render in colour', async () => {
  const page = await app.page('/client');
  const r = await page.evaluate(async () => {
    const faces = await Promise.all([
      document.fonts.load('400 16px Inter'),
      document.fonts.load('500 16px Inter'),
      document.fonts.load('700 16px Inter'),
      document.fonts.load('400 16px "JetBrains Mono"'),
    ]);
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 40;
    const ctx = canvas.getContext('2d');
    ctx.font = '32px "Noto Color Emoji", sans-serif';
    ctx.fillText('\u{1F600}', 2, 34);
    const px = ctx.getImageData(0, 0, 40, 40).data;
    let coloured = 0;
    for (let i = 0; i < px.length; i += 4) if (px[i + 3] > 0 && Math.abs(px[i] - px[i + 2]) > 60) coloured++;
    return { loaded: faces.map((f) => f.length), rem: getComputedStyle(document.documentElement).fontSize, coloured };
  });
  assert.deepEqual(r.loaded, [1, 1, 1, 1]);
  assert.equal(r.rem, '20px');
  assert.ok(r.coloured > 50, `emoji pixels in colour: ${r.coloured}`);
});

test('the select demonstration page shows its seven selects and logs events', async () => {
  const page = await app.page('/static/shared/test-select.html');
  await page.waitForFunction(() => document.querySelectorAll('.ymra-select__trigger').length === 7);
  await page.click('#single .ymra-select__trigger');
  await page.click('.ymra-select__option[data-value="banana"]');
  const log = await page.textContent('#log');
  assert.match(log, /single: change/);
  assert.match(log, /single: selected/);
  assert.equal(await page.textContent('#preselected .ymra-select__pill'), 'Capture');
});
