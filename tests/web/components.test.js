// The smaller shared components in Chromium: toast, info box, tab view, disclosure, cycling text,
// input and checkbox.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startApp } from './harness.js';

let app;
let page;
before(async () => {
  app = await startApp();
  page = await app.page('/client', { bare: true });
  await page.evaluate(() => Promise.all([
    import('/static/shared/components/ymra-info-box.js'),
    import('/static/shared/components/ymra-tab-view.js'),
    import('/static/shared/components/ymra-disclosure.js'),
    import('/static/shared/components/ymra-cycling-text.js'),
    import('/static/shared/components/ymra-input.js'),
    import('/static/shared/components/ymra-checkbox.js'),
  ]));
});
after(() => app?.stop());

test('toasts stay, dismiss once and recreate their container', async () => {
  const r = await page.evaluate(async () => {
    const { showToast } = await import('/static/shared/components/ymra-toast.js');
    // Waits on the toast's own timers and frame, not on a race with them: a stalled page runs
    // them late.
    const until = async (done) => {
      for (const end = performance.now() + 5000; !done() && performance.now() < end;) {
        await new Promise((res) => setTimeout(res, 10));
      }
      return done();
    };
    const dismiss = showToast('kept', 'success', 0);
    const toast = document.querySelector('.toast-success');
    const visible = await until(() => toast.classList.contains('toast-visible'));
    const text = toast.querySelector('.toast-message').textContent;
    dismiss();
    dismiss();
    const exiting = toast.classList.contains('toast-exit');
    const gone = await until(() => !toast.isConnected);
    document.querySelector('.toast-container').remove();
    showToast('<b>again</b>', 'error', 100);
    const container = document.querySelector('.toast-container');
    const markupAsText = container.querySelector('.toast-message').textContent;
    const empty = await until(() => container.children.length === 0);
    return { visible, text, exiting, gone, recreated: !!container, markupAsText, empty };
  });
  assert.deepEqual(r, { visible: true, text: 'kept', exiting: true, gone: true, recreated: true, markupAsText: '<b>again</b>', empty: true });
});

test('the info box keeps the variant it was connected with', async () => {
  const r = await page.evaluate(() => {
    const box = document.createElement('ymra-info-box');
    box.innerHTML = 'See <code>x</code>';
    document.body.appendChild(box);
    box.setAttribute('warning', '');
    const icon = box.querySelector('.ymra-info-box__icon');
    const result = {
      stroke: icon.getAttribute('stroke'),
      size: icon.getAttribute('width'),
      content: box.querySelector('.ymra-info-box__content').innerHTML,
      border: getComputedStyle(box.querySelector('.ymra-info-box__container')).borderTopColor,
    };
    box.remove();
    return result;
  });
  assert.deepEqual(r, { stroke: '#58a6ff', size: '20', content: 'See <code>x</code>', border: 'rgba(56, 139, 253, 0.25)' });
});

test('tab view switches, closes by event only and falls back on removal', async () => {
  const r = await page.evaluate(async () => {
    const host = document.createElement('div');
    host.innerHTML = '<ymra-tab-view closable new-tab></ymra-tab-view>';
    document.body.appendChild(host);
    const view = host.firstChild;
    const events = [];
    view.addEventListener('tab-change', (e) => events.push(['change', e.detail.tab]));
    view.addEventListener('tab-close', (e) => events.push(['close', e.detail.tab]));
    const noneActive = view.activeTab;
    view.addTab('a', 'A');
    view.addTab('b', 'B');
    view.addTab('c', 'C');
    view.switchTo('b');
    view.switchTo('b');
    view.querySelector('.tab[data-tab="a"] .tab-close').click();
    const afterClose = view.querySelectorAll('.tab').length;
    view.removeTab('b');
    const shown = [...view.querySelectorAll('.tab-view-content')].filter((c) => !c.classList.contains('hidden')).map((c) => c.dataset.tab);
    view.updateLabel('c', 'See');
    const label = view.querySelector('.tab[data-tab="c"] .tab-label').textContent;
    host.remove();
    return { noneActive, events, afterClose, active: view.activeTab, shown, label };
  });
  assert.equal(r.noneActive, null);
  assert.deepEqual(r.events, [['change', 'b'], ['close', 'a'], ['change', 'c']]);
  assert.equal(r.afterClose, 3);
  assert.equal(r.active, 'c');
  assert.deepEqual(r.shown, ['c']);
  assert.equal(r.label, 'See');
});

test('static tabs: the first is active and the others hidden', async () => {
  const r = await page.evaluate(() => {
    const host = document.createElement('div');
    host.innerHTML = '<ymra-tab-view><ymra-tab name="one">1</ymra-tab><ymra-tab name="two" label="Two">2</ymra-tab></ymra-tab-view>';
    document.body.appendChild(host);
    const view = host.firstChild;
    const labels = [...view.querySelectorAll('.tab-label')].map((l) => l.textContent);
    const hidden = [...view.querySelectorAll('ymra-tab')].map((t) => t.classList.contains('hidden'));
    view.querySelector('.tab[data-tab="two"]').click();
    const after = [...view.querySelectorAll('ymra-tab')].map((t) => t.classList.contains('hidden'));
    host.remove();
    return { active: view.activeTab, labels, hidden, after };
  });
  assert.deepEqual(r, { active: 'two', labels: ['one', 'Two'], hidden: [false, true], after: [true, false] });
});

