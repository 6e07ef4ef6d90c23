// Modal, prompt, confirmation, split button and confirm button in Chromium.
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
  page = await app.page('/client', { bare: true });
  await page.evaluate(() => Promise.all([
    import('/static/shared/components/ymra-modal.js'),
    import('/static/shared/components/ymra-prompt.js'),
    import('/static/shared/components/ymra-split-button.js'),
    import('/static/shared/components/ymra-confirm-button.js'),
  ]));
});

const frame = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

test('modal: deep footer content, focus trap, and the same dialog on reopening', async () => {
  await page.evaluate(() => {
    const m = document.createElement('ymra-modal');
    m.id = 'm';
    m.setAttribute('title', 'Edit');
    m.innerHTML = '<div class="wrap"><input id="f1"><div><div class="modal-footer-actions"><button id="b1">Save</button></div></div></div>';
    const close = [];
    window.__closes = close;
    m.addEventListener('close', () => close.push(1));
    document.body.appendChild(m);
  });
  await frame();
  const layout = await page.evaluate(() => ({
    footer: !!document.querySelector('.ymra-modal__footer #b1'),
    inBody: !!document.querySelector('.ymra-modal__body #b1'),
    title: document.querySelector('.ymra-modal__title').textContent,
    focused: document.activeElement.className,
  }));
  // The header's close button is the dialog's first focusable element.
  assert.deepEqual(layout, { footer: true, inBody: false, title: 'Edit', focused: 'ymra-modal__close-btn' });
  // First focusable: the close button in the header; last: Save in the footer.
  await page.focus('#b1');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'ymra-modal__close-btn');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'b1');
  await page.keyboard.press('Escape');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('m').hidden, window.__closes.length]), [true, 1]);
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => window.__closes.length), 1);
  await page.evaluate(() => document.getElementById('m').open());
  await frame();
  assert.deepEqual(await page.evaluate(() => [document.getElementById('m').hidden, document.querySelectorAll('#f1').length, document.activeElement.className]), [false, 1, 'ymra-modal__close-btn']);
});

test('modal with disable-overlay-close ignores Escape and the backdrop, not its close button', async () => {
  await page.evaluate(() => {
    const m = document.createElement('ymra-modal');
    m.id = 'm';
    m.setAttribute('disable-overlay-close', '');
    m.innerHTML = '<p>content</p>';
    document.body.appendChild(m);
  });
  await frame();
  await page.keyboard.press('Escape');
  await page.mouse.click(5, 5);
  assert.equal(await page.evaluate(() => document.getElementById('m').hidden), false);
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.ymra-modal__footer')).display), 'none');
  await page.click('.ymra-modal__close-btn');
  assert.equal(await page.evaluate(() => document.getElementById('m').hidden), true);
});

