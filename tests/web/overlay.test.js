// The overlay page's controller in Chromium against the real server: capture hooks, the image
// history, preferences, the menu keys and the Escape chain, submit, a failed submit, and edit mode.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startApp } from './harness.js';

let app;
let page;
let requests;
before(async () => {
  app = await startApp();
});
after(() => app?.stop());

// Raw capture answers: a 64 × 48 image of one colour (or of `paint`(x, y) → rgb), with or without
// its size headers.
function rawCapture(route, { rgb = [10, 200, 30], paint = null, headers = true } = {}) {
  const px = Buffer.alloc(64 * 48 * 4);
  for (let i = 0; i < px.length; i += 4) px.set([...(paint ? paint((i / 4) % 64, Math.floor(i / 4 / 64)) : rgb), 255], i);
  return route.fulfill({
    status: 200,
    headers: headers ? { 'X-Tessivar-Width': '64', 'X-Tessivar-Height': '48' } : { 'X-Tessivar-Height': '48' },
    body: px,
  });
}

async function openOverlay({ settings, routes = {}, bridge, paintsCapture = false, init = null } = {}) {
  await page?.context().close();
  page = await app.page('/overlay', { viewport: { width: 1280, height: 800 }, bridge, paintsCapture, secret: true, init });
  requests = [];
  page.on('request', (r) => {
    if (r.url().includes('/api/v1/')) requests.push({ method: r.method(), path: new URL(r.url()).pathname, body: r.postData() });
  });
  for (const [pattern, handler] of Object.entries(routes)) await page.route(pattern, handler);
  if (settings) {
    await page.evaluate(async (s) => {
      await fetch('/api/v1/settings', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(s) });
    }, settings);
    await page.reload();
  }
  await page.waitForFunction(() => typeof window.tessivarOnScreenshot === 'function');
}
beforeEach(() => openOverlay());

