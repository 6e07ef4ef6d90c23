// The mark-up canvas on the overlay page in Chromium: background fit, tools, selection, undo,
// export, blur, wheel, keys and the pointer recovery through a stand-in for the shell's bridge.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startApp } from './harness.js';

let app;
let page;
// What the stand-in bridge answers to get_pointer_state: [x, y, focused, primaryDown].
const pointer = { state: [0, 0, true, false], calls: 0 };

before(async () => {
  app = await startApp();
});
after(() => app?.stop());
// A fresh overlay page; with `bridge` the shell's command bridge is stood in for.
async function openPage({ bridge = false } = {}) {
  await page?.context().close();
  pointer.state = [0, 0, true, false];
  pointer.calls = 0;
  page = await app.page('/overlay', {
    viewport: { width: 1920, height: 1080 },
    bridge: bridge
      ? (name) => {
          if (name !== 'get_pointer_state') throw new Error('unknown command ' + name);
          pointer.calls++;
          return pointer.state;
        }
      : undefined,
  });
  // A canvas filling the window, with a mid-grey capture of the window's size.
  await page.evaluate(async () => {
    await customElements.whenDefined('tessivar-canvas');
    const c = document.createElement('tessivar-canvas');
    c.id = 'c';
    c.style.cssText = 'position:fixed;inset:0;';
    document.body.replaceChildren(c);
    const px = new Uint8Array(1920 * 1080 * 4).fill(128);
    for (let i = 3; i < px.length; i += 4) px[i] = 255;
    c.setBackgroundPixels(1920, 1080, px);
    window.__events = [];
    for (const t of ['tool-override', 'pen-size-changed']) c.addEventListener(t, (e) => window.__events.push([t, e.detail]));
  });
}
beforeEach(() => openPage());

// Waits until the page has asked the stand-in bridge for the pointer state `n` more times.
async function polled(n) {
  const target = pointer.calls + n;
  const deadline = Date.now() + 30000;
  while (pointer.calls < target) {
    assert.ok(Date.now() < deadline, 'the page stopped polling the pointer state');
    await new Promise((r) => setTimeout(r, 10));
  }
}

const canvas = (fn, arg) => page.evaluate(`(${fn})(document.getElementById('c'), ${JSON.stringify(arg ?? null)})`);

async function drag(x1, y1, x2, y2, { shift = false } = {}) {
  if (shift) await page.keyboard.down('Shift');
  await page.mouse.move(x1, y1);
  await page.mouse.down();
  await page.mouse.move((x1 + x2) / 2, (y1 + y2) / 2);
  await page.mouse.move(x2, y2);
  await page.mouse.up();
  if (shift) await page.keyboard.up('Shift');
}

// Pixels of an exported data URL: [width, height, rgba of (x, y)].
const exported = (expr, x, y) =>
  page.evaluate(async ([expr, x, y]) => {
    const c = document.getElementById('c');
    const url = eval(expr);
    const img = new Image();
    img.src = url;
    await img.decode();
    const k = document.createElement('canvas');
    k.width = img.width;
    k.height = img.height;
    const ctx = k.getContext('2d');
    ctx.drawImage(img, 0, 0);
    return [img.width, img.height, [...ctx.getImageData(x, y, 1, 1).data]];
  }, [expr, x, y]);

test('a larger capture is drawn at half size; another aspect ratio gets dark bars', async () => {
  await canvas((c) => {
    const w = 3840, h = 2160;
    const px = new Uint8Array(w * h * 4);
    for (let i = 0; i < w * h; i++) {
      const x = i % w;
      px[i * 4] = x < 2 ? 255 : 0; // a 2 px red column at the left edge
      px[i * 4 + 3] = 255;
    }
    c.setBackgroundPixels(w, h, px);
  });
  const [w, h, left] = await exported('c.exportWhole()', 0, 500);
  assert.deepEqual([w, h], [1920, 1080]);
  assert.deepEqual(left.slice(0, 3), [255, 0, 0]);
  assert.deepEqual((await exported('c.exportWhole()', 2, 500))[2].slice(0, 3), [0, 0, 0]);

  await canvas((c) => {
    const px = new Uint8Array(1600 * 1200 * 4).fill(200);
    for (let i = 3; i < px.length; i += 4) px[i] = 255;
    c.setBackgroundPixels(1600, 1200, px);
  });
  assert.deepEqual((await exported('c.exportWhole()', 239, 540))[2], [13, 17, 23, 255]);
  assert.deepEqual((await exported('c.exportWhole()', 242, 540))[2], [200, 200, 200, 255]);
  assert.deepEqual((await exported('c.exportWhole()', 1677, 540))[2], [200, 200, 200, 255]);
  assert.deepEqual((await exported('c.exportWhole()', 1680, 540))[2], [13, 17, 23, 255]);
});

test('each drawing tool makes its object with the canvas defaults', async () => {
  const tools = ['pencil', 'brush', 'line', 'arrow', 'rectangle', 'rectangle-filled', 'circle', 'circle-filled'];
  for (const [i, tool] of tools.entries()) {
    await canvas((c, t) => (c.tool = t), tool);
    await drag(100 + i * 150, 100, 200 + i * 150, 160);
  }
  const objs = await canvas((c) => c.objects.map(({ id, ...o }) => o));
  assert.deepEqual(objs.map((o) => o.type), tools);
  assert.deepEqual([objs[0].color, objs[0].lineWidth, objs[0].opacity, objs[0].points.length >= 3], ['#ff0000', 4, 1, true]);
  assert.deepEqual([objs[1].lineWidth, objs[1].opacity], [10, 0.4]);
  assert.deepEqual([objs[2].x1, objs[2].y1, objs[2].x2, objs[2].y2, objs[2].fillColor], [400, 100, 500, 160, '#000000']);
  assert.deepEqual([objs[4].x, objs[4].y, objs[4].width, objs[4].height], [700, 100, 100, 60]);
  assert.deepEqual([objs[6].centerX, objs[6].centerY, objs[6].radiusX, objs[6].radiusY], [1050, 130, 50, 30]);
  assert.equal('x1' in objs[6], false);
  // A rectangle drawn up and to the left is stored normalised.
  await canvas((c) => (c.tool = 'rectangle'));
  await drag(300, 500, 250, 450);
  const r = await canvas((c) => c.objects.at(-1));
  assert.deepEqual([r.x, r.y, r.width, r.height], [250, 450, 50, 50]);
});

test('hit tests: inside an outline rectangle, never a zero-radius ellipse', async () => {
  const r = await page.evaluate(async () => {
    const m = await import('/static/components/tessivar-canvas.js');
    const rect = { type: 'rectangle', x: 10, y: 10, width: 100, height: 100, lineWidth: 4 };
    const flat = { type: 'circle', centerX: 50, centerY: 50, radiusX: 0, radiusY: 30, lineWidth: 4 };
    const ring = { type: 'circle', centerX: 50, centerY: 50, radiusX: 40, radiusY: 20, lineWidth: 4 };
    const pencil = { type: 'pencil', points: [{ x: 5, y: 5 }], lineWidth: 4 };
    return [
      m.hitTest(rect, 60, 60), m.hitTest(rect, 10 + 100 + 9, 60), m.hitTest(rect, 125, 60),
      m.hitTest(flat, 50, 50), m.hitTest(ring, 50, 50), m.hitTest(ring, 91, 50), m.hitTest(ring, 120, 50),
      m.hitTest(pencil, 5, 5), m.hitTest({ type: 'mystery' }, 0, 0),
    ];
  });
  assert.deepEqual(r, [true, true, false, false, true, true, false, false, false]);
});

