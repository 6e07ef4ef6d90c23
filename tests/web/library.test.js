// The shared web library in Chromium: element builder, reactive state, query tool, utilities and
// glitch text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startApp } from './harness.js';

let app;
let page;
before(async () => {
  app = await startApp();
  page = await app.page('/client', { bare: true });
});
after(() => app?.stop());

test('the element builder builds, binds and serialises', async () => {
  const r = await page.evaluate(async () => {
    const { elements, isVoidTag, encodeAttributeValue } = await import('/static/shared/elements.js');
    const { ReactiveState } = await import('/static/shared/reactive-state.js');
    const { div, span, button, svg, input } = elements;
    const out = {};
    out.disabledFalse = button.disabled(false)().build(document).hasAttribute('disabled');
    out.disabledEmpty = button.disabled('')().build(document).getAttribute('disabled');
    out.disabledZero = button.disabled(0)().build(document).hasAttribute('disabled');
    out.titleNull = String(div.title(null)('x'));
    out.flatten = div(span('a'), null, [['y', NaN], undefined]).build(document).outerHTML;
    const existing = document.createElement('em');
    const host = div(existing).build(document);
    out.raw = host.firstChild === existing;
    out.tabIndex = div.tabIndex(0)().build(document).outerHTML;
    out.tabindex = div.tabindex(0)().build(document).outerHTML;
    const s = svg.viewBox('0 0 1 1').strokeWidth(2)().build(document);
    out.svg = [s.namespaceURI, s.getAttribute('viewBox'), s.getAttribute('stroke-width')];
    out.text = elements.text().build(document).namespaceURI;
    out.title = elements.title().build(document).namespaceURI;
    out.required = input.required.type('text')().build(document).outerHTML;
    out.voids = ['input', 'BR', 'x:img', 'abbr', 'colgroup', 'textarea'].map(isVoidTag);
    out.encode = encodeAttributeValue('a"&b');
    out.string = String(div.class('a"b')(span('<x>'), input.value('v')()));
    // A builder taken once can be finished many times without sharing state.
    const item = elements.li;
    out.reuse = [String(item.class('a')('1')), String(item('2'))];
    // Events and bindings run with the context as `this`.
    const owner = { _state: new ReactiveState({ label: 'one', n: 0 }), clicks: 0 };
    const el = button
      .onClick(function () {
        this.clicks++;
      })
      .textContent.bindState((st) => st.label, ['label'])
      .context(owner)()
      .build(document);
    el.click();
    owner._state.label = 'two';
    await Promise.resolve();
    out.bound = [el.textContent, owner.clicks, el.__bindings.length];
    try {
      div.bindState(() => 'x')().build(document);
      out.bindError = null;
    } catch (e) {
      out.bindError = e.message;
    }
    out.onMouseDown = (() => {
      const d = div.onMouseDown(() => {})();
      return d.events[0].eventName;
    })();
    return out;
  });
  assert.equal(r.disabledFalse, false);
  assert.equal(r.disabledEmpty, '');
  assert.equal(r.disabledZero, true);
  assert.equal(r.titleNull, '<div title>x</div>');
  assert.equal(r.flatten, '<div><span>a</span>y</div>');
  assert.equal(r.raw, true);
  assert.equal(r.tabIndex, '<div tab-index="0"></div>');
  assert.equal(r.tabindex, '<div tabindex="0"></div>');
  assert.deepEqual(r.svg, ['http://www.w3.org/2000/svg', '0 0 1 1', '2']);
  assert.equal(r.text, 'http://www.w3.org/2000/svg');
  assert.equal(r.title, 'http://www.w3.org/1999/xhtml');
  assert.equal(r.required, '<input required="true" type="text">');
  assert.deepEqual(r.voids, [true, true, true, false, false, false]);
  assert.equal(r.encode, 'a&#34;&#38;b');
  assert.equal(r.string, '<div class="a&#34;b"><span>&lt;x&gt;</span><input value="v"></div>');
  assert.deepEqual(r.reuse, ['<li class="a">1</li>', '<li>2</li>']);
  assert.deepEqual(r.bound, ['two', 1, 1]);
  assert.equal(r.bindError, 'bind() requires a context with _state — call .context(owner) first');
  assert.equal(r.onMouseDown, 'mouseDown');
});