// Selecting a field's text with a drag that ends outside the dialog ends in a click on the backdrop,
// the nearest element holding both ends; that must not throw away what the user typed.
test('modal: only a press and release on the backdrop closes it', async () => {
  await page.evaluate(() => {
    const m = document.createElement('ymra-modal');
    m.id = 'm';
    m.innerHTML = '<input id="f1" value="typed text">';
    document.body.appendChild(m);
  });
  await frame();
  const box = await page.locator('#f1').boundingBox();
  await page.mouse.move(box.x + box.width - 4, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(5, box.y + box.height / 2, { steps: 4 });
  await page.mouse.up();
  assert.equal(await page.evaluate(() => document.getElementById('m').hidden), false);
  await page.mouse.click(5, 5);
  assert.equal(await page.evaluate(() => document.getElementById('m').hidden), true);
});

test('prompt resolves with the text on Enter and null on Cancel; markup in the message is text', async () => {
  const typed = page.evaluate(() => customElements.get('ymra-prompt').show({ title: 'Name', message: '<b>Who?</b>', defaultValue: 'x' }));
  await page.waitForSelector('.ymra-prompt__input');
  assert.equal(await page.evaluate(() => document.querySelector('.ymra-prompt__message').textContent), '<b>Who?</b>');
  await frame();
  await page.keyboard.type('Ada');
  await page.keyboard.press('Enter');
  assert.equal(await typed, 'Ada');
  assert.equal(await page.evaluate(() => document.querySelectorAll('ymra-prompt').length), 0);

  for (const how of ['cancel', 'escape', 'close']) {
    const answer = page.evaluate(() => customElements.get('ymra-prompt').show({ okLabel: 'Go' }));
    await page.waitForSelector('.ymra-prompt__input');
    await frame();
    if (how === 'cancel') await page.click('.ymra-prompt__cancel-btn');
    else if (how === 'escape') await page.keyboard.press('Escape');
    else await page.click('.ymra-modal__close-btn');
    assert.equal(await answer, null, how);
    assert.equal(await page.evaluate(() => document.querySelectorAll('ymra-prompt').length), 0, how);
  }
});

test('showConfirm resolves true only after a one-second hold', async () => {
  await page.clock.install();
  // Paused: only runFor moves time, so slow round trips on a busy machine cannot stretch a hold.
  await page.clock.pauseAt(Date.now() + 1000);
  await page.evaluate(() => {
    window.__answer = 'pending';
    import('/static/shared/confirm.js').then(({ showConfirm }) =>
      showConfirm('Delete', 'Really?', { danger: true, confirmText: 'Delete' }).then((v) => (window.__answer = v)),
    );
  });
  await page.waitForSelector('ymra-confirm-button button');
  const box = await page.locator('ymra-confirm-button button').boundingBox();
  await page.mouse.move(box.x + 5, box.y + 5);
  await page.mouse.down();
  await page.clock.runFor(900);
  await page.mouse.up();
  await page.clock.runFor(2000);
  assert.equal(await page.evaluate(() => window.__answer), 'pending');
  await page.mouse.down();
  await page.clock.runFor(1000);
  await page.mouse.up();
  assert.equal(await page.evaluate(() => window.__answer), true);
  assert.equal(await page.evaluate(() => document.querySelectorAll('ymra-modal').length), 0);
});

test('confirm button: release early, full hold, duration 0, confirmed text, disabled and right button', async () => {
  await page.clock.install();
  // Paused: only runFor moves time, so slow round trips on a busy machine cannot stretch a hold.
  await page.clock.pauseAt(Date.now() + 1000);
  await page.evaluate(() => {
    document.body.insertAdjacentHTML('beforeend',
      '<ymra-confirm-button id="hold" label="Hold" duration="1000"></ymra-confirm-button>' +
      '<ymra-confirm-button id="zero" label="Now" duration="0"></ymra-confirm-button>' +
      '<ymra-confirm-button id="text" label="Go" duration="0" confirmed-text="Done"></ymra-confirm-button>');
    window.__fired = { hold: 0, zero: 0, text: 0 };
    for (const id of Object.keys(window.__fired)) document.getElementById(id).addEventListener('confirm', () => window.__fired[id]++);
  });
  const press = async (id, ms, button = 'left') => {
    const b = await page.locator(`#${id} button`).boundingBox();
    await page.mouse.move(b.x + 4, b.y + 4);
    await page.mouse.down({ button });
    await page.clock.runFor(ms);
    await page.mouse.up({ button });
  };
  const fired = () => page.evaluate(() => ({ ...window.__fired }));
  await press('hold', 500);
  assert.equal((await fired()).hold, 0);
  assert.equal(await page.evaluate(() => document.querySelector('#hold button').classList.contains('pressing')), false);
  await press('hold', 1000);
  assert.equal((await fired()).hold, 1);
  await press('hold', 1000, 'right');
  assert.equal((await fired()).hold, 1);

  await press('zero', 0);
  assert.equal((await fired()).zero, 1);
  assert.equal(await page.evaluate(() => document.querySelector('#zero button').style.getPropertyValue('--progress')), '0%');

  await press('text', 0);
  assert.equal(await page.evaluate(() => document.querySelector('#text .ymra-confirm-btn-label').textContent), 'Done');
  await page.clock.runFor(100);
  await press('text', 0);
  await page.clock.runFor(4000);
  await press('text', 0);
  assert.equal((await fired()).text, 1);
  await page.clock.runFor(1500);
  assert.equal(await page.evaluate(() => document.querySelector('#text .ymra-confirm-btn-label').textContent), 'Go');
  await press('text', 0);
  assert.equal((await fired()).text, 2);

  await page.evaluate(() => document.getElementById('zero').setAttribute('disabled', ''));
  await press('zero', 0);
  assert.equal((await fired()).zero, 1);
});

test('split button: radio rules, keyboard, footer and independent groups', async () => {
  await page.evaluate(() => {
    document.body.insertAdjacentHTML('beforeend', '<div style="margin-left:400px"><ymra-split-button id="s1" label="Send"></ymra-split-button><ymra-split-button id="s2"></ymra-split-button></div>');
    const s1 = document.getElementById('s1');
    const s2 = document.getElementById('s2');
    window.__ev = [];
    for (const t of ['item-change', 'footer-click', 'primary-click']) s1.addEventListener(t, (e) => window.__ev.push([t, e.detail]));
    s1.setItems([
      { id: 'x', label: 'X', type: 'radio', checked: true },
      { id: 'y', label: 'Y', type: 'radio', checked: true },
      { type: 'separator' },
      { id: 'c', label: 'Copy', type: 'checkbox', checked: false },
    ]);
    s1.setFooterAction({ label: 'Send selected', id: 'go' });
    s2.setItems([{ id: 'p', label: 'P', type: 'radio' }, { id: 'q', label: 'Q', type: 'radio' }]);
  });
  await frame();
  const labels = () => page.evaluate(() => [...document.querySelectorAll('.ymra-split-button-label')].map((l) => l.textContent));
  assert.deepEqual(await labels(), ['X', 'P']);
  await page.focus('#s1 .ymra-split-button-arrow');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.index), '0');
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'ymra-split-button-footer-action');
  await page.click('#s1 .ymra-split-button-item[data-index="0"]');
  assert.deepEqual(await page.evaluate(() => window.__ev.splice(0)), []);
  await page.click('#s1 .ymra-split-button-item[data-index="1"]');
  await page.click('#s1 .ymra-split-button-item[data-index="3"] input');
  const ev = await page.evaluate(() => window.__ev.splice(0));
  assert.deepEqual(ev.map(([t, d]) => [t, d.id, d.checked]), [['item-change', 'y', true], ['item-change', 'c', true]]);
  await page.evaluate(() => document.getElementById('s1').setSelectedItem('nope'));
  await page.evaluate(() => document.getElementById('s2').setSelectedItem('q'));
  assert.deepEqual(await labels(), ['Y', 'Q']);
  assert.deepEqual(await page.evaluate(() => document.getElementById('s1').getSelectedItem().id), 'y');
  await page.click('#s1 .ymra-split-button-footer-action');
  const footer = await page.evaluate(() => window.__ev.splice(0));
  assert.deepEqual(footer[0][1].checkedItems.map((i) => i.id), ['y', 'c']);
  assert.equal(await page.evaluate(() => document.querySelector('#s1 .ymra-split-button-dropdown').classList.contains('open')), false);
  await page.click('#s1 .ymra-split-button-primary');
  assert.deepEqual(await page.evaluate(() => window.__ev.splice(0)), [['primary-click', { id: 'y' }]]);
});

