// ymra-select in Chromium: keyboard, filtering, events, creatable entry, asynchronous search and
// placement.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startApp } from './harness.js';

let app;
let page;
before(async () => {
  app = await startApp();
  page = await app.page('/client', { bare: true });
  await page.evaluate(() => import('/static/shared/components/ymra-select.js'));
});
after(() => app?.stop());
beforeEach(async () => {
  await page.evaluate(() => {
    document.querySelectorAll('ymra-select, .ymra-select__dropdown, #sel-host').forEach((e) => e.remove());
    window.__events = [];
  });
});

// Adds a select with the given markup inside a host and records its events.
async function mount(markup, style = '') {
  await page.evaluate(
    ([markup, style]) => {
      const host = document.createElement('div');
      host.id = 'sel-host';
      host.style.cssText = 'position:absolute;left:20px;width:300px;' + (style || 'top:20px;');
      host.innerHTML = markup;
      document.body.appendChild(host);
      const el = host.querySelector('ymra-select');
      for (const t of ['selected', 'deselected', 'clear', 'open', 'close', 'change', 'input']) {
        el.addEventListener(t, (e) => window.__events.push(e.detail ? `${t}:${e.detail.value}` : t));
      }
    },
    [markup, style],
  );
}

const events = () => page.evaluate(() => window.__events.splice(0));
const highlighted = () => page.evaluate(() => document.querySelector('.ymra-select__option--highlighted')?.dataset.value ?? null);
const emptyText = () => page.evaluate(() => document.querySelector('.ymra-select__empty')?.textContent ?? null);

test('arrows wrap, ArrowUp from nothing takes the last, Enter selects in event order', async () => {
  await mount('<ymra-select><option value="a">Alpha</option><option value="b">Beta</option><option value="c">Gamma</option></ymra-select>');
  await page.focus('.ymra-select__trigger');
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await events(), ['open']);
  for (let i = 0; i < 4; i++) await page.keyboard.press('ArrowDown');
  assert.equal(await highlighted(), 'a');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Enter');
  await page.keyboard.press('ArrowUp');
  assert.equal(await highlighted(), 'c');
  await events();
  await page.keyboard.press('Enter');
  assert.deepEqual(await events(), ['selected:c', 'close', 'change', 'input']);
  const state = await page.evaluate(() => {
    const el = document.querySelector('ymra-select');
    return [el.value, el.querySelector('.ymra-select__hidden').value, el.querySelector('.ymra-select__pill--single').textContent];
  });
  assert.deepEqual(state, ['c', 'c', 'Gamma']);
});

test('disabled options: arrows still move, Enter selects nothing; a disabled select never opens', async () => {
  await mount('<ymra-select><option value="a" disabled>A</option><option value="b" disabled>B</option></ymra-select>');
  await page.focus('.ymra-select__trigger');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  assert.equal(await highlighted(), 'a');
  await page.keyboard.press('ArrowDown');
  assert.equal(await highlighted(), 'b');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => document.querySelector('ymra-select').value), '');
  await page.keyboard.press('Escape');
  await page.evaluate(() => document.querySelector('ymra-select').setAttribute('disabled', ''));
  await page.evaluate(() => document.querySelector('.ymra-select__trigger').click());
  await page.focus('.ymra-select__trigger');
  await page.keyboard.press('Enter');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => !!document.querySelector('.ymra-select__dropdown')), false);
});

test('empty texts, groups and separators while filtering', async () => {
  await mount('<ymra-select creatable></ymra-select>');
  await page.evaluate(() => document.querySelector('.ymra-select__trigger').click());
  assert.equal(await emptyText(), 'No options available');
  await page.evaluate(() =>
    document.querySelector('ymra-select').setOptions([
      { type: 'group', label: 'Fruit', items: [{ value: 'apple', label: 'Apple' }, { value: 'pear', label: 'Pear' }] },
      { type: 'separator' },
      { type: 'group', label: 'Veg', items: [{ value: 'leek', label: 'Leek' }] },
    ]),
  );
  const counts = () => page.evaluate(() => [
    document.querySelectorAll('.ymra-select__group-header').length,
    document.querySelectorAll('.ymra-select__separator').length,
    document.querySelectorAll('.ymra-select__option').length,
  ]);
  assert.deepEqual(await counts(), [2, 1, 3]);
  await page.locator('.ymra-select__filter').pressSequentially('PE');
  assert.deepEqual(await counts(), [1, 0, 1]);
  await page.locator('.ymra-select__filter').fill('');
  assert.deepEqual(await counts(), [2, 1, 3]);
  await page.locator('.ymra-select__filter').pressSequentially('Zz');
  assert.equal(await emptyText(), "No matches for 'Zz'");
});