test('reactive state batches, orders and resets', async () => {
  const r = await page.evaluate(async () => {
    const { ReactiveState } = await import('/static/shared/reactive-state.js');
    const calls = [];
    const s = new ReactiveState({ a: 1, b: 2 });
    s.on('*', (keys) => calls.push(['*', [...keys]]));
    s.on('a', (keys) => calls.push(['a', [...keys]]));
    s.on('b', (keys) => calls.push(['b', [...keys]]));
    s.b = 3;
    s.a = 5;
    const readBack = s.a;
    await Promise.resolve();
    const batched = calls.splice(0);
    s.a = 5;
    s.c = undefined;
    await Promise.resolve();
    const unchanged = calls.splice(0);
    s.a = 6;
    s.a = 5;
    await Promise.resolve();
    const backAndForth = calls.splice(0);

    const r2 = new ReactiveState({ a: 1, b: 2 });
    const resetCalls = [];
    r2.on('*', (keys) => resetCalls.push([...keys]));
    r2.reset({ a: 1 });
    const syncAfterReset = resetCalls.slice();
    const keys = Object.keys(r2);
    const bIn = 'b' in r2;

    const r3 = new ReactiveState({});
    r3.on = 42;
    const onIsMethod = typeof r3.on === 'function';
    let n = 0;
    r3.once('x', () => n++);
    r3.x = 1;
    await Promise.resolve();
    r3.x = 2;
    await Promise.resolve();

    const nan = new ReactiveState({ v: NaN, z: 0 });
    const nanCalls = [];
    nan.on('*', (k) => nanCalls.push([...k]));
    nan.v = NaN;
    nan.z = -0;
    await Promise.resolve();
    return { readBack, batched, unchanged, backAndForth, syncAfterReset, keys, bIn, onIsMethod, n, nanCalls,
      json: JSON.stringify(new ReactiveState({ p: 1, q: [2] })), spread: { ...new ReactiveState({ k: 1 }) } };
  });
  assert.equal(r.readBack, 5);
  // Each key's listeners first (in order of first change), then the wildcard, most recent first.
  assert.deepEqual(r.batched, [['b', ['b', 'a']], ['a', ['b', 'a']], ['*', ['b', 'a']]]);
  assert.deepEqual(r.unchanged, []);
  assert.deepEqual(r.backAndForth, [['a', ['a']], ['*', ['a']]]);
  assert.deepEqual(r.syncAfterReset, [['b']]);
  assert.deepEqual(r.keys, ['a', 'b']);
  assert.equal(r.bIn, true);
  assert.equal(r.onIsMethod, true);
  assert.equal(r.n, 1);
  assert.deepEqual(r.nanCalls, [['z']]);
  assert.equal(r.json, '{"p":1,"q":[2]}');
  assert.deepEqual(r.spread, { k: 1 });
});

test('bindings hold their elements weakly and filters choose the changes', async () => {
  const r = await page.evaluate(async () => {
    const { elements } = await import('/static/shared/elements.js');
    const { ReactiveState } = await import('/static/shared/reactive-state.js');
    const owner = { _state: new ReactiveState({ a: 1, b: 1, title: 't' }) };
    let arr = 0, re = 0, fn = 0, all = 0;
    const el = elements.div
      .bindState(() => { arr++; return null; }, ['a'])
      .bindState(() => { re++; return null; }, /^b$/)
      .bindState(() => { fn++; return null; }, (keys) => keys.has('title'))
      .bindState(() => { all++; return { title: owner._state.title, hidden: false }; })
      .context(owner)()
      .build(document);
    owner._state.b = 2;
    await Promise.resolve();
    owner._state.title = 'u';
    await Promise.resolve();
    for (const off of el.__bindings) off();
    owner._state.a = 9;
    await Promise.resolve();
    return { counts: [arr, re, fn, all], title: el.getAttribute('title') };
  });
  // Each binding runs once at build, then on the changes its filter accepts.
  assert.deepEqual(r.counts, [1, 2, 2, 3]);
  assert.equal(r.title, 'u');
});

test('query tool selects and changes nodes', async () => {
  const r = await page.evaluate(async () => {
    const { $ } = await import('/static/shared/query.js');
    const root = document.createElement('div');
    root.innerHTML = '<section class="s"><p class="x">1</p><section class="s"><p class="x">2</p></section></section>';
    document.body.appendChild(root);
    const none = $('.does-not-exist');
    none.attr('title', 'x').addClass('y');
    const found = $('section.s', root).find('.x');
    const classed = $('p', root).addClass('a b', ['c']);
    const classes = root.querySelector('p').className;
    const mapped = $('p', root).map((p) => p.textContent);
    const filtered = $('p', root).filter((p) => p.textContent === '2');
    const texts = [...$('p', root)].map((p) => p.textContent);
    const parents = $('p', root).parent().length;
    const fromText = $(document.createTextNode('t')).length;
    const fromArray = $([root, 'x', document.createComment('c')]).length;
    root.remove();
    return {
      noneLength: none.length, noneAttr: none.attr('title'), found: found.length, classes,
      mappedIsArray: Array.isArray(mapped), filteredLength: filtered.length, filteredIsEngine: typeof filtered.attr === 'function',
      texts, parents, fromText, fromArray, index0: $('body')[0] === document.body,
    };
  });
  assert.equal(r.noneLength, 0);
  assert.equal(r.noneAttr, undefined);
  assert.equal(r.found, 2);
  assert.equal(r.classes, 'x a b c');
  assert.equal(r.mappedIsArray, true);
  assert.equal(r.filteredLength, 1);
  assert.equal(r.filteredIsEngine, true);
  assert.deepEqual(r.texts, ['1', '2']);
  assert.equal(r.parents, 2);
  assert.equal(r.fromText, 1);
  assert.equal(r.fromArray, 2);
  assert.equal(r.index0, true);
});

