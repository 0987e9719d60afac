// The editor in Chromium on a bare page: the preview rendered by the worker and sanitised,
// the interactive preview (task boxes, dragging items and blocks, its own undo, the
// read-only source while dragging), formatting with the browser's undo, and the save
// cadence under the page's controlled clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useServer, openBareEditor } from './editor_support.mjs';

const env = useServer();
let context;

async function openWith(content, inContext) {
  context ??= await env.browser.newContext();
  const page = await openBareEditor(inContext || context, env.server.origin);
  await page.evaluate((c) => window.openNote(c), content);
  await page.waitForFunction(() => window.editor.preview.shownSource() === document.getElementById('source').value);
  return page;
}

const source = (page) => page.$eval('#source', (t) => t.value);

test('the worker renders; hostile Markdown is shown safely; internal links stay out of code', async () => {
  const page = await openWith([
    '# Title',
    '',
    '<script>window.pwned = 1</script>',
    '',
    '<img src=x onerror="window.pwned = 2">',
    '',
    '[bad](javascript:window.pwned=3) [good](https://example.com/x) ![d](data:image/png;base64,AAAA)',
    '',
    'See [[Other   Note]] and `[[not a link]]`.',
    '',
  ].join('\n'));
  assert.equal(await page.evaluate(() => window.editor.preview.usesWorker()), true);
  const view = await page.evaluate(() => {
    const p = document.getElementById('preview');
    return {
      scripts: p.querySelectorAll('script').length,
      images: p.querySelectorAll('img').length,
      text: p.textContent,
      links: Array.from(p.querySelectorAll('a')).map((a) => ({
        text: a.textContent, href: a.getAttribute('href'), title: a.dataset.noteTitle || null })),
      code: p.querySelector('code').textContent,
      pwned: window.pwned || 0,
    };
  });
  assert.equal(view.scripts, 0);
  assert.equal(view.images, 0);
  assert.equal(view.pwned, 0);
  assert.match(view.text, /<script>window.pwned = 1<\/script>/);
  assert.deepEqual(view.links, [
    { text: 'bad', href: null, title: null },
    { text: 'good', href: 'https://example.com/x', title: null },
    { text: 'Other Note', href: '#', title: 'Other Note' },
  ]);
  assert.equal(view.code, '[[not a link]]');
  await page.close();
});

test('only changed blocks are replaced while typing', async () => {
  const page = await openWith('first paragraph\n\nsecond paragraph\n\nthird paragraph\n');
  await page.evaluate(() => {
    const blocks = document.querySelectorAll('#preview .preview-block');
    blocks[0].dataset.mark = 'kept';
    blocks[2].dataset.mark = 'kept';
  });
  await page.click('#source');
  await page.evaluate(() => {
    const t = document.getElementById('source');
    const at = t.value.indexOf('second') + 6;
    t.setSelectionRange(at, at);
  });
  await page.keyboard.type(' edited');
  await page.waitForFunction(() => window.editor.preview.shownSource() === document.getElementById('source').value);
  const marks = await page.$$eval('#preview .preview-block', (els) => els.map((e) => [e.dataset.mark || '', e.textContent.trim()]));
  assert.deepEqual(marks, [
    ['kept', 'first paragraph'],
    ['', 'second edited paragraph'],
    ['kept', 'third paragraph'],
  ]);
  await page.close();
});

test('ticking task boxes edits the source; the preview undoes its own changes', async () => {
  const page = await openWith('- [ ] buy [ ] milk\n- [X] done\n  - [ ] nested\n');
  const boxes = page.locator('#preview input[type="checkbox"]');
  assert.equal(await boxes.count(), 3);
  await boxes.nth(0).click();
  assert.equal(await source(page), '- [x] buy [ ] milk\n- [X] done\n  - [ ] nested\n');
  await boxes.nth(1).click();
  assert.equal(await source(page), '- [x] buy [ ] milk\n- [ ] done\n  - [ ] nested\n');
  await boxes.nth(2).click();
  assert.equal(await source(page), '- [x] buy [ ] milk\n- [ ] done\n  - [x] nested\n');
  assert.equal(await boxes.nth(2).isChecked(), true);

  // The preview's undo, from the preview: newest change first.
  await page.focus('#preview');
  await page.keyboard.press('Control+z');
  assert.equal(await source(page), '- [x] buy [ ] milk\n- [ ] done\n  - [ ] nested\n');
  await page.keyboard.press('Control+z');
  assert.equal(await source(page), '- [x] buy [ ] milk\n- [X] done\n  - [ ] nested\n');

  // The edits went through the saver like typing.
  await page.waitForFunction(() => window.log.saves.length > 0);
  const saved = await page.evaluate(() => window.store.getNote('n1'));
  assert.equal(saved.pending, true);
  await page.close();
});