test('undo and redo by whole-list snapshots; a colour change on two objects is one step', async () => {
  await canvas((c) => (c.tool = 'rectangle'));
  await drag(100, 100, 200, 200);
  await drag(300, 100, 400, 200);
  await drag(500, 100, 600, 200);
  assert.equal(await canvas((c) => { c.undo(); return c.objects.length; }), 2);
  assert.equal(await canvas((c) => { c.redo(); return c.objects.length; }), 3);
  await canvas((c) => c.undo());
  await drag(700, 100, 800, 200);
  assert.deepEqual(await canvas((c) => [c.redoStack.length, c.objects.length]), [0, 3]);

  await canvas((c) => (c.tool = 'pointer'));
  await page.mouse.click(150, 150);
  await page.keyboard.down('Shift');
  await page.mouse.click(350, 150);
  await page.keyboard.up('Shift');
  const before = await canvas((c) => c.undoStack.length);
  const colours = await canvas((c) => {
    c.color = '#00ff00';
    return c.objects.map((o) => o.color);
  });
  assert.deepEqual(colours, ['#00ff00', '#00ff00', '#ff0000']);
  assert.equal(await canvas((c) => c.undoStack.length), before + 1);
  assert.deepEqual(await canvas((c) => { c.undo(); return c.objects.map((o) => o.color); }), ['#ff0000', '#ff0000', '#ff0000']);
});

test('region export is exact to the pixel; selection marks and dimming never reach an export', async () => {
  await canvas((c) => {
    c.objects.push({ id: 999, type: 'rectangle-filled', color: '#ff0000', fillColor: '#ff0000', lineWidth: 1, x: 10, y: 11, width: 1, height: 1 });
    c.redrawAll();
  });
  const [w, h, corner] = await exported('c.exportRegion(10.4, 10.6, 99.5, 50.2)', 0, 0);
  assert.deepEqual([w, h], [100, 50]);
  assert.deepEqual(corner.slice(0, 3), [255, 0, 0]);
  const plain = await canvas((c) => c.exportWhole());
  await canvas((c) => {
    c.selection = new Set([999]);
    c.sessionArea = { x: 500, y: 500, width: 300, height: 200 };
    c.tool = 'pointer';
    c.redrawAll();
  });
  assert.equal(await canvas((c) => c.exportWhole()), plain);
});

test('pointer tool: Shift-click with the pencil selects and overrides the tool; PageUp keeps the top two', async () => {
  await canvas((c) => (c.tool = 'rectangle'));
  await drag(100, 100, 200, 200);
  await drag(300, 100, 400, 200);
  await drag(500, 100, 600, 200);
  await canvas((c) => (c.tool = 'pencil'));
  await page.keyboard.down('Shift');
  await page.mouse.click(350, 150);
  await page.mouse.click(550, 150);
  await page.keyboard.up('Shift');
  assert.equal(await canvas((c) => c.tool), 'pointer');
  assert.deepEqual(await page.evaluate(() => window.__events), [['tool-override', { tool: 'pointer' }]]);
  const order = () => canvas((c) => c.objects.map((o) => o.x));
  await page.keyboard.press('PageUp');
  assert.deepEqual(await order(), [100, 300, 500]);
  await page.keyboard.press('PageDown');
  assert.deepEqual(await order(), [300, 500, 100]);
  await page.keyboard.press('Delete');
  assert.deepEqual(await order(), [100]);
});

test('resizing an arrow past its opposite edge flips it; sizes never reach zero', async () => {
  await canvas((c) => (c.tool = 'arrow'));
  await drag(200, 200, 400, 300);
  await canvas((c) => (c.tool = 'pointer'));
  await page.mouse.click(300, 250);
  const box = await page.evaluate(async () => {
    const m = await import('/static/components/tessivar-canvas.js');
    return m.boundingBox(document.getElementById('c').objects[0]);
  });
  // Drag the east handle across the west edge.
  await drag(box.x + box.width, box.y + box.height / 2, box.x - 100, box.y + box.height / 2);
  const a = await canvas((c) => c.objects[0]);
  assert.ok(a.x2 < a.x1, `flipped: ${a.x1} → ${a.x2}`);
  // Collapse the height onto the top edge: it stays 2 px tall.
  await page.mouse.click((a.x1 + a.x2) / 2, (a.y1 + a.y2) / 2);
  const b2 = await page.evaluate(async () => {
    const m = await import('/static/components/tessivar-canvas.js');
    return m.boundingBox(document.getElementById('c').objects[0]);
  });
  await drag(b2.x + b2.width / 2, b2.y + b2.height, b2.x + b2.width / 2, b2.y);
  const flat = await page.evaluate(async () => {
    const m = await import('/static/components/tessivar-canvas.js');
    return m.boundingBox(document.getElementById('c').objects[0]).height;
  });
  assert.ok(flat > 0);
});

test('session area: a 15 × 300 drag leaves none, a large one sets it', async () => {
  await canvas((c) => (c.tool = 'session-area'));
  await drag(100, 100, 115, 400);
  assert.equal(await canvas((c) => c.sessionArea), null);
  await drag(100, 100, 400, 300);
  assert.deepEqual(await canvas((c) => c.sessionArea), { x: 100, y: 100, width: 300, height: 200 });
  await canvas((c) => c.resetSession());
  assert.deepEqual(await canvas((c) => c.sessionArea), { x: 100, y: 100, width: 300, height: 200 });
});

// A whole-layer clear on every pointer move kept the page painting full-screen frames.
test('the pen ring moves by clearing its own box only, and goes with the tool', async () => {
  await page.evaluate(() => {
    window.__clears = [];
    const clear = CanvasRenderingContext2D.prototype.clearRect;
    CanvasRenderingContext2D.prototype.clearRect = function (...r) {
      if (this.canvas.className === 'tessivar-canvas__overlay') window.__clears.push(r.map(Math.round));
      return clear.apply(this, r);
    };
  });
  const clears = () => page.evaluate(() => window.__clears.splice(0));
  // Alpha of the overlay layer on the ring of radius 2 around (x, y) and at its centre.
  const ring = (x, y) =>
    page.evaluate(([x, y]) => {
      const ctx = document.querySelector('.tessivar-canvas__overlay').getContext('2d');
      const a = (px, py) => ctx.getImageData(px, py, 1, 1).data[3];
      return { edge: Math.max(a(x + 2, y), a(x - 2, y), a(x, y + 2), a(x, y - 2)) > 0, centre: a(x, y) };
    }, [x, y]);
  await canvas((c) => (c.tool = 'pencil'));
  await page.mouse.move(500, 500);
  await clears();
  await page.mouse.move(700, 600, { steps: 3 });
  assert.deepEqual(await ring(700, 600), { edge: true, centre: 0 });
  assert.deepEqual(await ring(500, 500), { edge: false, centre: 0 });
  const boxes = await clears();
  assert.ok(boxes.length > 0);
  for (const [, , w, h] of boxes) assert.ok(w <= 16 && h <= 16, `a clear of ${w} × ${h}`);
  await canvas((c) => (c.tool = 'rectangle'));
  assert.deepEqual(await ring(700, 600), { edge: false, centre: 0 });
});