test('utilities format sizes, rates, durations and dates', async () => {
  const r = await page.evaluate(async () => {
    const u = await import('/static/shared/utils.js');
    return {
      bytes: [0, 1, 1536, 1024 ** 2, 1024 ** 5, 1024 ** 6, 0.5].map(u.formatBytes),
      rates: [null, 3.14159, 12345.6].map(u.formatRate),
      bytesRate: [0, null, 2048, 1024 ** 4].map(u.formatBytesRate),
      percent: [undefined, 12.345].map(u.formatPercent),
      uptime: [null, 5, 65, 3725, 90061].map(u.formatUptime),
      date: [0, '', new Date(2026, 0, 2, 3, 4, 5).getTime()].map(u.formatDate),
      escapeHtml: u.escapeHtml('<a href="x">&</a>'),
      escapeAttr: u.escapeAttr(`&"'<>`),
    };
  });
  assert.deepEqual(r.bytes, ['0 B', '1 B', '1.5 KB', '1 MB', '1024 TB', '1048576 TB', '0.5 B']);
  assert.deepEqual(r.rates, ['\u2014', '3.14', '12,346']);
  assert.deepEqual(r.bytesRate, ['0 B/s', '0 B/s', '2 KB/s', '1024 GB/s']);
  assert.deepEqual(r.percent, ['\u2014', '12.3%']);
  assert.deepEqual(r.uptime, ['\u2014', '5s', '1m 5s', '1h 2m 5s', '1d 1h 1m']);
  assert.deepEqual(r.date, ['\u2014', '\u2014', '2026/01/02 03:04:05']);
  assert.equal(r.escapeHtml, '&lt;a href="x"&gt;&amp;&lt;/a&gt;');
  assert.equal(r.escapeAttr, '&amp;&quot;&#39;&lt;&gt;');
});

test('glitch text settles, cancels and finishes', async () => {
  const r = await page.evaluate(async () => {
    const { glitchTextTransform } = await import('/static/shared/glitch-text.js');
    const el = document.createElement('span');
    document.body.appendChild(el);
    el.textContent = 'same';
    let syncDone = false;
    glitchTextTransform(el, 'same', { onComplete: () => (syncDone = true) });
    const sameSync = syncDone;

    el.textContent = 'longer text';
    let firstDone = false;
    const first = glitchTextTransform(el, 'other', { onComplete: () => (firstDone = true) });
    const second = glitchTextTransform(el, 'short');
    await first.promise; // cancelled by the second
    second.finish();
    await second.promise;
    const finished = { text: el.textContent, nodes: el.childNodes.length, firstDone };

    el.textContent = 'abc';
    let cancelledDone = false;
    const c = glitchTextTransform(el, 'xyz', { onComplete: () => (cancelledDone = true) });
    c.cancel();
    const cancelled = { spans: el.querySelectorAll('.ymra-glitch-char').length, cancelledDone };

    el.textContent = 'a long source';
    await glitchTextTransform(el, 'ab', { staggerMaxMs: 20, minDurationMs: 20, maxDurationMs: 40, flickerIntervalMs: 5 }).promise;
    const shrunk = el.textContent;
    const noElement = await new Promise((res) => glitchTextTransform(null, 'x', { onComplete: () => res(true) }));
    el.remove();
    return { sameSync, finished, cancelled, shrunk, noElement, style: !!document.getElementById('ymra-glitch-text-styles') };
  });
  assert.equal(r.sameSync, true);
  assert.deepEqual(r.finished, { text: 'short', nodes: 1, firstDone: false });
  assert.deepEqual(r.cancelled, { spans: 3, cancelledDone: false });
  assert.equal(r.shrunk, 'ab');
  assert.equal(r.noElement, true);
  assert.equal(r.style, true);
});