// Escape closes only the innermost thing open: a select's list in a dialog, then the dialog.
test('modal: Escape with a select list open closes the list and keeps the dialog and its fields', async () => {
  await page.evaluate(async () => {
    await import('/static/shared/components/ymra-select.js');
    const m = document.createElement('ymra-modal');
    m.setAttribute('title', 'Add Destination');
    m.innerHTML = '<input id="name"><ymra-select id="type"><option value="a">Alpha</option><option value="b">Beta</option></ymra-select>';
    window.__closes = 0;
    m.addEventListener('close', () => window.__closes++);
    document.body.appendChild(m);
  });
  await frame();
  await page.fill('#name', 'Work files');
  await page.click('#type .ymra-select__trigger');
  await page.waitForSelector('.ymra-select__dropdown');
  await page.keyboard.press('Escape');
  const state = () => page.evaluate(() => ({
    list: !!document.querySelector('.ymra-select__dropdown'),
    dialog: !document.querySelector('ymra-modal').hidden,
    closes: window.__closes,
    name: document.querySelector('#name').value,
  }));
  assert.deepEqual(await state(), { list: false, dialog: true, closes: 0, name: 'Work files' });
  await page.keyboard.press('Escape');
  assert.deepEqual(await state(), { list: false, dialog: false, closes: 1, name: 'Work files' });
});
