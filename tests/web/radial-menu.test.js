// The overlay's radial menu in Chromium: placement, wedges, split items, pen bands, colours,
// Undo/Redo and the submit hold.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startApp } from './harness.js';

let app;
let page;
before(async () => {
  app = await startApp();
});
after(() => app?.stop());
beforeEach(async () => {
  await page?.context().close();
  page = await app.page('/overlay', { viewport: { width: 1280, height: 800 } });
  await page.evaluate(async () => {
    await customElements.whenDefined('tessivar-radial-menu');
    const m = document.createElement('tessivar-radial-menu');
    m.id = 'm';
    document.body.replaceChildren(m);
    window.__events = [];
    for (const t of ['tool-select', 'color-change', 'fill-color-change', 'size-change', 'submit', 'show', 'hide']) {
      m.addEventListener(t, (e) => window.__events.push(e.detail ? [t, e.detail] : [t]));
    }
  });
});

const events = () => page.evaluate(() => window.__events.splice(0));
const weights = [0.55, 2.0, 0.4, 0.8, 0.8, 0.6];
// The page position of a point at `radius` in item `item` (fraction `at` of its share) of slice `slice`,
// for a menu shown at (cx, cy).
function pointOf(cx, cy, slice, item, itemCount, radius, at = 0.5) {
  const start = weights.slice(0, slice).reduce((a, w) => a + (w / 5.15) * Math.PI * 2, 0);
  const angle = (weights[slice] / 5.15) * Math.PI * 2;
  const share = (angle - 0.04) / itemCount;
  const offset = start + 0.02 + share * (item + at) - Math.PI / 2;
  return [cx + radius * Math.cos(offset), cy + radius * Math.sin(offset)];
}

test('placement near the edge, and the pure rules', async () => {
  await page.evaluate(() => document.getElementById('m').show(10, 10));
  const box = await page.locator('#m canvas').boundingBox();
  assert.deepEqual([box.x, box.y, box.width, box.height], [0, 0, 400, 400]);
  const r = await page.evaluate(async () => {
    const m = await import('/static/components/tessivar-radial-menu.js');
    return {
      alphas: [0.5, 0.75, 1].map((o) => m.backgroundAlpha(0.35, o)),
      bands: [0, 1, 2, 3, 4, 5, 6, 7].map((b) => m.penSizeBand(36 + 18 * b + 1).size),
    };
  });
  assert.deepEqual(r.alphas, [0.35, 0.675, 1]);
  assert.deepEqual(r.bands, [1, 4, 8, 11, 14, 17, 21, 24]);
  assert.deepEqual(await events(), [['show']]);
});

test('split items by radius; Undo keeps the menu open; a tool hides it', async () => {
  await page.evaluate(() => document.getElementById('m').show(640, 400));
  await page.mouse.click(...pointOf(640, 400, 1, 3, 7, 100));
  assert.deepEqual(await events(), [['show'], ['tool-select', { tool: 'rectangle-filled', sliceId: 'drawing' }], ['hide']]);
  await page.evaluate(() => document.getElementById('m').show(640, 400));
  await page.mouse.click(...pointOf(640, 400, 1, 3, 7, 150));
  assert.deepEqual((await events()).filter(([t]) => t === 'tool-select'), [['tool-select', { tool: 'rectangle', sliceId: 'drawing' }]]);
  await page.evaluate(() => document.getElementById('m').show(640, 400));
  await events();
  await page.mouse.click(...pointOf(640, 400, 5, 0, 2, 120));
  assert.deepEqual(await events(), [['tool-select', { tool: 'undo', sliceId: 'history' }]]);
  assert.equal(await page.evaluate(() => document.getElementById('m').visible), true);
  assert.equal(await page.evaluate(() => document.getElementById('m').activeTool), 'rectangle');
  // Pen size band 3 (the press and the click each apply it).
  await page.mouse.click(...pointOf(640, 400, 2, 0, 1, 36 + 18 * 3 + 5));
  const sizes = (await events()).filter(([t]) => t === 'size-change');
  assert.ok(sizes.length >= 1 && sizes.every(([, d]) => d.size === 11), JSON.stringify(sizes));
  assert.equal(await page.evaluate(() => document.getElementById('m').selectedSize), 11);
});

test('dragging across the colour slice picks stroke (left) and fill (right) colours continuously', async () => {
  await page.evaluate(() => document.getElementById('m').show(640, 400));
  await events();
  await page.mouse.move(...pointOf(640, 400, 0, 0, 1, 60, 0.2));
  await page.mouse.down();
  await page.mouse.move(...pointOf(640, 400, 0, 0, 1, 100, 0.5));
  await page.mouse.move(...pointOf(640, 400, 0, 0, 1, 140, 0.8));
  await page.mouse.up();
  const left = await events();
  assert.ok(left.length >= 3 && left.every(([t, d]) => t === 'color-change' && d.color.startsWith('hsl(')), JSON.stringify(left));
  await page.mouse.move(...pointOf(640, 400, 0, 0, 1, 60, 0.2));
  await page.mouse.down({ button: 'right' });
  await page.mouse.move(...pointOf(640, 400, 0, 0, 1, 120, 0.6));
  await page.mouse.up({ button: 'right' });
  const right = await events();
  assert.ok(right.length >= 2 && right.every(([t]) => t === 'fill-color-change'), JSON.stringify(right));
  // A right press outside the colour slice hides the menu.
  await page.mouse.click(...pointOf(640, 400, 1, 1, 7, 120), { button: 'right' });
  assert.deepEqual(await events(), [['hide']]);
});