test('the wheel steps the pen size within 1..24 and leaves the default alone at the ends', async () => {
  await page.mouse.move(500, 500);
  await canvas((c) => (c.lineWidth = 24));
  const prevented = async (deltaY) =>
    page.evaluate((deltaY) => {
      const e = new WheelEvent('wheel', { deltaY, cancelable: true, bubbles: true });
      window.dispatchEvent(e);
      return e.defaultPrevented;
    }, deltaY);
  assert.equal(await prevented(-100), false);
  assert.equal(await prevented(100), true);
  assert.equal(await canvas((c) => c.lineWidth), 23);
  assert.deepEqual(await page.evaluate(() => window.__events), [['pen-size-changed', { size: 23 }]]);
  await canvas((c) => (c.lineWidth = 1));
  assert.equal(await prevented(100), false);
});

test('a press during the capture cooldown starts nothing; Escape cancels a drawing', async () => {
  // Within the cooldown (timed in the page, so the round trips of the test cannot outlast it).
  const during = await canvas((c) => {
    c.tool = 'rectangle';
    c.startInputCooldown();
    const overlay = c.querySelector('.tessivar-canvas__overlay');
    overlay.dispatchEvent(new PointerEvent('pointerdown', { pointerId: 7, button: 0, buttons: 1, clientX: 100, clientY: 100, bubbles: true }));
    return c.drawing;
  });
  assert.equal(during, false);
  await page.waitForFunction(() => !document.getElementById('c').inputCooldown);
  await page.mouse.move(100, 100);
  await page.mouse.down();
  await page.mouse.move(150, 150);
  assert.deepEqual(await canvas((c) => [c.objects.length, c.drawing]), [0, true]);
  await page.keyboard.press('Escape');
  await page.mouse.up();
  assert.deepEqual(await canvas((c) => [c.objects.length, c.drawing]), [0, false]);
});

test('blur: radius rule, small regions dropped, later mark-up stays sharp, software matches the filter', async () => {
  const radii = await page.evaluate(async () => {
    const m = await import('/static/components/tessivar-canvas.js');
    return [m.blurRadius(40, 40), m.blurRadius(400, 200)];
  });
  assert.deepEqual(radii, [8, 25]);
  // A checkerboard capture, so blurring changes pixels.
  await canvas((c) => {
    const w = 1920, h = 1080;
    const px = new Uint8Array(w * h * 4);
    for (let i = 0; i < w * h; i++) {
      const v = ((i % w) >> 3) % 2 ^ ((Math.floor(i / w) >> 3) % 2) ? 255 : 0;
      px.set([v, v, v, 255], i * 4);
    }
    c.setBackgroundPixels(w, h, px);
    c.tool = 'blur';
  });
  await drag(100, 100, 103, 300);
  assert.equal(await canvas((c) => c.objects.length), 0);
  await drag(100, 100, 300, 300);
  const blur = await canvas((c) => { const b = c.objects[0]; return [b.x, b.y, b.width, b.height, b.blurCanvas.width, b.blurCanvas.height]; });
  assert.deepEqual(blur, [100, 100, 200, 200, 200, 200]);
  await canvas((c) => (c.tool = 'line'));
  await drag(120, 200, 280, 200);
  // The line drawn after the blur is sharp: its centre pixel is pure red.
  assert.deepEqual((await exported('c.exportWhole()', 200, 200))[2].slice(0, 3), [255, 0, 0]);
  // The blurred checkerboard is near mid-grey.
  const grey = (await exported('c.exportWhole()', 150, 150))[2][0];
  assert.ok(grey > 60 && grey < 200, `blurred value ${grey}`);

  const diff = await canvas((c) => {
    const read = (cv) => cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
    const viaFilter = read(c.computeBlur(400, 400, 120, 80, -1));
    c.constructor.forceSoftwareBlur = true;
    const viaSoftware = read(c.computeBlur(400, 400, 120, 80, -1));
    c.constructor.forceSoftwareBlur = false;
    let sum = 0;
    for (let i = 0; i < viaFilter.length; i += 4) sum += Math.abs(viaFilter[i] - viaSoftware[i]);
    return sum / (viaFilter.length / 4);
  });
  assert.ok(diff < 12, `mean difference ${diff}`);
});

// A capture of black and white stripes 10 px wide: a row across it spans 0..255 while it is sharp,
// a few levels once blurred.
async function stripedCapture() {
  await canvas((c) => {
    const w = 1920, h = 1080;
    const px = new Uint8Array(w * h * 4);
    for (let i = 0; i < w * h; i++) {
      const v = Math.floor((i % w) / 10) % 2 ? 255 : 0;
      px.set([v, v, v, 255], i * 4);
    }
    c.setBackgroundPixels(w, h, px);
  });
}

// The red values of row y from x0 to x1 as the user sees them (a screenshot of the page) or as a
// submit sends them (the canvas's whole export).
async function row(where, x0, x1, y) {
  const shot = where === 'screen' ? (await page.screenshot({ clip: { x: x0, y, width: x1 - x0, height: 1 } })).toString('base64') : null;
  return page.evaluate(async ([shot, x0, x1, y]) => {
    const img = new Image();
    img.src = shot ? 'data:image/png;base64,' + shot : document.getElementById('c').exportWhole();
    await img.decode();
    const k = document.createElement('canvas');
    k.width = img.width;
    k.height = img.height;
    const ctx = k.getContext('2d');
    ctx.drawImage(img, 0, 0);
    const [sx, sy] = shot ? [0, 0] : [x0, y];
    return [...ctx.getImageData(sx, sy, x1 - x0, 1).data].filter((_, i) => i % 4 === 0);
  }, [shot, x0, x1, y]);
}
// How much of the stripes a row from x0 shows: the mean of the pixels of white stripes less that
// of the black ones, 255 on the bare capture, near 0 when blurred; smooth shading (a blurred edge
// nearby) hardly counts.
function stripes(values, x0) {
  const sums = [0, 0];
  const counts = [0, 0];
  values.forEach((v, i) => {
    const white = Math.floor((x0 + i) / 10) % 2;
    sums[white] += v;
    counts[white]++;
  });
  return Math.round(Math.abs(sums[1] / counts[1] - sums[0] / counts[0]));
}

async function tool(name) {
  await canvas((c, t) => (c.tool = t), name);
}

// A bubble made by hand: its box dragged, its tip clicked, a word typed and confirmed.
async function bubble([x1, y1, x2, y2], [tipX, tipY]) {
  await tool('comment-bubble');
  await drag(x1, y1, x2, y2);
  await page.mouse.click(tipX, tipY);
  await page.waitForFunction(() => document.activeElement?.classList.contains('canvas-text-editor')); // focused on the next frame
  await page.keyboard.type('note');
  await page.click('.canvas-text-editor-confirm');
}

async function blur([x1, y1, x2, y2]) {
  await tool('blur');
  await drag(x1, y1, x2, y2);
}