const posted = (path) => requests.filter((r) => r.method === 'POST' && r.path === path);
// Request events reach the test after the page has moved on: wait for a condition, not a time.
async function until(cond, what = 'condition') {
  const deadline = Date.now() + 30000;
  while (!cond()) {
    assert.ok(Date.now() < deadline, `timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}
const appState = () =>
  page.evaluate(() => {
    const a = document.querySelector('tessivar-app');
    return {
      cover: !a.cover.hidden,
      tool: a.canvas.tool,
      objects: a.canvas.objects.length,
      menuVisible: a.menu.visible,
      widgetsHidden: [a.destinations.hidden, a.imageStack.hidden],
    };
  });
// The side widgets follow the menu a frame later.
const widgetsShown = () =>
  page.waitForFunction(() => {
    const a = document.querySelector('tessivar-app');
    return !a.destinations.hidden && !a.imageStack.hidden;
  });
const pixel = (x, y) =>
  page.evaluate(([x, y]) => [...document.querySelector('tessivar-canvas canvas').getContext('2d').getImageData(x, y, 1, 1).data], [x, y]);

async function drawRectangle() {
  await page.evaluate(() => (document.querySelector('tessivar-app').canvas.tool = 'rectangle'));
  await page.mouse.move(200, 200);
  await page.mouse.down();
  await page.mouse.move(300, 260);
  await page.mouse.move(400, 300);
  await page.mouse.up();
}

test('a capture shows the cover, draws the raw image and stores it in the history', async () => {
  await page.route('**/api/v1/screenshot/latest/raw*', (r) => rawCapture(r));
  await page.evaluate(() => window.tessivarOnOverlayShow());
  assert.equal((await appState()).cover, true);
  await page.evaluate(() => window.tessivarOnScreenshot());
  await page.waitForFunction(() => document.querySelector('.loading-overlay').hidden);
  // The 64 × 48 capture is scaled to fit the 1280 × 800 canvas.
  assert.deepEqual(await pixel(640, 400), [10, 200, 30, 255]);
  // Without a capture of its own the server cannot store one; the raw route has no image to send.
  await until(() => posted('/api/v1/screenshots/latest').length > 0, 'the history upload');
  assert.equal(posted('/api/v1/screenshots/latest').length, 1);
  assert.equal(posted('/api/v1/screenshots').length, 0);
});

// The shell's side of the bridge when it paints each capture beneath the page: the frames the page
// reports, and a pointer that is never down.
function paintingShell() {
  const reports = [];
  const bridge = (name, args) => {
    if (name === 'overlay_painted') reports.push(args);
    if (name === 'get_pointer_state') return [0, 0, true, false, false];
    return null;
  };
  return { reports, bridge };
}

// A raw capture route whose answers wait until the test lets each one go.
function heldRaw() {
  const held = [];
  return {
    held,
    route: (r) => new Promise((resolve) => held.push((rgb) => resolve(rawCapture(r, { rgb })))),
    async release(i, rgb) {
      await until(() => held.length > i, `raw request ${i + 1}`);
      await held[i](rgb);
    },
  };
}

// The capture hook, not waited for: its load waits on an answer the test holds.
const shoot = () => page.evaluate(() => void window.tessivarOnScreenshot());

const twoFrames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

test('with the capture painted beneath by the shell: no cover, no zoom, transparent until the pixels are in, both frames reported', async () => {
  const shell = paintingShell();
  const raw = heldRaw();
  await openOverlay({ bridge: shell.bridge, paintsCapture: true, routes: { '**/api/v1/screenshot/latest/raw*': raw.route } });
  // No cover before the first capture either: the web view may show this frame as it maps.
  assert.equal((await appState()).cover, false);
  // The previous capture is on the canvas.
  await page.evaluate(() => {
    const px = new Uint8Array(1280 * 800 * 4);
    for (let i = 0; i < px.length; i += 4) px.set([90, 90, 90, 255], i);
    document.querySelector('tessivar-app').canvas.setBackgroundPixels(1280, 800, px);
  });
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgba(0, 0, 0, 0)');
  await page.evaluate(() => window.tessivarOnOverlayShow());
  assert.equal((await appState()).cover, false);
  await shoot();
  // The previous capture is gone at once: the shell's picture beneath shows through.
  assert.deepEqual(await pixel(640, 400), [0, 0, 0, 0]);
  await until(() => shell.reports.length === 1, 'the cleared frame reported');
  assert.deepEqual(shell.reports, [{ background: false }]);

  await raw.release(0, [10, 200, 30]);
  await until(() => shell.reports.length === 2, 'the frame with the capture reported');
  assert.deepEqual(shell.reports[1], { background: true });
  assert.deepEqual(await pixel(640, 400), [10, 200, 30, 255]);
  assert.equal(await page.evaluate(() => document.querySelector('tessivar-canvas').classList.contains('canvas-reveal')), false);
  assert.equal((await appState()).cover, false);
});

test('with the capture painted beneath: drags made as soon as the overlay shows, before the capture hook and before its pixels, are kept', async () => {
  const shell = paintingShell();
  const raw = heldRaw();
  // Every capture starts with the rectangle tool.
  const settings = (r) => r.fulfill({ json: r.request().method() === 'GET' ? { start_tool: 'rectangle' } : {} });
  await openOverlay({
    bridge: shell.bridge,
    paintsCapture: true,
    routes: { '**/api/v1/screenshot/latest/raw*': raw.route, '**/api/v1/settings': settings },
  });
  // The shell runs the overlay-shown hook before the window maps; input may come before the
  // capture hook, and between it and the pixels.
  await page.evaluate(() => window.tessivarOnOverlayShow());
  const drag = async (x1, y1, x2, y2) => {
    await page.evaluate(() => (document.querySelector('tessivar-app').canvas.tool = 'rectangle'));
    await page.mouse.move(x1, y1);
    await page.mouse.down();
    await page.mouse.move(x2, y2);
    await page.mouse.up();
  };
  await drag(100, 100, 300, 200);
  await shoot();
  await drag(400, 300, 600, 450);
  await raw.release(0, [10, 200, 30]);
  await page.waitForFunction(() => document.querySelector('tessivar-app').canvas.currentBackground());
  const rects = await page.evaluate(() =>
    document.querySelector('tessivar-app').canvas.objects.map((o) => [o.type, o.x, o.y, o.width, o.height]));
  assert.deepEqual(rects, [['rectangle', 100, 100, 200, 100], ['rectangle', 400, 300, 200, 150]]);
});

test('a capture load overtaken by a newer capture changes nothing; a blur drawn before the pixels is blurred over them', async () => {
  const shell = paintingShell();
  const raw = heldRaw();
  await openOverlay({ bridge: shell.bridge, paintsCapture: true, routes: { '**/api/v1/screenshot/latest/raw*': raw.route } });
  await shoot();
  await shoot();
  await raw.release(1, [20, 20, 200]);
  await until(() => shell.reports.some((r) => r.background), 'the newer capture drawn');
  const stale = page.waitForEvent('requestfinished', (r) => r.url().includes('/screenshot/latest/raw'));
  await raw.release(0, [200, 20, 20]);
  await stale;
  await twoFrames();
  await twoFrames();
  assert.deepEqual(await pixel(640, 400), [20, 20, 200, 255]);
  assert.equal(shell.reports.filter((r) => r.background).length, 1);

  // A blur drawn while the next capture's pixels are still on their way.
  await shoot();
  await page.waitForFunction(() => !document.querySelector('tessivar-canvas').inputCooldown);
  await page.evaluate(() => (document.querySelector('tessivar-app').canvas.tool = 'blur'));
  await page.mouse.move(100, 100);
  await page.mouse.down();
  await page.mouse.move(200, 150);
  await page.mouse.move(300, 200);
  await page.mouse.up();
  await raw.release(2, [250, 250, 0]);
  await until(() => shell.reports.filter((r) => r.background).length === 2, 'the third capture drawn');
  const blurred = await page.evaluate(() => {
    const o = document.querySelector('tessivar-canvas').objects[0];
    return [...o.blurCanvas.getContext('2d').getImageData(o.blurCanvas.width >> 1, o.blurCanvas.height >> 1, 1, 1).data];
  });
  assert.deepEqual(blurred, [250, 250, 0, 255]);
});

test('a raw answer without its width falls back to the PNG and the browser stores that image', async () => {
  // The PNG route answers with a picture the page's own canvas makes.
  const png = await page.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = 32;
    c.height = 20;
    const ctx = c.getContext('2d');
    ctx.fillStyle = 'rgb(200, 20, 40)';
    ctx.fillRect(0, 0, 32, 20);
    return c.toDataURL('image/png').split(',')[1];
  });
  await page.route('**/api/v1/screenshot/latest/raw*', (r) => rawCapture(r, { headers: false }));
  await page.route(/\/api\/v1\/screenshot\/latest\?/, (r) =>
    r.fulfill({ status: 200, contentType: 'image/png', body: Buffer.from(png, 'base64') }),
  );
  const saved = page.evaluate(() => new Promise((resolve) => window.addEventListener('tessivar:screenshot-saved', (e) => resolve(e.detail))));
  await page.evaluate(() => window.tessivarOnScreenshot());
  const detail = await saved;
  assert.match(detail.filename, /\.png$/);
  assert.deepEqual(await pixel(640, 400), [200, 20, 40, 255]);
  const upload = JSON.parse(posted('/api/v1/screenshots')[0].body);
  assert.match(upload.screenshot, /^data:image\/png;base64,/);
  const list = await page.evaluate(() => fetch('/api/v1/screenshots/list').then((r) => r.json()));
  assert.ok(JSON.stringify(list).includes(detail.filename));
});

test('preferences: start tool over the stored tool, opacity clamped, tool state posted once', async () => {
  await page.evaluate(() =>
    fetch('/api/v1/session-settings', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ tool_state: { tool: 'arrow', color: '#00ff00', size: 9 } }),
    }),
  );
  for (const [settings, tool, opacity] of [
    [{ start_tool: 'rectangle', menu_opacity: 30 }, 'rectangle', 0.5],
    [{ start_tool: 'last-used', menu_opacity: 120 }, 'arrow', 1],
  ]) {
    await openOverlay({ settings });
    await page.waitForFunction((t) => document.querySelector('tessivar-app').canvas.tool === t, tool);
    const s = await page.evaluate(() => {
      const a = document.querySelector('tessivar-app');
      return { opacity: a.menu._opacity, color: a.canvas.color, size: a.canvas.lineWidth, menuTool: a.menu.activeTool };
    });
    assert.deepEqual(s, { opacity, color: '#00ff00', size: 9, menuTool: tool });
  }
  await page.evaluate(() => {
    const m = document.querySelector('tessivar-radial-menu');
    const fire = (t, d) => m.dispatchEvent(new CustomEvent(t, { bubbles: true, detail: d }));
    fire('tool-select', { tool: 'circle' });
    fire('tool-select', { tool: 'undo' });
    fire('color-change', { color: '#123456' });
    fire('size-change', { size: 5 });
  });
  await until(() => posted('/api/v1/session-settings').length > 0, 'the tool state write');
  // Later writes would be a fault: give a second one the debounce time to show up.
  await page.waitForTimeout(450);
  const writes = posted('/api/v1/session-settings').map((r) => JSON.parse(r.body));
  assert.deepEqual(writes, [{ tool_state: { tool: 'circle', color: '#123456', size: 5 } }]);
  const stored = await page.evaluate(() => fetch('/api/v1/session-settings').then((r) => r.json()));
  assert.deepEqual(stored.tool_state, { tool: 'circle', color: '#123456', size: 5 });
});

// Shown in the menu's frame, the widgets in the corners made that frame's update span the screen.
test('a late answer of the stored tool state takes back no tool chosen meanwhile', async () => {
  const held = [];
  let holding = true;
  const answer = (r) => r.fulfill({ json: { tool_state: { tool: 'circle' } } });
  const hold = (r) => {
    if (r.request().method() !== 'GET') return r.continue();
    if (!holding) return answer(r);
    return new Promise((resolve) => held.push(() => resolve(answer(r))));
  };
  await openOverlay({ routes: { '**/api/v1/session-settings': hold } });
  await page.reload();
  await until(() => held.length >= 1, 'the stored tool state asked for');
  await page.evaluate(() => (document.querySelector('tessivar-app').canvas.tool = 'rectangle'));
  const answered = page.waitForResponse('**/api/v1/session-settings');
  holding = false;
  for (const release of held) release();
  await answered;
  for (let i = 0; i < 15; i++) {
    assert.equal((await appState()).tool, 'rectangle');
    await new Promise((r) => setTimeout(r, 20));
  }
});


test('the menu is painted on its own, the side widgets a frame later, and not at all once it closed', async () => {
  await page.locator('body').focus();
  const key = (k) => `window.dispatchEvent(new KeyboardEvent('keydown', { key: '${k}', code: '${k === ' ' ? 'Space' : k}', cancelable: true }))`;
  const state = `(() => { const a = document.querySelector('tessivar-app'); return [a.menu.visible, a.destinations.hidden, a.imageStack.hidden]; })()`;
  assert.deepEqual(await page.evaluate(`${key(' ')}; ${state}`), [true, true, true]);
  await widgetsShown();
  assert.deepEqual(await page.evaluate(state), [true, false, false]);
  // Closed and opened and closed again before a frame: nothing is left on the screen.
  await page.evaluate(`${key('Escape')}; ${key(' ')}; ${key('Escape')}`);
  await twoFrames();
  await twoFrames();
  assert.deepEqual(await page.evaluate(state), [false, true, true]);
});

// WebKit repaints the whole page when a positioned element comes or goes: the menu's frame then
// waited on a full-screen paint. Hidden, they stay laid out and only turn invisible.
test('the menu, the cursor hint and the side widgets stay laid out while hidden, and take no clicks', async () => {
  await page.locator('body').focus();
  const looks = () =>
    page.evaluate(() => {
      const a = document.querySelector('tessivar-app');
      const els = [a.menu, document.querySelector('.cursor-hint'), a.destinations, a.imageStack];
      return els.map((el) => {
        const cs = getComputedStyle(el);
        return [cs.display !== 'none', cs.visibility];
      });
    });
  await page.mouse.move(640, 400);
  await page.keyboard.press('Space');
  await widgetsShown();
  await page.mouse.move(650, 410);  // the hint goes while the menu is open
  assert.deepEqual(await looks(), [[true, 'visible'], [true, 'hidden'], [true, 'visible'], [true, 'visible']]);
  await page.keyboard.press('Escape');
  await page.mouse.move(300, 300);
  assert.deepEqual(await looks(), [[true, 'hidden'], [true, 'visible'], [true, 'hidden'], [true, 'hidden']]);
  // A click where the hidden menu was reaches the canvas, not the menu.
  const hit = await page.evaluate(() => document.elementFromPoint(640, 400)?.closest('tessivar-radial-menu') !== null);
  assert.equal(hit, false);
});

// In the shell a busy page gets a key at once while the drag made before it still waits, and the
// shell tells the page of each press and release it has handed over.
test('an Escape waits for the press and release handed over before it: the drag is kept and hidden with it', async () => {
  await page.locator('body').focus();
  await page.evaluate(() => (document.querySelector('tessivar-app').canvas.tool = 'rectangle'));
  await page.mouse.move(200, 200);
  await page.evaluate(() => {
    window.tessivarOnButtonGiven();
    window.tessivarOnButtonGiven();
  });
  await page.keyboard.press('Escape');
  assert.equal((await appState()).objects, 0);
  await page.mouse.down();
  await page.mouse.move(400, 300);
  await page.mouse.up();
  await until(() => posted('/api/v1/overlay/hide').length > 0, 'the hide');
  assert.deepEqual(posted('/api/v1/overlay/hide').map((r) => JSON.parse(r.body)), [{ restorePrompt: true }]);
  assert.equal((await appState()).objects, 1);
});

test('the cursor hint goes from under the menu as soon as Space opens it, before the pointer moves', async () => {
  await page.locator('body').focus();
  const hintVisible = () => page.evaluate(() => getComputedStyle(document.querySelector('.cursor-hint')).visibility === 'visible');
  await page.mouse.move(640, 400);
  await page.mouse.move(645, 405);
  assert.equal(await hintVisible(), true);
  await page.keyboard.press('Space');
  await widgetsShown();
  assert.equal(await hintVisible(), false);
});

// A web view that was never shown runs no animation frame; on a busy machine the first capture's
// drag, right-click and hold on the menu's centre all reach the page before its first frame.
test('before the page\'s first frame, the first capture\'s right-click opens the menu and its centre submits', async () => {
  const shell = paintingShell();
  await openOverlay({
    bridge: shell.bridge,
    paintsCapture: true,
    init: () => (window.requestAnimationFrame = () => 0),
  });
  await page.evaluate(() => window.tessivarOnOverlayShow());
  await shoot();
  await drawRectangle();
  await page.mouse.click(420, 320, { button: 'right' });
  assert.equal((await appState()).menuVisible, true, 'the right-click opened the menu');
  await page.keyboard.press('Escape');
  assert.equal((await appState()).menuVisible, false);
  await page.keyboard.press('Space');
  assert.equal((await appState()).menuVisible, true, 'Space opened the menu');
  await page.evaluate(() => document.querySelector('tessivar-app').menu.dispatchEvent(new CustomEvent('submit')));
  await until(() => posted('/api/v1/sessions').length === 1, 'the submit');
});

test('Space opens the menu at the centre before the mouse moves; Escape closes it, then hides the overlay', async () => {
  await page.locator('body').focus();
  await page.keyboard.press('Space');
  await widgetsShown();
  let s = await appState();
  assert.equal(s.menuVisible, true);
  const box = await page.locator('tessivar-radial-menu canvas').boundingBox();
  assert.deepEqual([box.x + box.width / 2, box.y + box.height / 2], [640, 400]);
  // The shown widgets float over the canvas: it keeps the whole window, so a submit stores all of it.
  const canvasBox = await page.locator('tessivar-canvas').boundingBox();
  assert.deepEqual([canvasBox.width, canvasBox.height], [1280, 800]);
  await page.keyboard.press('Escape');
  s = await appState();
  assert.equal(s.menuVisible, false);
  assert.deepEqual(s.widgetsHidden, [true, true]);
  assert.equal(posted('/api/v1/overlay/hide').length, 0);
  await page.keyboard.press('Escape');
  await drawRectangle();
  // After a drag, Space opens the menu where the drag ended, without waiting for a move.
  await page.keyboard.press('Space');
  const after = await page.locator('tessivar-radial-menu canvas').boundingBox();
  assert.deepEqual([after.x + after.width / 2, after.y + after.height / 2], [400, 300]);
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  await until(() => posted('/api/v1/overlay/hide').length >= 2, 'the second hide');
  assert.deepEqual(posted('/api/v1/overlay/hide').map((r) => JSON.parse(r.body)), [{ restorePrompt: false }, { restorePrompt: true }]);
  // The mark-up stays on the page meanwhile.
  assert.equal((await appState()).objects, 1);
});

test('a menu left open when the window went is closed for the next capture and the next edit', async () => {
  await page.route('**/api/v1/overlay/pending-edit', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: '{}' }));
  for (const next of [() => window.tessivarOnScreenshot(), () => document.querySelector('tessivar-app').loadEdit('session-x')]) {
    await page.locator('body').focus();
    await page.keyboard.press('Space');
    await widgetsShown();
    assert.equal((await appState()).menuVisible, true);
    await page.evaluate(next);
    const s = await appState();
    assert.equal(s.menuVisible, false);
    assert.deepEqual(s.widgetsHidden, [true, true]);
  }
});

// Draws a comment-like session through the canvas's own objects, then submits.
async function markUpAndSubmit(ready = null) {
  await page.route('**/api/v1/screenshot/latest/raw*', (r) => rawCapture(r, { rgb: [0, 0, 255] }));
  await page.evaluate(() => window.tessivarOnScreenshot());
  await page.waitForFunction(() => document.querySelector('.loading-overlay').hidden);
  await page.waitForFunction(() => !document.querySelector('tessivar-app').canvas.inputCooldown);
  if (ready) await page.waitForFunction(ready);
  await drawRectangle();
  return page.evaluate(async () => {
    const a = document.querySelector('tessivar-app');
    const { createObject } = await import('/static/components/tessivar-canvas.js');
    const c = a.canvas;
    c.objects.push(
      createObject('comment', { focusX: 500, focusY: 500, focusWidth: 100.5, focusHeight: 60, text: 'look', commentX: 500, commentY: 560, commentWidth: 100, commentHeight: 40, lines: ['look'], fontSize: 16 }),
      createObject('emoji', { emoji: '🙂', x: 50, y: 60 }),
      createObject('blur', { x: 700, y: 100, width: 80, height: 80 }),
    );
    c.refreshBlurs();
    c.sessionArea = { x: 100, y: 100, width: 400, height: 300 };
    return a.submit();
  });
}

test('submit hides first, posts the session with its keys in order, crops only the screenshot', async () => {
  assert.equal(await markUpAndSubmit(), true);
  const paths = requests.filter((r) => r.method === 'POST').map((r) => r.path);
  assert.ok(paths.indexOf('/api/v1/overlay/hide') < paths.indexOf('/api/v1/sessions'));
  assert.equal(posted('/api/v1/overlay/hide')[0].body, null);
  const body = JSON.parse(posted('/api/v1/sessions')[0].body);
  assert.deepEqual(Object.keys(body), ['screenshot', 'cleanScreenshot', 'comments', 'bubbles', 'texts', 'emojis', 'canvasObjects', 'crop']);
  assert.deepEqual(body.crop, { x: 100, y: 100, width: 400, height: 300 });
  assert.deepEqual(
    { ...body.comments[0], focus_image: undefined },
    { text: 'look', side: 'bottom', focus_x: 500, focus_y: 500, focus_width: 100.5, focus_height: 60, focus_image: undefined },
  );
  assert.deepEqual(body.emojis, [{ emoji: '🙂', x: 50, y: 60, font_size: 0 }]);
  assert.deepEqual(body.canvasObjects.map((o) => o.type), ['rectangle', 'comment', 'emoji', 'blur']);
  const size = (url) =>
    page.evaluate(async (u) => {
      const img = new Image();
      img.src = u;
      await img.decode();
      return [img.width, img.height];
    }, url);
  assert.deepEqual(await size(body.screenshot), [400, 300]);
  assert.deepEqual(await size(body.cleanScreenshot), [1280, 800]);
  assert.deepEqual(await size(body.comments[0].focus_image), [101, 60]);
  assert.equal((await appState()).objects, 0);
  const list = await page.evaluate(() => fetch('/api/v1/sessions/list').then((r) => r.json()));
  assert.ok(JSON.stringify(list).length > 2);
});

// Typed into the editor and submitted from the menu without a confirm: the menu press never
// reaches the canvas, so nothing else commits the editor.
for (const [tool, clicks, key, text] of [
  ['text', [[300, 300]], 'texts', 'still typing'],
  ['comment-bubble', [[600, 300], [450, 450]], 'bubbles', 'bubble words'],
]) {
  test(`text still in the editor of the ${tool} tool is submitted with the session`, async () => {
    await page.route('**/api/v1/screenshot/latest/raw*', (r) => rawCapture(r));
    await page.evaluate(() => window.tessivarOnScreenshot());
    await page.waitForFunction(() => !document.querySelector('tessivar-app').canvas.inputCooldown);
    await page.evaluate((t) => (document.querySelector('tessivar-app').canvas.tool = t), tool);
    for (const [x, y] of clicks) await page.mouse.click(x, y);
    await page.waitForFunction(() => document.activeElement?.tagName === 'TEXTAREA');
    await page.keyboard.type(text);
    await page.mouse.click(900, 500, { button: 'right' });
    assert.equal((await appState()).menuVisible, true);
    await page.mouse.move(900, 500);
    await page.mouse.down();
    await until(() => posted('/api/v1/sessions').length > 0, 'the submit');
    await page.mouse.up();
    const body = JSON.parse(posted('/api/v1/sessions')[0].body);
    assert.equal(body[key].length, 1);
    assert.equal(body[key][0].text, text);
    assert.deepEqual(body.canvasObjects.map((o) => [o.type, o.text]), [[tool === 'text' ? 'text' : 'bubble', text]]);
  });
}

test('Escape after the menu took the focus from a bubble being typed keeps the text and closes only the menu', async () => {
  await page.route('**/api/v1/screenshot/latest/raw*', (r) => rawCapture(r));
  await page.evaluate(() => window.tessivarOnScreenshot());
  await page.waitForFunction(() => !document.querySelector('tessivar-app').canvas.inputCooldown);
  await page.evaluate(() => (document.querySelector('tessivar-app').canvas.tool = 'comment-bubble'));
  await page.mouse.click(600, 300);
  await page.mouse.click(450, 450);
  await page.waitForFunction(() => document.activeElement?.tagName === 'TEXTAREA');
  await page.keyboard.type('kept');
  await page.mouse.click(900, 500, { button: 'right' });
  assert.equal(await page.evaluate(() => document.activeElement?.tagName), 'BODY');
  await page.keyboard.press('Escape');
  const s = await page.evaluate(() => {
    const a = document.querySelector('tessivar-app');
    return { menu: a.menu.visible, marks: a.canvas.objects.map((o) => [o.type, o.text]) };
  });
  assert.deepEqual(s, { menu: false, marks: [['bubble', 'kept']] });
  // Without the menu, the press that commits an editor without the focus goes no further either.
  await page.evaluate(() => (document.querySelector('tessivar-app').canvas.tool = 'text'));
  await page.mouse.click(300, 600);
  await page.waitForFunction(() => document.activeElement?.tagName === 'TEXTAREA');
  await page.keyboard.type('also kept');
  await page.locator('body').focus();
  await page.keyboard.press('Escape');
  assert.deepEqual(await page.evaluate(() => document.querySelector('tessivar-app').canvas.objects.map((o) => o.text)), ['kept', 'also kept']);
  // A request made after the Escape is seen after any the Escape made.
  await page.evaluate(() => fetch('/api/v1/session-settings'));
  await until(() => requests.some((r) => r.path === '/api/v1/session-settings'), 'the later request');
  assert.equal(posted('/api/v1/overlay/hide').length, 0);
});

test('a background the server keeps in the image history is named, not sent again', async () => {
  await page.route('**/api/v1/screenshots/latest', (r) =>
    r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ filename: 'screenshot-x 1.png' }) }));
  assert.equal(await markUpAndSubmit(() => document.querySelector('tessivar-app')._backgroundSource?.url), true);
  const body = JSON.parse(posted('/api/v1/sessions').at(-1).body);
  assert.equal(body.cleanScreenshot, '/api/v1/screenshots/screenshot-x%201.png');
  assert.ok(body.screenshot.startsWith('data:image/png;base64,'));
  await page.unroute('**/api/v1/screenshots/latest');
});

test('a failed submit puts the mark-up back and asks for the restore prompt', async () => {
  await page.route('**/api/v1/sessions', (r) => r.fulfill({ status: 413, body: 'payload too large' }));
  assert.equal(await markUpAndSubmit(), false);
  const s = await page.evaluate(() => {
    const c = document.querySelector('tessivar-app').canvas;
    return { types: c.objects.map((o) => o.type), area: c.sessionArea };
  });
  assert.deepEqual(s, { types: ['rectangle', 'comment', 'emoji', 'blur'], area: { x: 100, y: 100, width: 400, height: 300 } });
  await until(() => posted('/api/v1/overlay/hide').length >= 2, 'the hide with the restore prompt');
  const hides = posted('/api/v1/overlay/hide').map((r) => r.body);
  assert.deepEqual(hides, [null, JSON.stringify({ restorePrompt: true })]);
  assert.match(await page.textContent('.overlay-notice'), /^Submit failed: payload too large\n/);
});

test('inside the shell, a failed submit brings the overlay back once its hide is answered, with the reason over the mark-up', async () => {
  const calls = [];
  let hideAnswered = false;
  await openOverlay({
    bridge: (name) => {
      calls.push({ name, hideAnswered });
      return name === 'get_pointer_state' ? [0, 0, true, false, false] : null;
    },
  });
  let answerHide;
  await page.route('**/api/v1/overlay/hide', (r) => new Promise((resolve) => (answerHide = () => {
    hideAnswered = true;
    resolve(r.fulfill({ status: 200, body: '' }));
  })));
  await page.route('**/api/v1/sessions', (r) => r.fulfill({ status: 500, body: 'failed to save screenshot: IO error: No space left on device (os error 28)' }));
  const submitted = markUpAndSubmit();
  await until(() => posted('/api/v1/sessions').length === 1, 'the session post');
  await page.waitForSelector('.overlay-notice:not([hidden])');
  assert.match(await page.textContent('.overlay-notice'), /^Submit failed: failed to save screenshot: IO error: No space left on device \(os error 28\)\nYour mark-up is kept/);
  assert.equal(await page.$eval('.overlay-notice', (n) => n.classList.contains('overlay-notice--error')), true);
  assert.equal(calls.filter((c) => c.name === 'overlay_restore').length, 0, 'not before the hide is answered');
  answerHide();
  assert.equal(await submitted, false);
  assert.deepEqual(calls.filter((c) => c.name === 'overlay_restore'), [{ name: 'overlay_restore', hideAnswered: true }]);
  assert.deepEqual(posted('/api/v1/overlay/hide').map((r) => r.body), [null], 'no restore prompt: the overlay is back');
  assert.equal((await appState()).objects, 4);
  // The next capture is a fresh start: the notice goes.
  await page.evaluate(() => window.tessivarOnScreenshot());
  await page.waitForSelector('.overlay-notice', { state: 'hidden' });
  await page.unroute('**/api/v1/overlay/hide');
  await page.unroute('**/api/v1/sessions');
});

// The window's visibility as the shell's hide and show give it to the page.
const setVisibility = (state) =>
  page.evaluate((state) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
    document.dispatchEvent(new Event('visibilitychange'));
  }, state);
// The sizes of the canvas's layers and of the capture's bitmap (null when it has none).
const buffers = () =>
  page.evaluate(() => {
    const c = document.querySelector('tessivar-app').canvas;
    return { layers: [...c.querySelectorAll('canvas')].map((l) => `${l.width}x${l.height}`), pixels: c._pixels ? `${c._pixels.width}x${c._pixels.height}` : null };
  });

test('a hidden overlay lets go of its screen-sized buffers only when it has nothing to bring back; the next capture draws again', async () => {
  const whole = { layers: Array(4).fill('1280x800'), pixels: '64x48' };
  const released = { layers: Array(4).fill('0x0'), pixels: null };
  for (const { name, session, escape, hiddenWhileSubmitting, kept } of [
    { name: 'a stored submit, hidden before its answer', session: 200, hiddenWhileSubmitting: true, kept: false },
    { name: 'a stored submit, hidden after its answer', session: 200, kept: false },
    { name: 'a failed submit', session: 500, hiddenWhileSubmitting: true, kept: true },
    { name: 'Escape with mark-up (the restore prompt)', escape: true, kept: true },
  ]) {
    await openOverlay();
    let answer;
    await page.route('**/api/v1/sessions', (r) => new Promise((resolve) => (answer = () => resolve(
      session === 200 ? r.fallback() : r.fulfill({ status: session, body: 'disk full' })))));
    await page.route('**/api/v1/screenshot/latest/raw*', (r) => rawCapture(r, { rgb: [0, 0, 255] }));
    await page.evaluate(() => window.tessivarOnScreenshot());
    await page.waitForFunction(() => !document.querySelector('tessivar-app').canvas.inputCooldown);
    await drawRectangle();
    assert.deepEqual(await buffers(), whole, name);
    if (escape) {
      await page.keyboard.press('Escape');
      await until(() => posted('/api/v1/overlay/hide').length === 1, 'the hide');
      await setVisibility('hidden');
    } else {
      const submitted = page.evaluate(() => document.querySelector('tessivar-app').submit());
      await until(() => answer, 'the session post');
      if (hiddenWhileSubmitting) await setVisibility('hidden');
      answer();
      assert.equal(await submitted, session === 200, name);
      if (!hiddenWhileSubmitting) await setVisibility('hidden');
      // A hide that comes after the failed submit's restore keeps its capture too.
      if (session !== 200) await setVisibility('hidden');
    }
    assert.deepEqual(await buffers(), kept ? whole : released, name);
    if (session !== 200) assert.deepEqual(await pixel(640, 400), [0, 0, 255, 255], name);
    await setVisibility('visible');
    await page.route('**/api/v1/screenshot/latest/raw*', (r) => rawCapture(r, { rgb: [200, 10, 10] }));
    await page.evaluate(() => window.tessivarOnScreenshot());
    await page.waitForFunction(() => document.querySelector('tessivar-canvas canvas').getContext('2d').getImageData(640, 400, 1, 1).data[0] === 200);
    assert.deepEqual(await buffers(), whole, name);
    await page.unroute('**/api/v1/sessions');
  }
});

test('a pending edit is taken once: clean background, objects back, blur recomputed, fresh ids past them', async () => {
  assert.equal(await markUpAndSubmit(), true);
  const sessions = await page.evaluate(() => fetch('/api/v1/sessions/list').then((r) => r.json()));
  const id = (Array.isArray(sessions) ? sessions : sessions.sessions)[0].session_id ?? (Array.isArray(sessions) ? sessions : sessions.sessions)[0].id;
  assert.ok(id);
  let handed = false;
  await page.route('**/api/v1/overlay/pending-edit', (r) => {
    const body = handed ? {} : { sessionID: id };
    handed = true;
    return r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
  });
  await page.evaluate(() => document.querySelector('tessivar-app').checkPendingEdit());
  await page.evaluate(() => document.querySelector('tessivar-app').checkPendingEdit());
  const s = await page.evaluate(async () => {
    const c = document.querySelector('tessivar-app').canvas;
    const { createObject } = await import('/static/components/tessivar-canvas.js');
    const blur = c.objects.find((o) => o.type === 'blur');
    const maxId = Math.max(...c.objects.map((o) => o.id));
    return { types: c.objects.map((o) => o.type), blurred: Boolean(blur?.blurCanvas), fresh: createObject('line').id > maxId };
  });
  assert.deepEqual(s, { types: ['rectangle', 'comment', 'emoji', 'blur'], blurred: true, fresh: true });
  assert.equal(await page.evaluate(() => document.querySelector('tessivar-app').canvas.objects[3].blurCanvas instanceof HTMLCanvasElement), true);
  // The clean screenshot is the background: the blue capture without the rectangle's edge.
  assert.deepEqual(await pixel(200, 250), [0, 0, 255, 255]);
  assert.equal(requests.filter((r) => r.path.endsWith('/meta')).length, 1);
});

// A capture of black and white stripes 20 px wide on the canvas: blurred, it turns grey.
const stripes = (x) => (x % 2 ? [255, 255, 255] : [0, 0, 0]);
// The grey values of a row inside (x0..x1, y) of the canvas composite or of a stored PNG.
async function greys(source, x0, x1, y) {
  return page.evaluate(async ([source, x0, x1, y]) => {
    let src = source;
    if (src === 'composite') {
      const c = document.querySelector('tessivar-canvas');
      const k = document.createElement('canvas');
      k.width = c.width;
      k.height = c.height;
      for (const layer of c.querySelectorAll('canvas')) if (!/preview|overlay/.test(layer.className)) k.getContext('2d').drawImage(layer, 0, 0);
      src = k;
    } else {
      const img = new Image();
      img.src = src;
      await img.decode();
      src = img;
    }
    const k = document.createElement('canvas');
    k.width = src.width;
    k.height = src.height;
    const ctx = k.getContext('2d');
    ctx.drawImage(src, 0, 0);
    return [...ctx.getImageData(x0, y, x1 - x0, 1).data].filter((_, i) => i % 4 === 0);
  }, [source, x0, x1, y]);
}
const blurred = (row) => row.every((v) => v > 60 && v < 195);
// The capture as it is: the stripes reach black and white.
const sharp = (row) => Math.min(...row) < 20 && Math.max(...row) > 235;

async function stripedCapture() {
  await page.route('**/api/v1/screenshot/latest/raw*', (r) => rawCapture(r, { paint: stripes }));
  await page.evaluate(() => window.tessivarOnScreenshot());
  await page.waitForFunction(() => document.querySelector('.loading-overlay').hidden);
  await page.waitForFunction(() => !document.querySelector('tessivar-app').canvas.inputCooldown);
}

// Blur dragged by hand over (400, 300)-(600, 400) of the stripes and a bubble beside it (or at
// `box`), submitted after `drawn` has looked at the canvas; the stored session's id.
async function submitBlurredSession({ box = { textX: 800, textY: 450, textWidth: 160, textHeight: 60 }, drawn = async () => {} } = {}) {
  await stripedCapture();
  await page.evaluate(() => (document.querySelector('tessivar-app').canvas.tool = 'blur'));
  await page.mouse.move(400, 300);
  await page.mouse.down();
  await page.mouse.move(500, 350);
  await page.mouse.move(600, 400);
  await page.mouse.up();
  assert.ok(blurred(await greys('composite', 420, 580, 350)), 'the blur is drawn before submit');
  await page.evaluate(async (box) => {
    const a = document.querySelector('tessivar-app');
    const { createObject } = await import('/static/components/tessivar-canvas.js');
    a.canvas.objects.push(
      createObject('bubble', { fillColor: '#ffffff', targetX: 900, targetY: 600, ...box, text: 'password here', lines: ['password here'], fontSize: 16 }),
    );
    a.canvas.redrawAll();
  }, box);
  await drawn();
  const ok = await page.evaluate(() => document.querySelector('tessivar-app').submit());
  assert.equal(ok, true);
  const line = await page.evaluate(() => fetch('/api/v1/sessions/list').then((r) => r.json()));
  return line[0].id ?? line[0].session_id;
}

// The session handed out once as the pending edit; the returned promise ends with its load.
async function openForEdit(id) {
  let handed = false;
  await page.route('**/api/v1/overlay/pending-edit', (r) => {
    const body = handed ? {} : { sessionID: id };
    handed = true;
    return r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
  });
  return { loaded: page.evaluate(() => document.querySelector('tessivar-app').checkPendingEdit()) };
}

test('editing a blurred session brings back the blur over the clean capture and the bubble; resubmitted, the secret stays blurred', async () => {
  const errors = [];
  page.on('console', (m) => m.type() === 'error' && !m.text().startsWith('Failed to load resource') && errors.push(m.text()));
  const id = await submitBlurredSession();
  // The capture is unmasked in the stored clean screenshot, blurred in the composite.
  const files = `/api/v1/sessions/${id}/files/`;
  assert.ok(sharp(await greys(files + 'screenshot-clean.png', 420, 580, 350)));
  assert.ok(blurred(await greys(files + 'screenshot.png', 420, 580, 350)));
  // After submit the window holds no capture: the next showing (an edit) starts from nothing.
  assert.deepEqual(await pixel(500, 350), [13, 17, 23, 255]);

  await (await openForEdit(id)).loaded;
  const s = await page.evaluate(() => {
    const a = document.querySelector('tessivar-app');
    return { cover: !a.cover.hidden, types: a.canvas.objects.map((o) => o.type), pixels: a.canvas.objects[0].blurCanvas instanceof HTMLCanvasElement };
  });
  assert.deepEqual(s, { cover: false, types: ['blur', 'bubble'], pixels: true });
  assert.deepEqual(errors, []);
  // The background is the clean capture (its stripes are sharp beside the region) and the region
  // over it is blurred; the bubble is drawn.
  assert.ok(sharp(await greys('composite', 250, 350, 350)));
  assert.ok(blurred(await greys('composite', 420, 580, 350)));
  assert.notDeepEqual(await greys('composite', 805, 955, 470), await greys(files + 'screenshot-clean.png', 805, 955, 470));

  // Resubmitted with one more mark, the new session's composite still hides the secret.
  requests.length = 0;
  await page.evaluate(async () => {
    const a = document.querySelector('tessivar-app');
    const { createObject } = await import('/static/components/tessivar-canvas.js');
    a.canvas.objects.push(createObject('rectangle', { x: 100, y: 600, width: 200, height: 100 }));
    return a.submit();
  });
  const body = JSON.parse(posted('/api/v1/sessions')[0].body);
  assert.deepEqual(body.canvasObjects.map((o) => o.type), ['blur', 'bubble', 'rectangle']);
  assert.deepEqual(body.bubbles.map((b) => b.text), ['password here']);
  const list = await page.evaluate(() => fetch('/api/v1/sessions/list').then((r) => r.json()));
  const again = list[0].id ?? list[0].session_id;
  assert.notEqual(again, id);
  assert.ok(blurred(await greys(`/api/v1/sessions/${again}/files/screenshot.png`, 420, 580, 350)));
  assert.deepEqual(page.errors, []);
});

// A bubble's box shows the capture beneath it, and where a blur region lies beneath, the region.
test('a bubble over a blurred secret keeps it blurred: drawn, stored, reopened and submitted again', async () => {
  // The bubble's box (450, 320)-(750, 390) half covers the region; row 380 lies below its text.
  const box = { textX: 450, textY: 320, textWidth: 300, textHeight: 70 };
  const spread = (row) => Math.max(...row) - Math.min(...row);
  const check = async (source, what) => {
    const over = await greys(source, 460, 590, 380);
    const beside = await greys(source, 610, 740, 380);
    assert.ok(blurred(over), `${what}: under the bubble over the region ${over}`);
    // Beside the region the bubble still shows the capture under its white tint.
    assert.ok(spread(beside) > 150, `${what}: under the bubble beside the region ${beside}`);
  };
  const id = await submitBlurredSession({ box, drawn: () => check('composite', 'on the canvas') });
  await check(`/api/v1/sessions/${id}/files/screenshot.png`, 'the stored screenshot');

  await (await openForEdit(id)).loaded;
  assert.deepEqual(await page.evaluate(() => document.querySelector('tessivar-app').canvas.objects.map((o) => o.type)), ['blur', 'bubble']);
  await check('composite', 'reopened for editing');
  assert.equal(await page.evaluate(() => document.querySelector('tessivar-app').submit()), true);
  const list = await page.evaluate(() => fetch('/api/v1/sessions/list').then((r) => r.json()));
  const again = list[0].id ?? list[0].session_id;
  assert.notEqual(again, id);
  await check(`/api/v1/sessions/${again}/files/screenshot.png`, 'submitted again');
  assert.deepEqual(page.errors, []);
});

test('an edit load never shows the clean capture without its mark-up: waiting, a failed restore, a session without objects', async () => {
  const id = await submitBlurredSession();
  const files = `/api/v1/sessions/${id}/files/`;
  // While the clean screenshot is on its way, the canvas shows no capture and the cover says so.
  let release;
  const gate = new Promise((r) => (release = r));
  await page.route('**/files/screenshot-clean.png*', async (r) => {
    await gate;
    return r.continue();
  });
  const edit = await openForEdit(id);
  await until(() => requests.some((r) => r.path.endsWith('/files/screenshot-clean.png')), 'the clean screenshot request');
  const waiting = await page.evaluate(() => ({ cover: !document.querySelector('.loading-overlay').hidden, text: document.querySelector('.loading-text').textContent }));
  assert.deepEqual(waiting, { cover: true, text: 'Opening session...' });
  assert.deepEqual(await pixel(500, 350), [13, 17, 23, 255]);
  release();
  await edit.loaded;
  assert.equal(await page.evaluate(() => document.querySelector('.loading-overlay').hidden), true);
  assert.ok(blurred(await greys('composite', 420, 580, 350)));
  await page.unroute('**/files/screenshot-clean.png*');

  // A restore that throws leaves an empty canvas and says why; it never falls back to the capture.
  await page.evaluate(() => {
    const c = document.querySelector('tessivar-app').canvas;
    c.computeBlur = () => {
      throw new Error('blur failed');
    };
  });
  await (await openForEdit(id)).loaded;
  const failed = await page.evaluate(() => {
    const a = document.querySelector('tessivar-app');
    return { cover: !a.cover.hidden, error: a.cover.classList.contains('loading-overlay--error'), text: a.coverText.textContent, objects: a.canvas.objects.length };
  });
  assert.deepEqual(failed, { cover: true, error: true, text: 'Could not open this session for editing: blur failed.\nPress Esc to close.', objects: 0 });
  assert.deepEqual(await pixel(500, 350), [13, 17, 23, 255]);
  assert.deepEqual(await pixel(300, 350), [13, 17, 23, 255]);
  // Escape still leaves the overlay.
  await page.keyboard.press('Escape');
  await until(() => posted('/api/v1/overlay/hide').length > 0, 'the hide');
  await openOverlay();

  // A session whose objects were not stored opens on its composite, which holds the blur.
  await page.route(`**/api/v1/sessions/${id}/meta`, (r) => r.fulfill({ json: { id } }));
  await (await openForEdit(id)).loaded;
  assert.equal(await page.evaluate(() => document.querySelector('.loading-overlay').hidden), true);
  assert.ok(requests.some((r) => r.path.endsWith('/files/screenshot.png')));
  assert.ok(!requests.some((r) => r.path.endsWith('/files/screenshot-clean.png')));
  assert.ok(blurred(await greys('composite', 420, 580, 350)));
});

test('the console mirror posts errors, warnings and info lines, not plain logs', async () => {
  await page.evaluate(() => {
    const cyclic = {};
    cyclic.self = cyclic;
    console.error(new TypeError('bad'), { a: 1 });
    console.warn('careful', cyclic);
    console.log('not mirrored');
  });
  const mirrored = () => posted('/api/v1/debug/log').filter((r) => !JSON.parse(r.body).message.includes('loaded'));
  await until(() => mirrored().length >= 2, 'the mirrored lines');
  // A plain log posted after them would be a fault: let it arrive if it is coming.
  await page.waitForTimeout(100);
  const lines = posted('/api/v1/debug/log').map((r) => JSON.parse(r.body)).filter((l) => !l.message.includes('loaded'));
  assert.equal(lines.length, 2);
  assert.equal(lines[0].level, 'error');
  assert.equal(lines[0].source, 'tessivar-app');
  assert.match(lines[0].message, /^TypeError: bad\n[\s\S]*\{"a":1\}$/);
  assert.deepEqual(lines[1], { level: 'warn', source: 'tessivar-app', message: 'careful [object Object]' });
});

// Stores `count` small screenshots through the upload route; returns the list, newest first.
async function storeScreenshots(count) {
  return page.evaluate(async (count) => {
    for (let i = 0; i < count; i++) {
      const c = document.createElement('canvas');
      c.width = 40;
      c.height = 30;
      const ctx = c.getContext('2d');
      ctx.fillStyle = `rgb(${i * 8}, 100, 100)`;
      ctx.fillRect(0, 0, 40, 30);
      await fetch('/api/v1/screenshots', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ screenshot: c.toDataURL('image/png') }),
      });
    }
    return fetch('/api/v1/screenshots/list').then((r) => r.json());
  }, count);
}

test('image stack: fanned layers, batches of twelve, a choice swaps the background and keeps the mark-up', async () => {
  const before = (await page.evaluate(() => fetch('/api/v1/screenshots/list').then((r) => r.json()))).length;
  const names = await storeScreenshots(30 - before);
  assert.equal(names.length, 30);
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('tessivar:screenshot-saved', { detail: { filename: null } })));
  await page.keyboard.press('Space');
  const stack = page.locator('tessivar-image-stack');
  await page.waitForFunction(() => document.querySelectorAll('.tessivar-image-stack__layer').length === 5);
  const layers = await page.evaluate(() => [...document.querySelectorAll('.tessivar-image-stack__layer')].map((l) => [l.style.transform, l.querySelector('img').getAttribute('src')]));
  assert.equal(layers[4][0], 'translate(0px, 0px) rotate(-3deg)');
  assert.equal(layers[0][0], 'translate(16px, 16px) rotate(3deg)');
  assert.equal(layers[4][1], `/api/v1/screenshots/${encodeURIComponent(names[0])}/thumbnail`);

  await page.keyboard.press('Escape');
  await drawRectangle();
  await page.keyboard.press('Space');
  await stack.locator('.tessivar-image-stack__stack').click();
  const cells = () => page.locator('.tessivar-image-stack__cell').count();
  assert.equal(await cells(), 12);
  for (const expected of [24, 30]) {
    await page.locator('.tessivar-image-stack__dropdown').evaluate((d) => (d.scrollTop = d.scrollHeight));
    await page.waitForFunction((n) => document.querySelectorAll('.tessivar-image-stack__cell').length === n, expected);
  }
  await page.waitForFunction(() => !document.querySelector('.tessivar-image-stack__sentinel'));
  // The newest screenshot is the last one stored here.
  const red = (30 - before - 1) * 8;
  await page.locator('.tessivar-image-stack__cell').first().click();
  await page.waitForFunction((red) => document.querySelector('tessivar-canvas canvas').getContext('2d').getImageData(640, 400, 1, 1).data[0] === red, red);
  assert.deepEqual(await pixel(640, 400), [red, 100, 100, 255]);
  assert.equal(await page.locator('.tessivar-image-stack__dropdown').isHidden(), true);
  assert.equal((await appState()).objects, 1);
});

// The grid loads its next batch when its end comes within reach. A scroll to the new end made
// before the page draws again (a quick flick, or a loaded machine) leaves the end in reach all
// along: the batch after it loads all the same.
test('image stack: a scroll to the end before the next frame still brings the next batch', async () => {
  const before = (await page.evaluate(() => fetch('/api/v1/screenshots/list').then((r) => r.json()))).length;
  if (before < 36) await storeScreenshots(36 - before);
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('tessivar:screenshot-saved', { detail: { filename: null } })));
  await page.keyboard.press('Space');
  await page.locator('.tessivar-image-stack__stack').click();
  const cells = () => page.evaluate(() => document.querySelectorAll('.tessivar-image-stack__cell').length);
  await page.waitForFunction(() => document.querySelectorAll('.tessivar-image-stack__cell').length === 12);
  await page.evaluate(() => {
    const dropdown = document.querySelector('.tessivar-image-stack__dropdown');
    // The second batch in, its new end at once, in the same frame.
    new MutationObserver((_, o) => {
      o.disconnect();
      dropdown.scrollTop = dropdown.scrollHeight;
    }).observe(document.querySelector('.tessivar-image-stack__grid'), { childList: true });
    dropdown.scrollTop = dropdown.scrollHeight;
  });
  await page.waitForFunction(() => document.querySelectorAll('.tessivar-image-stack__cell').length >= 36, null, { timeout: 10_000 }).catch(() => {});
  assert.ok((await cells()) >= 36, `${await cells()} cells`);
});

test('image stack: Escape closes the grid for good; later menus show no grid and a click on a tool never swaps the capture', async () => {
  await storeScreenshots(3);
  await stripedCapture();
  const swaps = () => page.evaluate(() => window.__swaps.length);
  await page.evaluate(() => {
    window.__swaps = [];
    window.addEventListener('tessivar:bg-swap', (e) => window.__swaps.push(e.detail));
  });
  const grid = page.locator('.tessivar-image-stack__dropdown');
  await page.mouse.move(640, 400);
  await page.keyboard.press('Space');
  await page.locator('.tessivar-image-stack__stack').click();
  await grid.waitFor();
  // Escape closes the grid and leaves the menu; a second Escape closes the menu.
  await page.keyboard.press('Escape');
  assert.equal(await grid.isHidden(), true);
  assert.equal((await appState()).menuVisible, true);
  await page.keyboard.press('Escape');
  assert.equal((await appState()).menuVisible, false);
  // Every later opening of the menu, also on the next capture, shows the menu without the grid.
  for (let i = 0; i < 2; i++) {
    if (i) await stripedCapture();
    await page.mouse.move(640, 400);
    await page.keyboard.press('Space');
    await widgetsShown();
    assert.equal(await grid.isHidden(), true);
    await page.keyboard.press('Escape');
  }
  // Opened and left by closing the menu (right-click), the grid is gone with it too.
  await page.keyboard.press('Space');
  await page.locator('.tessivar-image-stack__stack').click();
  await grid.waitFor();
  await page.mouse.click(60, 760, { button: 'right' });
  assert.equal((await appState()).menuVisible, false);
  await page.keyboard.press('Space');
  assert.equal(await grid.isHidden(), true);
  // A press on the menu's tools picks a tool; the capture stays.
  const box = await page.locator('tessivar-radial-menu canvas').boundingBox();
  await page.mouse.click(box.x + box.width / 2 + box.width * 0.3, box.y + box.height / 2);
  assert.equal(await swaps(), 0);
  // A cell of a grid that is not shown swaps nothing either.
  await page.evaluate(() => document.querySelector('tessivar-image-stack').choose('whatever.png'));
  assert.equal(await swaps(), 0);
  assert.ok(sharp(await greys('composite', 250, 350, 350)));
});

test('movable widgets: a handle drag stores the layout position once, a reload restores it; a short press still clicks', async () => {
  await page.keyboard.press('Space');
  const widget = page.locator('tessivar-image-stack');
  const handle = widget.locator('.overlay-movable-handle');
  const h = await handle.boundingBox();
  await page.mouse.move(h.x + h.width / 2, h.y + h.height / 2);
  await page.mouse.down();
  await page.mouse.move(300, 500, { steps: 4 });
  await page.mouse.up();
  const classes = await widget.getAttribute('class');
  assert.match(classes, /overlay-movable--screen-left/);
  assert.match(classes, /overlay-movable--screen-bottom/);
  await until(() => posted('/api/v1/session-settings').length > 0, 'the position write');
  await page.waitForTimeout(250);
  const writes = posted('/api/v1/session-settings').map((r) => JSON.parse(r.body));
  assert.equal(writes.length, 1);
  const pos = writes[0].ui_positions['image-stack'];
  assert.deepEqual(Object.keys(writes[0].ui_positions), ['image-stack']);

  await openOverlay();
  await page.waitForFunction((x) => document.querySelector('tessivar-image-stack').style.left === x + 'px', pos.x);
  assert.equal(await page.locator('tessivar-image-stack').evaluate((e) => e.style.top), pos.y + 'px');

  // A press released before the long-press time opens the drop-down; a longer one lifts the widget.
  await page.keyboard.press('Space');
  const s = await page.locator('.tessivar-image-stack__stack').boundingBox();
  await page.mouse.move(s.x + 20, s.y + 20);
  await page.mouse.down();
  await page.mouse.up();
  assert.equal(await page.locator('.tessivar-image-stack__dropdown').isVisible(), true);
});

test('destinations widget: lists destinations with the switch, a tick stores the selection and tells other pages', async () => {
  const id = await page.evaluate(async () =>
    (await import('/static/lib/auth-fetch.js')).authedFetch('/api/v1/destinations', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ id: 'dest-a', name: 'Folder', pluginID: 'org.ymra.tessivar.file', pluginConfig: { path: '/tmp' }, enabled: false }),
    })
      .then(() => fetch('/api/v1/destinations'))
      .then((r) => r.json())
      .then((list) => list[0].id),
  );
  await openOverlay();
  await page.keyboard.press('Space');
  const widget = page.locator('tessivar-destinations');
  await page.waitForFunction(() => document.querySelector('tessivar-destinations ymra-split-button').getItems().length === 3);
  await widget.locator('.ymra-split-button-primary').click();
  const labels = await widget.locator('.ymra-split-button-item-label').allTextContents();
  assert.deepEqual(labels, ['Folder', 'Auto Send on Submit']);
  const changed = page.evaluate(() => new Promise((r) => window.addEventListener('tessivar:auto-send-changed', (e) => r(e.detail))));
  await widget.locator('.ymra-split-button-item-label', { hasText: 'Folder' }).click();
  assert.deepEqual(await changed, { type: 'auto-send-changed', source: 'overlay-destinations', destinationIDs: [id], enabled: false });
  const stored = await page.evaluate(() => fetch('/api/v1/auto-send').then((r) => r.json()));
  assert.deepEqual(stored.destinationIDs, [id]);
  // The change decides where every later capture goes: a toast says so, naming the destination.
  await page.locator('.toast', { hasText: 'every new capture goes to Folder' }).waitFor();

  // A refused change says so, puts the tick back and tells no other page.
  await page.route('**/api/v1/auto-send', (r) => (r.request().method() === 'PUT' ? r.fulfill({ status: 403, body: 'token required' }) : r.continue()));
  await page.evaluate(() => {
    window.autoSendAnnounced = 0;
    window.addEventListener('tessivar:auto-send-changed', () => window.autoSendAnnounced++);
  });
  if (!(await widget.locator('.ymra-split-button-item-label', { hasText: 'Folder' }).isVisible())) await widget.locator('.ymra-split-button-primary').click();
  await widget.locator('.ymra-split-button-item-label', { hasText: 'Folder' }).click();
  await page.locator('.toast-error', { hasText: 'Automatic sending was not changed (HTTP 403 token required)' }).waitFor();
  await page.waitForFunction(() => document.querySelector('tessivar-destinations ymra-split-button').getItems().find((i) => i.label === 'Folder')?.checked === true);
  assert.equal(await page.evaluate(() => window.autoSendAnnounced), 0);
  await page.unroute('**/api/v1/auto-send');
});

// The newest stored session's id.
const newestSession = () => page.evaluate(() => fetch('/api/v1/sessions/list?limit=1').then((r) => r.json()).then((l) => l[0].id));
// Edit mode for `id` through the pending-edit answer, as the shell starts it.
async function editSession(id) {
  await page.route('**/api/v1/overlay/pending-edit', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ sessionID: id }) }));
  await page.evaluate(() => document.querySelector('tessivar-app').checkPendingEdit());
  await page.unroute('**/api/v1/overlay/pending-edit');
}
const imageSize = (url) =>
  page.evaluate(async (u) => {
    const img = new Image();
    img.src = u;
    await img.decode();
    return [img.width, img.height];
  }, url);

test('a cropped session keeps its crop: edit shows it, an unchanged submit gives the same picture; older sessions open whole', async () => {
  await page.route('**/api/v1/screenshot/latest/raw*', (r) => rawCapture(r, { rgb: [0, 0, 255] }));
  await page.evaluate(() => window.tessivarOnScreenshot());
  await page.waitForFunction(() => document.querySelector('.loading-overlay').hidden);
  await page.waitForFunction(() => !document.querySelector('tessivar-app').canvas.inputCooldown);
  await drawRectangle();
  const area = { x: 150, y: 120, width: 800, height: 300 };
  assert.equal(await page.evaluate((area) => {
    const a = document.querySelector('tessivar-app');
    a.canvas.sessionArea = area;
    return a.submit();
  }, area), true);
  const first = await newestSession();
  const meta = await page.evaluate((id) => fetch(`/api/v1/sessions/${id}/meta`).then((r) => r.json()), first);
  assert.deepEqual(meta.crop, area);
  assert.deepEqual(await imageSize(`/api/v1/sessions/${first}/files/screenshot.png`), [800, 300]);

  await editSession(first);
  await page.waitForFunction(() => document.querySelector('.loading-overlay').hidden);
  assert.deepEqual(await page.evaluate(() => document.querySelector('tessivar-app').canvas.sessionArea), area);
  assert.equal(await page.evaluate(() => document.querySelector('tessivar-app').submit()), true);
  const second = await newestSession();
  assert.notEqual(second, first);
  assert.deepEqual(await imageSize(`/api/v1/sessions/${second}/files/screenshot.png`), [800, 300]);
  const [a, b] = await page.evaluate(
    (ids) => Promise.all(ids.map((id) => fetch(`/api/v1/sessions/${id}/files/screenshot.png`).then((r) => r.arrayBuffer()).then((x) => [...new Uint8Array(x)].join(',')))),
    [first, second],
  );
  assert.ok(a === b, 'the unchanged edit stored another picture');

  // A document stored before crops were kept leaves the area as it is (here the one just used).
  // (The test process cannot reach the program: the page reads the document for it.)
  const { crop, ...older } = await page.evaluate((id) => fetch(`/api/v1/sessions/${id}/meta`).then((r) => r.json()), second);
  assert.deepEqual(crop, area);
  await page.route(`**/api/v1/sessions/${second}/meta`, (r) => r.fulfill({ json: older }));
  await page.evaluate(() => (document.querySelector('tessivar-app').canvas.sessionArea = { x: 10, y: 10, width: 100, height: 100 }));
  await editSession(second);
  await page.waitForFunction(() => document.querySelector('.loading-overlay').hidden);
  assert.deepEqual(await page.evaluate(() => document.querySelector('tessivar-app').canvas.sessionArea), { x: 10, y: 10, width: 100, height: 100 });

  // A session stored with the whole capture opens whole.
  const whole = await page.evaluate(async () => {
    const c = document.createElement('canvas');
    c.width = 320;
    c.height = 200;
    c.getContext('2d').fillRect(0, 0, 320, 200);
    const png = c.toDataURL('image/png');
    const res = await fetch('/api/v1/sessions', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ screenshot: png, cleanScreenshot: png, comments: [], bubbles: [], texts: [], canvasObjects: [] }),
    });
    const body = await res.json();
    return body.sessionID ?? body.session_id ?? body.id;
  });
  await editSession(whole);
  await page.waitForFunction(() => document.querySelector('.loading-overlay').hidden);
  assert.equal(await page.evaluate(() => document.querySelector('tessivar-app').canvas.sessionArea), null);
});

test('the cursor hint leaves the shape while it is drawn and comes back after', async () => {
  await page.route('**/api/v1/screenshot/latest/raw*', (r) => rawCapture(r));
  await page.evaluate(() => window.tessivarOnScreenshot());
  await page.waitForFunction(() => document.querySelector('.loading-overlay').hidden);
  await page.waitForFunction(() => !document.querySelector('tessivar-app').canvas.inputCooldown);
  await page.evaluate(() => (document.querySelector('tessivar-app').canvas.tool = 'rectangle'));
  const hint = () => page.evaluate(() => !document.querySelector('.cursor-hint').hidden);
  await page.mouse.move(200, 200);
  await page.mouse.move(210, 210);
  assert.equal(await hint(), true);
  await page.mouse.down();
  await page.mouse.move(300, 260);
  assert.equal(await hint(), false, 'the hint stands over the shape being drawn');
  await page.mouse.move(400, 300);
  assert.equal(await hint(), false);
  await page.mouse.up();
  await page.mouse.move(420, 320);
  assert.equal(await hint(), true);
});