test('a preview undo step whose text was changed since clears the history', async () => {
  const page = await openWith('- [ ] a\n');
  await page.locator('#preview input[type="checkbox"]').click();
  assert.equal(await source(page), '- [x] a\n');
  await page.evaluate(() => {
    const t = document.getElementById('source');
    t.value = '- [X] a\n';
    t.dispatchEvent(new Event('input', { bubbles: true }));
  });
  assert.equal(await page.evaluate(() => window.editor.undoPreview()), false);
  assert.equal(await page.evaluate(() => window.editor.canUndoPreview()), false);
  assert.equal(await source(page), '- [X] a\n');
  await page.close();
});

async function drag(page, from, to, position) {
  const a = await from.boundingBox();
  const b = await to.boundingBox();
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move(b.x + b.width / 2, b.y + (position === 'before' ? 2 : b.height - 2), { steps: 4 });
  const readOnly = await page.$eval('#source', (t) => t.readOnly);
  await page.mouse.up();
  return readOnly;
}

test('dragging a numbered item before the first renumbers the list', async () => {
  const page = await openWith('Intro\n\n1. alpha\n2. beta\n3. gamma\n\nOutro\n');
  const items = page.locator('#preview li');
  const readOnlyDuringDrag = await drag(page, items.nth(2).locator('.preview-drag-handle'), items.nth(0), 'before');
  assert.equal(readOnlyDuringDrag, true);
  assert.equal(await page.$eval('#source', (t) => t.readOnly), false);
  assert.equal(await source(page), 'Intro\n\n1. gamma\n2. alpha\n3. beta\n\nOutro\n');
  await page.waitForFunction(() => window.editor.preview.shownSource() === document.getElementById('source').value);
  assert.deepEqual(await page.$$eval('#preview li', (els) => els.map((e) => e.textContent.trim())),
    ['gamma', 'alpha', 'beta']);
  await page.close();
});

test('grips are buttons: Alt+Up and Alt+Down move an item or a block from the keyboard',
  async () => {
    const page = await openWith('Intro\n\n1. alpha\n2. beta\n   - nested\n3. gamma\n\nOutro\n');
    const shown = () => page.waitForFunction(() =>
      window.editor.preview.shownSource() === document.getElementById('source').value);
    const gamma = page.locator('#preview li', { hasText: 'gamma' })
      .locator(':scope > .preview-drag-handle');
    assert.equal(await gamma.getAttribute('aria-label'), 'Move item: gamma');
    await gamma.focus();
    await page.keyboard.press('Alt+ArrowUp');
    assert.equal(await source(page), 'Intro\n\n1. alpha\n2. gamma\n3. beta\n   - nested\n\nOutro\n');
    await shown();
    // The focus follows the moved item, so the next press moves it again.
    await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') ===
      'Move item: gamma');
    await page.keyboard.press('Alt+ArrowUp');
    assert.equal(await source(page), 'Intro\n\n1. gamma\n2. alpha\n3. beta\n   - nested\n\nOutro\n');
    await shown();
    await page.keyboard.press('Alt+ArrowUp');
    assert.equal(await source(page), 'Intro\n\n1. gamma\n2. alpha\n3. beta\n   - nested\n\nOutro\n',
      'the first item stays first');
    // Down past an item with a nested list, then a whole block below the next one.
    await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') ===
      'Move item: gamma');
    await page.keyboard.press('Alt+ArrowDown');
    await shown();
    await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') ===
      'Move item: gamma');
    await page.keyboard.press('Alt+ArrowDown');
    assert.equal(await source(page), 'Intro\n\n1. alpha\n2. beta\n   - nested\n3. gamma\n\nOutro\n');
    await shown();
    await page.locator('#preview .preview-block').first().locator(':scope > .preview-drag-handle')
      .focus();
    await page.keyboard.press('Alt+ArrowDown');
    assert.equal(await source(page), '1. alpha\n2. beta\n   - nested\n3. gamma\n\nIntro\n\nOutro\n');
    await page.close();
  });