test('a bubble over a blur region shows the region blurred, whatever the order of their making', async () => {
  await stripedCapture();
  // The bubble's box ends at (600, 350)-(1000, 450) and the blur region at (400, 300)-(800, 500),
  // so row 440 (below the bubble's text) crosses the region alone, the two together, and the
  // bubble alone over the plain capture.
  const BOX = [600, 350, 1000, 450];
  const TIP = [1300, 900];
  const REGION = [400, 300, 800, 500];
  const cases = [
    ['a bubble made over a blur region', async () => {
      await blur(REGION);
      await bubble(BOX, TIP);
    }],
    ['a blur region made over a bubble', async () => {
      await bubble(BOX, TIP);
      await blur(REGION);
    }],
    ['a blur region moved under a bubble', async () => {
      await blur([400, 600, 800, 800]);
      await bubble(BOX, TIP);
      await tool('pointer');
      await drag(450, 700, 450, 400);
    }],
    ['a bubble moved over a blur region', async () => {
      await blur(REGION);
      await bubble([600, 650, 1000, 750], TIP);
      await tool('pointer');
      await drag(900, 700, 900, 400);
    }],
    ['a blur region lowered under a bubble', async () => {
      await bubble(BOX, TIP);
      await blur(REGION);
      await tool('pointer');
      await page.mouse.click(450, 350);
      await page.keyboard.press('PageDown');
      assert.deepEqual(await canvas((c) => c.objects.map((o) => o.type)), ['blur', 'bubble']);
    }],
    ['a blur region moved away from a bubble, and the move undone', async () => {
      await blur(REGION);
      await bubble(BOX, TIP);
      await tool('pointer');
      await drag(450, 350, 450, 650);
      await page.keyboard.press('Control+z');
    }],
    ['a blur region and a bubble undone, then redone', async () => {
      await blur(REGION);
      await bubble(BOX, TIP);
      await page.keyboard.press('Control+z');
      await page.keyboard.press('Control+z');
      assert.equal(await canvas((c) => c.objects.length), 0);
      await page.keyboard.press('Control+Shift+Z');
      await page.keyboard.press('Control+Shift+Z');
    }],
    ['a bubble widened over a blur region', async () => {
      await blur(REGION);
      await bubble([820, 350, 1000, 450], TIP);
      await tool('pointer');
      await page.mouse.click(950, 430);
      await drag(820, 400, 600, 400); // its west handle
    }],
    ['a blur region widened under a bubble', async () => {
      await blur([400, 300, 580, 500]);
      await bubble(BOX, TIP);
      await tool('pointer');
      await page.mouse.click(450, 350);
      await drag(580, 400, 800, 400); // its east handle
    }],
    ['both read back from a stored session', async () => {
      await blur(REGION);
      await bubble(BOX, TIP);
      await canvas((c) => c.restoreObjects(JSON.parse(JSON.stringify(c.objects))));
    }],
  ];
  const faults = [];
  for (const [name, make] of cases) {
    await canvas((c) => c.resetSession());
    await make();
    const box = await canvas((c) => c.objects.filter((o) => o.type === 'bubble').map((o) => [o.textX, o.textY, o.textX + o.textWidth, o.textY + o.textHeight]));
    assert.deepEqual(box, [BOX], name);
    const region = await canvas((c) => c.objects.filter((o) => o.type === 'blur').map((o) => [o.x, o.y, o.x + o.width, o.y + o.height]));
    assert.deepEqual(region, [REGION], name);
    await tool('blur'); // no selection marks or hover outline on screen
    for (const where of ['screen', 'submitted']) {
      const r = await row(where, 400, 1000, 440);
      const [blurOnly, both, bubbleOnly] = [[415, 585], [615, 785], [815, 985]].map(([a, b]) => stripes(r.slice(a - 400, b - 400), a));
      // The tint darkens what the bubble shows, so it never shows more of the stripes than the
      // region itself (a level of room for rounding); beside the region the bubble still shows
      // the capture under its tint.
      if (!(blurOnly < 10 && both <= blurOnly + 1 && bubbleOnly > 150)) {
        faults.push(`${name}, ${where}: stripes in the region ${blurOnly}, under the bubble over it ${both}, under the bubble beside it ${bubbleOnly}`);
      }
    }
  }
  assert.deepEqual(faults, []);
});

test('a blur region at the canvas edge hides the capture up to the edge', async () => {
  await stripedCapture();
  await blur([300, 200, 0, 0]);
  await blur([1620, 880, 1919, 1079]);
  const segments = [
    // [what, x0, x1, y]
    ['top-left centre', 100, 200, 100],
    ['top edge', 0, 300, 0],
    ['left edge', 0, 30, 100],
    ['bottom-right centre', 1720, 1820, 980],
    ['bottom edge', 1620, 1919, 1078],
    ['right edge', 1889, 1919, 980],
  ];
  for (const where of ['screen', 'submitted']) {
    const figures = [];
    for (const [what, x0, x1, y] of segments) figures.push([what, stripes(await row(where, x0, x1, y), x0)]);
    for (const [what, value] of figures) assert.ok(value < 10, `${where}: ${JSON.stringify(figures)} (${what})`);
  }
});

test('pointer recovery starts exactly one operation for one physical press', async () => {
  await openPage({ bridge: true });
  await canvas((c) => (c.tool = 'rectangle'));
  // The web view never delivers the press: the shell reports the button down at (300, 300). It
  // starts at the next look, where the first one saw it.
  pointer.state = [300, 300, true, true];
  await page.evaluate(() => window.tessivarOnOverlayNativeFocus());
  await page.waitForFunction(() => document.getElementById('c').drawing, null, { timeout: 30000 });
  // Polls count, not time: each state is held until the page has asked for it twice.
  pointer.state = [500, 400, true, true];
  await polled(2);
  pointer.state = [500, 400, true, false];
  await page.waitForFunction(() => !document.getElementById('c').drawing, null, { timeout: 30000 });
  // The idle watch keeps polling; the same press must not start a second rectangle.
  await polled(3);
  const objs = await canvas((c) => c.objects.map((o) => [o.type, o.x, o.y, o.width, o.height]));
  assert.deepEqual(objs, [['rectangle', 300, 300, 200, 100]]);
  assert.ok(pointer.calls > 3);
});

test('a release the poll sees before any move still ends the operation where the button went up', async () => {
  await openPage({ bridge: true });
  await canvas((c) => (c.tool = 'rectangle'));
  pointer.state = [300, 300, true, true];
  await page.evaluate(() => window.tessivarOnOverlayNativeFocus());
  pointer.state = [600, 500, true, false];
  await page.waitForFunction(() => !document.getElementById('c').drawing, null, { timeout: 30000 });
  const objs = await canvas((c) => c.objects.map((o) => [o.type, o.x, o.y, o.width, o.height]));
  assert.deepEqual(objs, [['rectangle', 300, 300, 300, 200]]);
});

test('a hidden overlay does not poll the pointer; shown again, it does', async () => {
  await openPage({ bridge: true });
  await polled(2);
  const setVisibility = (state) =>
    page.evaluate((state) => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
      document.dispatchEvent(new Event('visibilitychange'));
    }, state);
  await setVisibility('hidden');
  const before = pointer.calls;
  // Forty ticks of the poll's own period pass in the page: a running poll would have asked.
  await page.evaluate(() => new Promise((done) => {
    let n = 0;
    const t = setInterval(() => ++n === 40 && (clearInterval(t), done()), 25);
  }));
  assert.ok(pointer.calls <= before + 1, `${pointer.calls - before} polls while hidden`);
  await setVisibility('visible');
  await polled(2);
  // A press seen by the poll after showing still starts the operation.
  await canvas((c) => (c.tool = 'rectangle'));
  pointer.state = [300, 300, true, true];
  await page.waitForFunction(() => document.getElementById('c').drawing, null, { timeout: 30000 });
});