test('the colour slice shows, pixel for pixel, the colour a press there picks', async () => {
  await page.evaluate(() => document.getElementById('m').show(640, 400));
  const r = await page.evaluate(async () => {
    const { colorAt } = await import('/static/components/tessivar-radial-menu.js');
    const ctx = document.querySelector('#m canvas').getContext('2d');
    const probe = document.createElement('canvas').getContext('2d', { willReadFrequently: true });
    const rgb = (colour) => {
      probe.fillStyle = colour;
      probe.fillRect(0, 0, 1, 1);
      return [...probe.getImageData(0, 0, 1, 1).data.slice(0, 3)];
    };
    const span = (0.55 / 5.15) * Math.PI * 2;
    const out = [];
    for (const radius of [45, 80, 108, 140, 172])
      for (const at of [0.1, 0.35, 0.6, 0.9]) {
        const offset = 0.02 + (span - 0.04) * at - Math.PI / 2;
        const x = Math.round(200 + radius * Math.cos(offset));
        const y = Math.round(200 + radius * Math.sin(offset));
        const angle = (Math.atan2(y - 200, x - 200) + Math.PI * 2) % (Math.PI * 2);
        out.push({ x, y, shown: [...ctx.getImageData(x, y, 1, 1).data.slice(0, 3)], picked: rgb(colorAt(Math.hypot(x - 200, y - 200), angle)) });
      }
    return out;
  });
  const off = r.filter((p) => p.shown.some((v, i) => Math.abs(v - p.picked[i]) > 2));
  assert.deepEqual(off, []);
  // Hues and lightnesses both vary across the points: not one colour everywhere.
  assert.ok(new Set(r.map((p) => p.shown.join())).size > 1, JSON.stringify(r));
});

test('the submit hold: 400 ms raises nothing, 500 ms raises submit once and hides', async () => {
  await page.clock.install();
  // Paused: only runFor moves time, so slow round trips on a busy machine cannot stretch a hold.
  await page.clock.pauseAt(Date.now() + 1000);
  await page.evaluate(() => document.getElementById('m').show(640, 400));
  await events();
  await page.mouse.move(640, 400);
  await page.mouse.down();
  await page.clock.runFor(400);
  await page.mouse.up();
  await page.clock.runFor(300);
  assert.deepEqual(await events(), []);
  await page.mouse.down();
  await page.clock.runFor(600);
  await page.mouse.up();
  assert.deepEqual(await events(), [['submit'], ['hide']]);
});

test('cursor hint: texts, placement below the pointer inside the edges, flashes restart', async () => {
  await page.clock.install();
  // Paused: only runFor moves time, so slow round trips on a busy machine cannot stretch a hold.
  await page.clock.pauseAt(Date.now() + 1000);
  const r = await page.evaluate(async () => {
    const { CursorHint, hintForTool } = await import('/static/components/tessivar-app.js');
    const menu = document.getElementById('m');
    const hint = new CursorHint({ menu });
    hint.update('comment-area');
    const lines = [hint.el.querySelector('.cursor-hint__tool').textContent, hint.el.querySelector('.cursor-hint__tip').textContent];
    hint.follow(600, 300);
    const box = hint.el.getBoundingClientRect();
    const centred = Math.abs(box.left + box.width / 2 - 600) < 1 && Math.abs(box.top - 322) < 1;
    hint.follow(1279, 300);
    const right = hint.el.getBoundingClientRect().right;
    menu.show(640, 400);
    hint.follow(600, 300);
    const hiddenWithMenu = hint.el.hidden;
    menu.hide();
    window.__hint = hint;
    return { unknown: hintForTool('nope'), lines, centred, right, hiddenWithMenu };
  });
  assert.equal(r.unknown, 'Right-click for menu');
  assert.equal(r.lines[0], '1. Drag to select focus area  2. Pick a side');
  assert.match(r.lines[1], /^Tip: .+\n\(Press Space or Right Mouse Button for menu\)$/);
  assert.equal(r.centred, true);
  assert.equal(r.right, 1280 - 8);
  assert.equal(r.hiddenWithMenu, true);

  const state = () => page.evaluate(() => [window.__hint.el.classList.contains('cursor-hint--error'), window.__hint.el.textContent]);
  await page.evaluate(() => window.__hint.flash('No room', 5000));
  await page.clock.runFor(4000);
  await page.evaluate(() => {
    window.__hint.flash('Again', 5000);
    window.__hint.update('pencil');
  });
  await page.clock.runFor(4000);
  assert.deepEqual(await state(), [true, 'Again']);
  await page.clock.runFor(1100);
  const [error, text] = await state();
  assert.equal(error, false);
  assert.match(text, /^Right-click for menu|^Click to select/);
});