test('dragging a block below another keeps blank lines between blocks', async () => {
  const page = await openWith('# Heading\n\nParagraph one.\n\nParagraph two.\n');
  const blocks = page.locator('#preview .preview-block');
  await drag(page, blocks.nth(0).locator(':scope > .preview-drag-handle'), blocks.nth(2), 'after');
  assert.equal(await source(page), 'Paragraph one.\n\nParagraph two.\n\n# Heading\n');
  await page.close();
});

test('formatting commands are ordinary edits that the browser can undo', async () => {
  const page = await openWith('word\n');
  await page.click('#source');
  await page.evaluate(() => document.getElementById('source').setSelectionRange(0, 4));
  assert.equal(await page.evaluate(() => window.editor.format('bold')), true);
  assert.equal(await source(page), '**word**\n');
  assert.equal(await page.evaluate(() => window.editor.format('ul')), true);
  assert.equal(await source(page), '- **word**\n');
  await page.keyboard.press('Control+z');
  assert.equal(await source(page), '**word**\n');
  await page.keyboard.press('Control+z');
  assert.equal(await source(page), 'word\n');
  assert.equal(await page.evaluate(() => window.editor.format('nonsense')), false);
  await page.close();
});

test('save cadence: local saves after 250 ms pauses, one sync 2 s after the last key', async () => {
  // The clock belongs to the whole context: this test has a context of its own.
  const ownContext = await env.browser.newContext();
  const page = await openWith('', ownContext);
  await page.click('#source');
  // The page's clock stands still unless the test moves it, so a loaded machine cannot
  // stretch a pause between keys: what is measured is what the saver decided.
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 1000);
  const saves = () => page.evaluate(() => window.log.saves.length);
  const syncs = () => page.evaluate(() => window.log.syncs.length);
  // Types a burst (a key every 60 ms), then waits `pause` ms after its last key.
  async function burst(text, pause) {
    for (const key of text) {
      await page.keyboard.type(key);
      await page.clock.runFor(60);
    }
    await page.clock.runFor(pause - 60);
  }
  await burst('hello world', 249);
  assert.equal(await saves(), 0, 'no save while typing or before the pause is 250 ms long');
  await page.clock.runFor(1);
  await page.waitForFunction(() => window.log.saves.length === 1);
  // Each save is awaited before the clock moves on, so its time is the time it was due.
  await burst(' again', 250);
  await page.waitForFunction(() => window.log.saves.length === 2);
  await page.clock.runFor(1749);
  assert.equal(await syncs(), 0, 'no sync before 2 s without a key');
  await page.clock.runFor(1);
  await page.waitForFunction(() => window.log.syncs.length === 1);
  const log = await page.evaluate(() => window.log);
  const lastKey = log.keys.at(-1);
  // Every local save follows a pause of 250 ms after the key before it; the sync comes
  // 2 s after the last key, and only once.
  for (const save of log.saves) {
    const before = log.keys.filter((k) => k < save.at).at(-1);
    assert.equal(save.at - before, 250, 'a save 250 ms after the last key before it');
  }
  assert.deepEqual(log.saves.map((s) => s.content), ['hello world', 'hello world again']);
  assert.equal(log.syncs[0] - lastKey, 2000, 'the sync 2 s after the last key');
  await page.clock.runFor(5000);
  assert.equal(await syncs(), 1, 'one sync');
  await ownContext.close();
});

test('following an internal link opens the note with that title, in any letter case', async () => {
  const page = await openWith('See [[project PLAN]] and [[Brand New]].\n');
  await page.evaluate(() => window.store.saveLocalNoteAndQueue({ id: 'p1', title: 'Project  plan',
    tags: '', content: 'x', revision: 0, base_revision: 0 }));
  await page.click('#preview a.internal-link >> nth=0');
  await page.waitForFunction(() => window.log.opened.length === 1);
  assert.deepEqual(await page.evaluate(() => window.log.opened[0]), { id: 'p1', replace: true });

  await page.click('#preview a.internal-link >> nth=1');
  await page.waitForFunction(() => window.log.opened.length === 2);
  const { opened, toasts } = await page.evaluate(() => window.log);
  assert.equal(opened[1].replace, false);
  assert.deepEqual(toasts, ['Created “Brand New”.']);
  const created = await page.evaluate((id) => window.store.getNote(id), opened[1].id);
  assert.equal(created.title, 'Brand New');
  assert.equal(created.pending, true);
  await page.close();
});