test('the recovery takes no press the page got itself, and begins a missed press where it was first seen', async () => {
  await openPage({ bridge: true });
  await canvas((c) => (c.tool = 'rectangle'));
  const idle = () => canvas((c) => [c.drawing, c.objects.length]);

  // A press the shell says its web view has: the page's own event brings it, never the poll.
  pointer.state = [300, 300, true, true, true];
  await polled(3);
  assert.deepEqual(await idle(), [false, 0]);
  pointer.state = [300, 300, true, false, false];
  await polled(2);

  // A press the page got during the cooldown, still held after it: ignored, not started late.
  // The cooldown is held by hand, so a slow machine cannot let it run out before the press.
  await canvas((c) => (c.inputCooldown = true));
  await page.mouse.move(400, 400);
  // The shell sees the button down before the page gets the press.
  pointer.state = [400, 400, true, true, false];
  await page.mouse.down();
  await canvas((c) => (c.inputCooldown = false));
  await polled(3);
  assert.deepEqual(await idle(), [false, 0]);
  await page.mouse.up();
  pointer.state = [400, 400, true, false, false];
  await polled(2);

  // A press on another element of the page (the radial menu, say) is the page's own too.
  await page.evaluate(() => {
    const b = document.createElement('button');
    b.id = 'other';
    b.style.cssText = 'position:fixed;left:10px;top:10px;width:50px;height:50px;z-index:10;';
    document.body.append(b);
  });
  await page.mouse.move(30, 30);
  pointer.state = [30, 30, true, true, false];
  await page.mouse.down();
  await page.evaluate(() => document.getElementById('other').remove());
  await polled(3);
  assert.deepEqual(await idle(), [false, 0]);
  await page.mouse.up();
  pointer.state = [30, 30, true, false, false];
  await polled(2);

  // A press the web view never delivered, seen at (300, 300) while the pointer went on to
  // (347, 300) before the next look: the rectangle begins where the button went down.
  pointer.state = [300, 300, true, true, false];
  await polled(1);
  pointer.state = [347, 300, true, true, false];
  await page.waitForFunction(() => document.getElementById('c').drawing, null, { timeout: 30000 });
  pointer.state = [347, 320, true, false, false];
  await page.waitForFunction(() => !document.getElementById('c').drawing, null, { timeout: 30000 });
  const objs = await canvas((c) => c.objects.map((o) => [o.type, o.x, o.y, o.width, o.height]));
  assert.deepEqual(objs, [['rectangle', 300, 300, 47, 20]]);
});

test('comment geometry: sides, boxes and the nearest side', async () => {
  const r = await page.evaluate(async () => {
    const m = await import('/static/components/tessivar-canvas.js');
    const W = 1920, H = 1080;
    const small = { x: 800, y: 400, width: 200, height: 100 };
    const wide = { x: 400, y: 400, width: 1000, height: 300 };
    return {
      atTop: m.fittingSides({ x: 100, y: 0, width: 200, height: 100 }, W, H),
      whole: m.fittingSides({ x: 0, y: 0, width: W, height: H }, W, H),
      below: [m.nearestSide(small, 900, 700, W, H), m.commentBoxFor('bottom', small, W, H)],
      right: [m.nearestSide(small, 1500, 450, W, H), m.commentBoxFor('right', small, W, H)],
      wide: ['top', 'bottom', 'left', 'right'].map((s) => { const b = m.commentBoxFor(s, wide, W, H); return [b.width, b.height]; }),
      wrap: m.wrapText('a supercalifragilisticexpialidocious word', 40, 16),
    };
  });
  assert.deepEqual(r.atTop, ['bottom', 'left', 'right']);
  assert.deepEqual(r.whole, []);
  assert.deepEqual(r.below, ['bottom', { x: 800, y: 500, width: 200, height: 60 }]);
  assert.deepEqual(r.right, ['right', { x: 1000, y: 400, width: 200, height: 100 }]);
  assert.deepEqual(r.wide, [[720, 60], [720, 60], [400, 240], [480, 240]]);
  assert.deepEqual(r.wrap, ['a', 'supercalifragilisticexpialidocious', 'word']);
});

test('a focus area filling the canvas raises comment-no-room; Ctrl+Z in the side phase cancels it', async () => {
  await canvas((c) => {
    c.tool = 'comment-area';
    c.addEventListener('comment-no-room', (e) => window.__events.push(['comment-no-room', e.detail]));
  });
  await drag(1, 1, 1919, 1079);
  assert.deepEqual(await page.evaluate(() => window.__events), [
    ['comment-no-room', { message: 'No area remaining for text area. Please choose a smaller focus area, or use another tool.' }],
  ]);
  await canvas((c) => { c.tool = 'rectangle'; });
  await drag(50, 50, 90, 90);
  await canvas((c) => { c.tool = 'comment-area'; });
  await drag(800, 400, 1000, 500);
  assert.equal(await canvas((c) => c.commentPhase), 'side');
  await page.keyboard.press('Control+z');
  assert.deepEqual(await canvas((c) => [c.commentPhase, c.objects.length]), [null, 1]);
  // A comment: focus, side below, text, Escape.
  await drag(800, 400, 1000, 500);
  await page.mouse.click(900, 700);
  await page.waitForFunction(() => document.activeElement?.classList.contains('canvas-text-editor')); // focused on the next frame
  await page.keyboard.type('Look here');
  await page.keyboard.press('Escape');
  const o = await canvas((c) => c.objects.at(-1));
  assert.deepEqual([o.type, o.side, o.commentX, o.commentY, o.commentWidth, o.text, o.fontSize],
    ['comment', 'bottom', 800, 500, 200, 'Look here', 16]);
  // A double-click with the pencil does nothing; with the pointer it reopens the text.
  await canvas((c) => (c.tool = 'pencil'));
  await page.mouse.dblclick(900, 530);
  assert.equal(await page.evaluate(() => !!document.querySelector('.canvas-text-editor')), false);
  await canvas((c) => (c.tool = 'pointer'));
  await page.mouse.dblclick(900, 530);
  assert.equal(await page.evaluate(() => document.querySelector('.canvas-text-editor')?.value), 'Look here');
});

// Undo from the menu (or Ctrl+Z while the editor lacks the focus) during an edit: the annotation
// is never back beside the copy in the editor, and the typed text is kept.
test('undo while a reopened text is being edited leaves one text, with the edited words', async () => {
  await canvas((c) => (c.tool = 'text'));
  await page.mouse.click(400, 400);
  await page.waitForFunction(() => document.activeElement?.classList.contains('canvas-text-editor'));
  await page.keyboard.type('first');
  await page.keyboard.press('Escape');
  await canvas((c) => (c.tool = 'pointer'));
  await page.mouse.dblclick(410, 410);
  await page.waitForFunction(() => document.activeElement?.classList.contains('canvas-text-editor'));
  await page.keyboard.type(' edit');
  await canvas((c) => c.undo());
  await page.keyboard.press('Escape');
  assert.deepEqual(await canvas((c) => c.objects.map((o) => o.text)), ['first edit']);
  // Undone after that, the edit gives way to the text as it was before the double-click.
  await canvas((c) => c.undo());
  await canvas((c) => c.undo());
  assert.deepEqual(await canvas((c) => c.objects.map((o) => o.text)), ['first']);
});