test('disclosure opens, toggles and reports its state', async () => {
  const r = await page.evaluate(() => {
    const host = document.createElement('div');
    host.innerHTML = '<ymra-disclosure summary="More" open><p>inside</p></ymra-disclosure>';
    document.body.appendChild(host);
    const d = host.firstChild;
    const header = d.querySelector('.ymra-disclosure__header');
    const first = [header.getAttribute('aria-expanded'), header.classList.contains('ymra-disclosure__header--open'), d.querySelector('.ymra-disclosure__content').hidden];
    const seen = [];
    d.addEventListener('toggle', (e) => seen.push(e.detail.open));
    header.click();
    const second = [header.getAttribute('aria-expanded'), d.open, d.querySelector('.ymra-disclosure__content').hidden];
    d.summary = 'Less';
    const summary = d.querySelector('.ymra-disclosure__summary').textContent;
    host.remove();
    return { first, seen, second, summary, content: d.querySelector('p').textContent };
  });
  assert.deepEqual(r, { first: ['true', true, false], seen: [false], second: ['false', false, true], summary: 'Less', content: 'inside' });
});

test('cycling text: one variant ignores clicks, delay 0 never resets, a click cancels a reset', async () => {
  const r = await page.evaluate(async () => {
    const one = document.createElement('ymra-cycling-text');
    one.setAttribute('variants', '["only"]');
    one.textContent = 'start';
    document.body.appendChild(one);
    one.click();
    const oneText = one.textContent;

    const never = document.createElement('ymra-cycling-text');
    never.setAttribute('variants', '["a","b"]');
    never.setAttribute('auto-reset-delay', '0');
    document.body.appendChild(never);
    const cycles = [];
    never.addEventListener('cycle', (e) => cycles.push(e.detail));
    never.click();
    await new Promise((res) => setTimeout(res, 100));
    const neverText = never.textContent;
    never.setAttribute('variants', '{bad');
    const kept = never.variants;

    const quick = document.createElement('ymra-cycling-text');
    quick.setAttribute('variants', '["home","away","elsewhere"]');
    quick.setAttribute('auto-reset-delay', '30');
    document.body.appendChild(quick);
    const events = [];
    for (const t of ['reset-start', 'reset-complete']) quick.addEventListener(t, () => events.push(t));
    quick.click();
    await new Promise((res) => setTimeout(res, 60));
    const during = events.slice();
    quick.click();
    const afterClick = quick.textContent;
    const inner = quick.querySelector('.ymra-cycling-text__inner').childNodes.length;
    [one, never, quick].forEach((e) => e.remove());
    return { oneText, cycles, neverText, kept, during, afterClick, inner };
  });
  assert.equal(r.oneText, 'start');
  assert.deepEqual(r.cycles, [{ from: 'a', to: 'b' }]);
  assert.equal(r.neverText, 'b');
  assert.deepEqual(r.kept, ['a', 'b']);
  assert.deepEqual(r.during, ['reset-start']);
  assert.ok(['away', 'elsewhere', 'home'].includes(r.afterClick));
  assert.equal(r.inner, 1);
});

test('input passes attributes through and clears with Escape', async () => {
  await page.evaluate(() => {
    const el = document.createElement('ymra-input');
    el.id = 'inp';
    el.setAttribute('maxlength', '5');
    el.setAttribute('clearable', '');
    el.setAttribute('placeholder', 'Type');
    document.body.appendChild(el);
    window.__inputEvents = [];
    for (const t of ['input', 'change', 'clear']) el.addEventListener(t, (e) => e.target === el && window.__inputEvents.push(t));
  });
  await page.locator('#inp input').pressSequentially('abcdefgh');
  const typed = await page.evaluate(() => [document.getElementById('inp').value, document.getElementById('inp').hasAttribute('data-has-value')]);
  await page.evaluate(() => (window.__inputEvents.length = 0));
  await page.keyboard.press('Escape');
  const r = await page.evaluate(() => {
    const el = document.getElementById('inp');
    const out = { value: el.value, marker: el.hasAttribute('data-has-value'), events: window.__inputEvents, focused: document.activeElement === el.querySelector('input'), placeholder: el.querySelector('input').placeholder };
    el.remove();
    return out;
  });
  assert.deepEqual(typed, ['abcde', true]);
  assert.deepEqual(r, { value: '', marker: false, events: ['input', 'change', 'clear'], focused: true, placeholder: 'Type' });
});

test('checkbox: a caption click fires one change and the attribute follows', async () => {
  const r = await page.evaluate(() => {
    const host = document.createElement('div');
    host.innerHTML = '<ymra-checkbox name="n">Caption <b>bold</b></ymra-checkbox>';
    document.body.appendChild(host);
    const box = host.firstChild;
    let changes = 0;
    host.addEventListener('change', () => changes++);
    box.querySelector('.ymra-checkbox__caption b').click();
    const first = [changes, box.hasAttribute('checked'), box.checked];
    box.querySelector('input').click();
    const second = [changes, box.hasAttribute('checked'), box.checked];
    box.setAttribute('disabled', '');
    box.querySelector('.ymra-checkbox__caption').click();
    const disabled = [changes, box.checked, box.querySelector('input').disabled];
    const out = { first, second, disabled, name: box.name, value: box.value, caption: box.querySelector('.ymra-checkbox__caption').innerHTML };
    host.remove();
    return out;
  });
  assert.deepEqual(r, {
    first: [1, true, true],
    second: [2, false, false],
    disabled: [2, false, true],
    name: 'n',
    value: 'on',
    caption: 'Caption <b>bold</b>',
  });
});