test('the value attribute of a multiple select, unknown values, and removal by pressing', async () => {
  await mount('<ymra-select multiple value=" a, b ,, c "><option value="c">C</option><option value="a">A</option><option value="b">B</option></ymra-select>');
  const values = () => page.evaluate(() => document.querySelector('ymra-select').values);
  assert.deepEqual(await values(), ['a', 'b', 'c']);
  await page.evaluate(() => (document.querySelector('ymra-select').value = 'nope'));
  assert.deepEqual(await values(), ['a', 'b', 'c']);
  assert.equal(await page.evaluate(() => document.querySelector('.ymra-select__hidden').value), 'a,b,c');
  await page.evaluate(() => document.querySelector('.ymra-select__trigger').click());
  await events();
  await page.locator('.ymra-select__option[data-value="b"]').click();
  assert.deepEqual(await events(), ['deselected:b', 'change', 'input']);
  assert.deepEqual(await values(), ['a', 'c']);
  await page.locator('.ymra-select__option[data-value="b"]').click();
  assert.deepEqual(await events(), ['selected:b', 'change', 'input']);
  assert.deepEqual(await values(), ['a', 'c', 'b']);
  assert.equal(await page.evaluate(() => !!document.querySelector('.ymra-select__dropdown')), true);
});

test('creatable multiple: a comma adds, a repeat only clears the field, Backspace removes the last', async () => {
  await mount('<ymra-select multiple creatable></ymra-select>');
  await page.locator('.ymra-select__filter').click();
  await events();
  await page.keyboard.type('x,');
  assert.deepEqual(await page.evaluate(() => document.querySelector('ymra-select').values), ['x']);
  assert.deepEqual((await events()).filter((e) => e !== 'open'), ['selected:x', 'change', 'input']);
  await page.keyboard.type('x');
  await page.keyboard.press('Enter');
  assert.deepEqual(await page.evaluate(() => [document.querySelector('ymra-select').values, document.querySelector('.ymra-select__filter').value]), [['x'], '']);
  assert.deepEqual((await events()).filter((e) => e === 'change'), []);
  await page.keyboard.press('Backspace');
  assert.deepEqual(await events(), ['deselected:x', 'clear', 'change', 'input']);
});

test('typing into a closed list opens it filtered; a single creatable takes typed text', async () => {
  await mount('<ymra-select creatable><option value="one">One</option><option value="two">Two</option></ymra-select>');
  await page.locator('.ymra-select__filter').pressSequentially('tw');
  const shown = await page.evaluate(() => [...document.querySelectorAll('.ymra-select__option')].map((o) => o.dataset.value));
  assert.deepEqual(shown, ['two']);
  await page.keyboard.press('Escape');
  await page.locator('.ymra-select__filter').pressSequentially('new');
  await events();
  await page.keyboard.press('Enter');
  assert.deepEqual(await events(), ['selected:new', 'change', 'input', 'close']);
  assert.equal(await page.evaluate(() => document.querySelector('ymra-select').value), 'new');
});

test('asynchronous search: a slow earlier search never replaces a later one', async () => {
  await mount('<ymra-select multiple></ymra-select>');
  // The test answers each search itself, the earlier one last.
  await page.evaluate(() => {
    window.__searches = {};
    document.querySelector('ymra-select').filterCallback = (term) =>
      new Promise((res) => (window.__searches[term] = () => res([{ value: term, label: 'result ' + term }])));
  });
  const options = () => page.evaluate(() => [...document.querySelectorAll('.ymra-select__option')].map((o) => o.textContent));
  await page.locator('.ymra-select__filter').pressSequentially('a');
  assert.equal(await emptyText(), 'Searching...');
  await page.waitForFunction(() => window.__searches.a); // the search for "a" is running
  await page.locator('.ymra-select__filter').pressSequentially('b');
  await page.waitForFunction(() => window.__searches.ab);
  await page.evaluate(() => window.__searches.ab());
  await page.waitForFunction(() => document.querySelectorAll('.ymra-select__option').length > 0);
  await page.evaluate(() => window.__searches.a());
  // Let the stale answer land before looking.
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  const labels = await options();
  assert.deepEqual(labels, ['result ab']);
});

test('moving the select keeps its options; near the bottom it opens upwards', async () => {
  await mount('<ymra-select><option value="a">A</option><option value="b">B</option></ymra-select>', 'bottom:10px;');
  await page.evaluate(() => {
    const el = document.querySelector('ymra-select');
    const other = document.getElementById('sel-host');
    const wrap = document.createElement('div');
    other.appendChild(wrap);
    wrap.appendChild(el);
  });
  const r = await page.evaluate(() => {
    const el = document.querySelector('ymra-select');
    el.querySelector('.ymra-select__trigger').click();
    const list = document.querySelector('.ymra-select__dropdown');
    const t = el.querySelector('.ymra-select__trigger').getBoundingClientRect();
    const l = list.getBoundingClientRect();
    return { triggers: el.querySelectorAll('.ymra-select__trigger').length, options: list.querySelectorAll('.ymra-select__option').length, above: l.bottom <= t.top + 1 };
  });
  assert.deepEqual(r, { triggers: 1, options: 2, above: true });
});