// With the tool that makes them, the two presses of a double-click open an empty editor of their
// own first; the double-click still reopens the annotation under it, and leaves nothing else.
for (const [tool, clicks, at] of [
  ['text', [[400, 400]], [410, 410]],
  ['comment-bubble', [[300, 300], [600, 500]], [310, 310]],
]) {
  test(`a double-click with the ${tool} tool reopens the annotation under it`, async () => {
    await canvas((c, t) => (c.tool = t), tool);
    for (const [x, y] of clicks) await page.mouse.click(x, y);
    await page.waitForFunction(() => document.activeElement?.classList.contains('canvas-text-editor'));
    await page.keyboard.type('words');
    await page.keyboard.press('Escape');
    assert.equal(await canvas((c) => c.objects.length), 1);
    await page.mouse.dblclick(...at);
    assert.equal(await page.evaluate(() => document.querySelector('.canvas-text-editor')?.value), 'words');
    await page.keyboard.press('Escape');
    assert.deepEqual(await canvas((c) => [c.objects.map((o) => o.text), c.pendingBubble, c.bubblePlacement]), [['words'], null, false]);
  });
}

test('a clicked bubble grows to its text; a short text drag opens a free editor; empty text creates nothing', async () => {
  await canvas((c) => (c.tool = 'comment-bubble'));
  await page.mouse.click(300, 300);
  assert.equal(await canvas((c) => c.bubblePlacement), true);
  await page.mouse.click(600, 500);
  await page.waitForFunction(() => document.activeElement?.classList.contains('canvas-text-editor')); // focused on the next frame
  await page.keyboard.type('Hi');
  await page.click('.canvas-text-editor-confirm');
  const b = await page.evaluate(async () => {
    const m = await import('/static/components/tessivar-canvas.js');
    const o = document.getElementById('c').objects.at(-1);
    const ctx = document.createElement('canvas').getContext('2d');
    ctx.font = `${o.fontSize}px Inter, system-ui, sans-serif`;
    return { type: o.type, tip: [o.targetX, o.targetY], box: [o.textX, o.textY], w: o.textWidth, h: o.textHeight,
      expectW: ctx.measureText('Hi').width + 16, expectH: o.fontSize * 1.4 + 12, size: m.textSizeFor(4) };
  });
  assert.deepEqual([b.type, b.tip, b.box], ['bubble', [600, 500], [300, 300]]);
  assert.ok(Math.abs(b.w - b.expectW) < 0.01 && Math.abs(b.h - b.expectH) < 0.01, JSON.stringify(b));

  await canvas((c) => (c.tool = 'text'));
  await drag(700, 700, 710, 750);
  const pos = await canvas((c) => [c._editor.x, c._editor.y, c.querySelector('.canvas-text-editor').style.minWidth]);
  assert.deepEqual(pos, [700, 700, '100px']);
  await page.waitForFunction(() => document.activeElement?.classList.contains('canvas-text-editor')); // focused on the next frame
  await page.keyboard.press('Escape');
  assert.deepEqual(await canvas((c) => [c.objects.length, !!c.querySelector('.canvas-text-editor')]), [1, false]);
});

test('emoji search: scores, order, no matches, joined sequences', async () => {
  const r = await page.evaluate(async () => {
    const m = await import('/static/components/tessivar-canvas.js');
    const fire = m.searchEmoji('fire').slice(0, 3);
    const two = m.searchEmoji('cat face');
    return {
      count: m.EMOJI_ENTRIES.length,
      fire: fire.map((e) => [e.emoji, m.scoreEmoji(e, 'fire'), e.terms.split(' ').slice(0, 2).join(' ')]),
      none: m.searchEmoji('qqzzxxjj').length,
      grin: [m.scoreEmoji(m.EMOJI_ENTRIES[0], '😀'), m.searchEmoji('😀').map((e) => e.emoji)],
      two: two.length > 0 && two.every((e) => m.scoreEmoji(e, 'cat') !== -1 && m.scoreEmoji(e, 'face') !== -1),
      joined: ['😮\u200d💨', '🧑\u200d💻', '🧑\u200d🔧', '🧑\u200d🔬', '🧑\u200d🎨', '🧑\u200d🚀', '🐻\u200d❄\ufe0f']
        .map((e) => m.EMOJI_ENTRIES.some((x) => x.emoji === e)),
      sizes: [1, 2, 3, 4, 5, 8, 11, 14, 17, 21, 24].map(m.emojiSizeFor),
    };
  });
  assert.equal(r.count, 783);
  assert.deepEqual(r.fire, [['🚒', 160, 'fire engine'], ['🧯', 160, 'fire extinguisher'], ['🔥', 160, 'fire nature']]);
  assert.equal(r.none, 0);
  assert.deepEqual(r.grin, [1000, ['😀']]);
  assert.equal(r.two, true);
  assert.deepEqual(r.joined, [true, true, true, true, true, true, true]);
  assert.deepEqual(r.sizes, [12, 19, 25, 32, 42, 74, 105, 136, 167, 209, 240]);
});

test('the emoji picker: sections, recent list capped at 24, placing at the pen size, the wheel resizes', async () => {
  await page.mouse.move(400, 300);
  await canvas((c) => {
    c.lineWidth = 8;
    c.tool = 'emoji';
  });
  await page.waitForSelector('.emoji-picker:not([hidden])');
  const sections = await page.evaluate(() => [...document.querySelectorAll('.emoji-picker__section-title')].map((t) => t.textContent));
  assert.deepEqual(sections, ['All']);
  assert.equal(await page.evaluate(() => document.querySelectorAll('.emoji-picker__option').length), 144);
  await page.keyboard.type('qqzzxxjj');
  assert.equal(await page.textContent('.emoji-picker__empty'), 'No matches');
  await page.fill('.emoji-picker__search', '');
  await page.keyboard.press('Enter'); // picks the first emoji shown
  assert.deepEqual(await canvas((c) => [c.pendingEmoji.emoji, c.pendingEmoji.fontSize]), ['😀', 74]);
  await page.mouse.move(500, 400);
  await page.mouse.click(500, 400);
  const placed = await canvas((c) => c.objects.map((o) => [o.type, o.emoji, o.x, o.y, o.fontSize, o.lineWidth]));
  assert.deepEqual(placed, [['emoji', '😀', 500, 400, 74, 8]]);
  // The next press opens the picker again; a pick then a wheel turn resizes the waiting emoji.
  await page.mouse.click(600, 400);
  await page.waitForSelector('.emoji-picker:not([hidden])');
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.emoji-picker__section-title')].map((t) => t.textContent)), ['Recent', 'All']);
  await page.click('.emoji-picker__option[title^="grinning face with smiling eyes"]');
  await page.mouse.move(700, 500);
  await page.mouse.wheel(0, -100);
  assert.deepEqual(await canvas((c) => [c.lineWidth, c.pendingEmoji.fontSize]), [9, emojiSize(9)]);
  // Picking a 25th distinct emoji drops the oldest.
  const recent = await canvas((c) => c.recentEmojis.map((r) => r.emoji));
  assert.equal(recent[0], '😁');
  const capped = await page.evaluate(async () => {
    const m = await import('/static/components/tessivar-canvas.js');
    const c = document.getElementById('c');
    for (const e of m.EMOJI_ENTRIES.slice(10, 34)) {
      c.pickEmoji(e.emoji);
      await new Promise((r) => setTimeout(r, 2));
    }
    const stored = JSON.parse(localStorage.getItem('tessivar-recent-emojis'));
    return [stored.length, stored.some((r) => r.emoji === '😀'), stored[0].emoji === m.EMOJI_ENTRIES[33].emoji];
  });
  assert.deepEqual(capped, [24, false, true]);
});

function emojiSize(s) {
  return s <= 4 ? Math.round(12 + ((s - 1) / 3) * 20) : Math.round(32 + ((s - 4) / 20) * 208);
}

test('resizing a text to half its width reflows it; moving a blur recomputes it over its new place', async () => {
  await canvas((c) => (c.tool = 'text'));
  await page.mouse.click(200, 200);
  await page.waitForFunction(() => document.activeElement?.classList.contains('canvas-text-editor')); // focused on the next frame
  await page.keyboard.type('alpha beta gamma');
  await page.keyboard.press('Enter');
  await page.keyboard.type('delta epsilon zeta');
  await page.keyboard.press('Enter');
  await page.keyboard.type('eta theta iota');
  await page.keyboard.press('Escape');
  const before = await canvas((c) => c.objects[0]);
  assert.equal(before.lines.length, 3);
  await canvas((c) => (c.tool = 'pointer'));
  await page.mouse.click(before.x + 10, before.y + 5);
  const box = await page.evaluate(async () => {
    const m = await import('/static/components/tessivar-canvas.js');
    return m.boundingBox(document.getElementById('c').objects[0]);
  });
  await drag(box.x + box.width, box.y + box.height / 2, box.x + box.width / 2, box.y + box.height / 2);
  const after = await canvas((c) => c.objects[0]);
  assert.ok(after.lines.length > before.lines.length, `${before.lines.length} → ${after.lines.length} lines`);
  assert.ok(after.fontSize < before.fontSize);
  assert.ok(after.lines.length * after.fontSize * 1.4 <= before.measuredHeight + 0.01);
  assert.ok(after.measuredWidth <= before.measuredWidth / 2 + 1);

  // A blur over a red square, then moved onto grey: its pixels follow the new place.
  await canvas((c) => {
    c.objects = [];
    c.selection.clear();
    c.objects.push({ id: 5000, type: 'rectangle-filled', color: '#ff0000', fillColor: '#ff0000', lineWidth: 1, x: 600, y: 600, width: 100, height: 100 });
    c.tool = 'blur';
    c.redrawAll();
  });
  await drag(600, 600, 700, 700);
  const red = await canvas((c) => [...c.objects[1].blurCanvas.getContext('2d').getImageData(50, 50, 1, 1).data]);
  assert.ok(red[0] > 200 && red[1] < 60, JSON.stringify(red));
  await canvas((c) => (c.tool = 'pointer'));
  await drag(620, 620, 1020, 620); // the blur is on top, so it is the one dragged
  const moved = await canvas((c) => {
    const b = c.objects.find((o) => o.type === 'blur');
    return [b.x, [...b.blurCanvas.getContext('2d').getImageData(50, 50, 1, 1).data]];
  });
  assert.equal(moved[0], 1000);
  assert.deepEqual(moved[1], [128, 128, 128, 255]);
  await canvas((c) => c.undo());
  assert.equal(await canvas((c) => c.objects.find((o) => o.type === 'blur').x), 600);
});

// The red pixels of a screenshot of the area [x, y, w, h], row by row: [page y, leftmost x,
// rightmost x] for each row that has any. The editor's border, outline, caret and shadow and its
// confirm button are hidden first, so only the glyphs count; so is the overlay layer (a bubble's
// arrow while its text is edited) with `overlay` false.
async function redRows([x, y, w, h], { overlay = true } = {}) {
  await page.evaluate((overlay) => {
    for (const ta of document.querySelectorAll('.canvas-text-editor')) {
      Object.assign(ta.style, { borderColor: 'transparent', outline: 'none', caretColor: 'transparent', boxShadow: 'none' });
    }
    for (const b of document.querySelectorAll('.canvas-text-editor-confirm')) b.style.visibility = 'hidden';
    document.getElementById('c')._layers.overlay.style.visibility = overlay ? '' : 'hidden';
  }, overlay);
  const shot = (await page.screenshot({ clip: { x, y, width: w, height: h } })).toString('base64');
  await page.evaluate(() => (document.getElementById('c')._layers.overlay.style.visibility = ''));
  return page.evaluate(async ([shot, x, y]) => {
    const img = new Image();
    img.src = 'data:image/png;base64,' + shot;
    await img.decode();
    const k = document.createElement('canvas');
    k.width = img.width;
    k.height = img.height;
    const ctx = k.getContext('2d');
    ctx.drawImage(img, 0, 0);
    const d = ctx.getImageData(0, 0, k.width, k.height).data;
    const rows = [];
    for (let j = 0; j < k.height; j++) {
      let left = Infinity;
      let right = -Infinity;
      for (let i = 0; i < k.width; i++) {
        const p = (j * k.width + i) * 4;
        if (d[p] - Math.max(d[p + 1], d[p + 2]) < 100) continue;
        left = Math.min(left, i);
        right = Math.max(right, i);
      }
      if (right >= 0) rows.push([y + j, x + left, x + right]);
    }
    return rows;
  }, [shot, x, y]);
}

// Where the user sees a text, as the box around its red pixels: [left, top, right, bottom].
async function redText(area) {
  const rows = await redRows(area);
  const box = [Infinity, Infinity, -Infinity, -Infinity];
  for (const [y, left, right] of rows) {
    box[0] = Math.min(box[0], left);
    box[1] = Math.min(box[1], y);
    box[2] = Math.max(box[2], right);
    box[3] = Math.max(box[3], y);
  }
  return box;
}

// The text's lines as the user sees them, without the overlay layer: for each band of rows holding
// red pixels, [top, bottom, left, right].
async function redLines(area) {
  const lines = [];
  let line = null;
  for (const [y, left, right] of await redRows(area, { overlay: false })) {
    if (!line || y !== line[1] + 1) lines.push((line = [y, y, left, right]));
    line[1] = y;
    line[2] = Math.min(line[2], left);
    line[3] = Math.max(line[3], right);
  }
  return lines;
}

// A text is drawn where its editor showed it: committing it, and reopening it, move nothing.
test('a text stays where its editor showed it, when committed and when reopened', async () => {
  const editing = () => page.waitForFunction(() => document.activeElement?.classList.contains('canvas-text-editor'));
  // [what, tool, how the editor is opened, the area looked at (clear of the bubble's outline and
  // of its arrow, which the editor does not hide)]
  const cases = [
    ['a clicked text', 'text', () => page.mouse.click(300, 300), [250, 250, 400, 150]],
    ['a clicked text with a background', 'text-filled', () => page.mouse.click(300, 300), [250, 250, 400, 150]],
    ['a text in a dragged box', 'text', () => drag(300, 300, 700, 400), [250, 250, 500, 200]],
    ['a bubble', 'comment-bubble', async () => {
      await drag(300, 300, 700, 400);
      await page.mouse.click(1200, 800);
    }, [304, 304, 176, 92]],
    ['a comment', 'comment-area', async () => {
      await drag(300, 200, 700, 300);
      await page.mouse.click(500, 500); // below: the box under the focus area
    }, [304, 304, 392, 52]],
  ];
  const faults = [];
  for (const [name, tool, open, area] of cases) {
    await canvas((c) => c.resetSession());
    await canvas((c, t) => (c.tool = t), tool);
    await open();
    await editing();
    await page.keyboard.type('Hamburg');
    const typed = await redText(area);
    await page.keyboard.press('Escape');
    const committed = await redText(area);
    await canvas((c) => (c.tool = 'pointer'));
    await page.mouse.dblclick((committed[0] + committed[2]) / 2, (committed[1] + committed[3]) / 2);
    await editing();
    const reopened = await redText(area);
    await page.keyboard.press('Escape');
    for (const [when, box] of [['committed', committed], ['reopened', reopened]]) {
      if (box.some((v, i) => Math.abs(v - typed[i]) > 2)) faults.push(`${name}: typed at ${typed}, ${when} at ${box}`);
    }
  }
  assert.deepEqual(faults, []);
});

// WebKit sends the canvas a pointer leave as a drag's pointer capture ends; the bubble's box, just
// dragged out and waiting for its arrow's target, must stay drawn until the pointer moves.
test('a bubble box stays drawn through the pointer leave that ends its drag', async () => {
  await canvas((c) => (c.tool = 'comment-bubble'));
  await drag(300, 300, 500, 400);
  const inBox = () => canvas((c) => [...c._layers.preview.getContext('2d').getImageData(400, 320, 1, 1).data][3]);
  assert.ok((await inBox()) > 0, 'the box is drawn after the drag');
  await canvas((c) => c._layers.overlay.dispatchEvent(new PointerEvent('pointerleave')));
  assert.ok((await inBox()) > 0, 'the box went with the pointer leave');
  assert.equal(await canvas((c) => c.bubblePlacement), true);
});

// A text wrapped in its box keeps its lines when it is opened again: the editor shows them where
// they were drawn, and closing it unchanged draws them there again.
// On a busy page the next frame comes after the words typed right after the drag.
test('words typed into a dragged text box before the next frame go into it', async () => {
  for (const tool of ['text', 'text-filled']) {
    await openPage();
    await canvas((c, t) => (c.tool = t), tool);
    await page.evaluate(() => (window.requestAnimationFrame = () => 0));
    await drag(300, 300, 480, 450);
    await page.keyboard.type('typed at once');
    await page.keyboard.press('Escape');
    assert.deepEqual(await canvas((c) => c.objects.map((o) => o.text)), ['typed at once'], tool);
  }
});

test('a wrapped text keeps its lines through a re-edit', async () => {
  const words = 'the quick brown fox jumps over the lazy dog and then sleeps';
  const editing = () => page.waitForFunction(() => document.activeElement?.classList.contains('canvas-text-editor'));
  // [what, tool, how the editor is opened, the lines it wraps to (at least), a scale applied after]
  const cases = [
    ['text in a dragged box', 'text', () => drag(300, 300, 480, 450), 3],
    ['filled text in a dragged box', 'text-filled', () => drag(300, 300, 480, 450), 3],
    ['a dragged bubble', 'comment-bubble', async () => {
      await drag(300, 300, 480, 450);
      await page.mouse.click(1200, 900);
    }, 3],
    ['a clicked bubble', 'comment-bubble', async () => {
      await page.mouse.click(300, 300);
      await page.mouse.click(1200, 900);
    }, 1],
    ['text scaled to 70 %', 'text', () => drag(300, 300, 480, 450), 3, 0.7],
  ];
  const faults = [];
  for (const [name, tool, open, count, scale] of cases) {
    await canvas((c) => c.resetSession());
    await canvas((c, t) => (c.tool = t), tool);
    await open();
    await editing();
    await page.keyboard.type(words);
    await page.keyboard.press('Escape');
    if (scale) {
      // As a resize from its top-left corner leaves it: another font size than the pen's.
      await page.evaluate(async (s) => {
        const { scaled } = await import('/static/components/canvas/tools/index.js');
        const c = document.getElementById('c');
        const o = c.objects[0];
        Object.assign(o, scaled(o, (v) => v, (v) => v, s, s));
        c.redrawAll();
      }, scale);
    }
    const drawn = await canvas((c) => c.objects[0].lines);
    // A bubble's lines are looked for inside its outline.
    const area = await canvas((c) => {
      const o = c.objects[0];
      return o.type === 'bubble' ? [o.textX + 3, o.textY + 3, o.textWidth - 6, o.textHeight - 6].map(Math.round) : [250, 250, 750, 260];
    });
    const shown = await redLines(area);
    if (drawn.length < count || (count === 1 && drawn.length > 1)) faults.push(`${name}: ${drawn.length} lines drawn`);
    await canvas((c) => (c.tool = 'pointer'));
    await page.mouse.dblclick(310, 310);
    await editing();
    const editor = await redLines(area);
    await page.keyboard.press('Escape');
    const again = await canvas((c) => c.objects[0].lines);
    const redrawn = await redLines(area);
    if (JSON.stringify(again) !== JSON.stringify(drawn)) faults.push(`${name}: ${JSON.stringify(drawn)} became ${JSON.stringify(again)}`);
    const near = (a, b) => a.length === b.length && a.every((l, i) => l.every((v, k) => Math.abs(v - b[i][k]) <= 2));
    if (!near(editor, shown)) faults.push(`${name}: drawn at ${JSON.stringify(shown)}, the editor shows ${JSON.stringify(editor)}`);
    if (!near(redrawn, shown)) faults.push(`${name}: drawn at ${JSON.stringify(shown)}, again at ${JSON.stringify(redrawn)}`);
  }
  assert.deepEqual(faults, []);
});

// A bubble waiting for its arrow's tip, or a note waiting for its side, ends when another tool is
// chosen: nothing of it follows the pointer, and the next press of its tool starts afresh.
test('a tool change ends a bubble or a note waiting for its next press', async () => {
  // [tool, its waiting state, that state when nothing waits]
  const cases = [
    ['comment-bubble', (c) => [c.bubblePlacement, c.bubbleBox], [false, null]],
    ['comment-area', (c) => [c.commentPhase, c.pendingComment], [null, null]],
  ];
  const drawnAt = (layer, x, y) => canvas((c, [layer, x, y]) => c._layers[layer].getContext('2d').getImageData(x, y, 1, 1).data[3], [layer, x, y]);
  for (const [tool, waiting, idle] of cases) {
    await canvas((c) => c.resetSession());
    await canvas((c, t) => (c.tool = t), tool);
    await drag(300, 300, 500, 400);
    assert.notDeepEqual(await canvas(waiting), idle, tool);
    await canvas((c) => (c.tool = 'rectangle'));
    await drag(800, 600, 900, 700);
    await page.mouse.move(1000, 200);
    assert.deepEqual(await canvas(waiting), idle, tool);
    // Nothing of the old box (300..500 × 300..400, washed or tinted) on the preview or overlay layers.
    for (const layer of ['preview', 'overlay']) assert.equal(await drawnAt(layer, 400, 350), 0, `${tool}: ${layer}`);
    // The tool's next press starts a new one rather than finishing the old.
    await canvas((c, t) => (c.tool = t), tool);
    await drag(600, 150, 800, 250);
    assert.deepEqual(await canvas((c) => [c.objects.map((o) => o.type), !!c._editor]), [['rectangle'], false], tool);
  }
});

// Typing into a note's editor resizes it as the text grows (a note above its focus area grows
// upward), without an error on the way; the committed box ends on the focus area.
test('a note above its focus area takes several lines and ends on the focus area', async () => {
  await canvas((c) => (c.tool = 'comment-area'));
  await drag(300, 400, 700, 500);
  await page.mouse.click(500, 300); // above: the box on the top side
  await page.waitForFunction(() => document.activeElement?.classList.contains('canvas-text-editor'));
  await page.keyboard.type('one');
  for (const line of ['two', 'three', 'four', 'five']) {
    await page.keyboard.press('Enter');
    await page.keyboard.type(line);
  }
  await page.keyboard.press('Escape');
  const o = await canvas((c) => c.objects[0]);
  assert.deepEqual([o.side, o.lines.length, o.commentY + o.commentHeight], ['top', 5, 400]);
  assert.deepEqual(page.errors.map(String), []);
});
