// Writing in the application, against the real server: the formatting toolbar with its link
// dialog and table button, recording shortcuts for any command, the views and where the
// focus goes, zen mode, lists that continue on Enter, when a save syncs, and text typed
// just before the page goes away.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useServer, signedInDevice, createNote, waitSynced, serverNotes } from './harness.mjs';

const env = useServer();

const source = (page) => page.inputValue('#editor-source');
const focusedID = (page) => page.evaluate(() => document.activeElement?.id || '');

async function select(page, from, to) {
  await page.focus('#editor-source');
  await page.evaluate(([a, b]) => document.getElementById('editor-source')
    .setSelectionRange(a, b), [from, to]);
}

// Presses the prefix (Ctrl+E), then key, and waits for selector to show. The app takes the
// second key only within its sequence window (1.5 s) of the prefix; a stalled test machine
// can stretch the gap between two presses past that, which says nothing about the binding,
// so such a try is made again. Any other miss fails with what the page saw.
async function pressSequence(page, key, selector) {
  await page.evaluate(() => {
    if (window.keyTimes) return;
    window.keyTimes = {};
    window.addEventListener('keydown', (e) => { window.keyTimes[e.key] = e.timeStamp; }, true);
  });
  for (let attempt = 1; ; attempt++) {
    await page.keyboard.press('Control+e');
    await page.keyboard.press(key);
    const shown = await page.locator(selector).waitFor({ timeout: 10000 }).then(() => true,
      () => false);
    if (shown) return;
    const { gap, window: limit } = await page.evaluate((k) => ({
      gap: window.keyTimes[k] - window.keyTimes.e,
      window: window.TarnShortcuts.SEQUENCE_WINDOW_MS,
    }), key);
    if (gap < limit || attempt === 3) {
      assert.fail(`Ctrl+E then ${key} did not show ${selector}: ${Math.round(gap)} ms between ` +
        `the keys, focus on "${await focusedID(page)}", text ${JSON.stringify(await source(page))}`);
    }
  }
}

async function serverNote(id) {
  return (await serverNotes(env.browser, env.server.origin)).find((n) => n.id === id);
}

test('the toolbar formats the selection, inserts links through its dialog, and tables',
  async () => {
    const { page, context, errors } = await signedInDevice(env);
    const id = await createNote(page, { title: 'Toolbar', content: 'see docs' });
    await select(page, 4, 8);
    await page.click('#editor-toolbar [data-command="format.bold"]');
    assert.equal(await source(page), 'see **docs**');
    assert.equal(await focusedID(page), 'editor-source', 'a click keeps the focus in the text');

    await select(page, 6, 10);
    await page.click('#editor-toolbar [aria-label="Link"]');
    await page.locator('#link-dialog[open]').waitFor();
    assert.equal(await page.inputValue('#link-text'), 'docs');
    await page.fill('#link-href', 'javascript:alert(1)');
    await page.keyboard.press('Enter');
    await page.locator('#link-error').waitFor();
    assert.equal(await page.locator('#link-dialog[open]').count(), 1, 'refused, still open');
    await page.fill('#link-href', 'https://example.com/a(b)');
    await page.keyboard.press('Enter');
    await page.locator('#link-dialog[open]').waitFor({ state: 'detached' });
    // The link goes in on the dialog's close event, a task after the dialog shut.
    await page.waitForFunction(() => document.getElementById('editor-source').value !==
      'see **docs**');
    assert.equal(await source(page), 'see **[docs](https://example.com/a\\(b\\))**');

    await page.keyboard.press('End');
    await page.click('#editor-toolbar [data-command="format.table"]');
    assert.match(await source(page),
      /\*\*\n\n\| Column 1 \| Column 2 \| Column 3 \|\n\| --- \| --- \| --- \|\n\|  \|  \|  \|\n\|  \|  \|  \|$/);
    await select(page, 0, 0);
    await page.selectOption('#editor-heading', 'h2');
    assert.match(await source(page), /^## see/);
    await waitSynced(page, 20000);
    assert.match((await serverNote(id)).content, /^## see \*\*\[docs\]/);
    assert.deepEqual(errors, []);
    await context.close();
  });

test('any command can be given a shortcut, taken from another one, and reset', async () => {
  const { page, context } = await signedInDevice(env);
  await page.goto('/preferences/shortcuts');
  await page.locator('#preferences-dialog[open]').waitFor();
  const keysOf = (name) => page.textContent(`#shortcut-list tr[data-command="${name}"] td`);
  assert.equal(await keysOf('format.strike'), 'none');

  await page.click('#shortcut-list tr[data-command="format.strike"] [data-record]');
  await page.keyboard.press('Control+Shift+X');
  await page.waitForFunction(() => document.querySelector(
    '#shortcut-list tr[data-command="format.strike"] kbd')?.textContent === 'Ctrl+Shift+X');

  // A sequence for the link: the prefix, then L.
  await page.click('#shortcut-list tr[data-command="format.link"] [data-record]');
  await page.keyboard.press('Control+e');
  await page.keyboard.press('l');
  await page.waitForFunction(() => document.querySelector(
    '#shortcut-list tr[data-command="format.link"] kbd')?.textContent === 'Ctrl+E then L');

  // Keys that belong to Bold move only after a confirmation.
  await page.click('#shortcut-list tr[data-command="format.code"] [data-record]');
  await page.keyboard.press('Control+b');
  await page.locator('#confirm-dialog[open]').waitFor();
  assert.match(await page.textContent('#confirm-message'), /belong to “Bold”/);
  await page.click('#confirm-ok');
  await page.waitForFunction(() => document.querySelector(
    '#shortcut-list tr[data-command="format.code"] kbd')?.textContent === 'Ctrl+B');
  assert.equal(await keysOf('format.bold'), 'none');
  await page.click('#preferences-dialog [data-close]');

  await createNote(page, { title: 'Keys', content: 'plain words' });
  await select(page, 0, 5);
  await page.keyboard.press('Control+Shift+X');
  assert.equal(await source(page), '~~plain~~ words');
  await select(page, 10, 15);
  await page.keyboard.press('Control+b');
  assert.equal(await source(page), '~~plain~~ `words`');
  await pressSequence(page, 'l', '#link-dialog[open]');
  await page.click('#link-cancel');

  // The bindings are part of the synced preferences, and Reset takes them all back.
  await waitSynced(page, 20000);
  await page.reload();
  await page.goto('/preferences/shortcuts');
  await page.locator('#preferences-dialog[open]').waitFor();
  assert.equal(await keysOf('format.strike'), 'Ctrl+Shift+X');
  await page.click('#shortcuts-reset');
  await page.click('#confirm-ok');
  await page.waitForFunction(() => document.querySelector(
    '#shortcut-list tr[data-command="format.bold"] kbd')?.textContent === 'Ctrl+B');
  assert.equal(await keysOf('format.strike'), 'none');
  await context.close();
});

test('views keep the focus in the editor; Enter continues lists; zen mode', async () => {
  const { page, context, errors } = await signedInDevice(env);
  await createNote(page, { title: 'Views', content: '' });
  await page.focus('#editor-source');
  await page.keyboard.type('- one');
  await page.keyboard.press('Enter');
  await page.keyboard.type('two');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Enter');
  await page.keyboard.type('after');
  assert.equal(await source(page), '- one\n- two\nafter');

  await page.keyboard.press('Control+3');
  assert.equal(await focusedID(page), 'editor-source');
  await page.keyboard.type('!');
  await page.keyboard.press('Control+2');
  assert.equal(await focusedID(page), 'editor-preview');
  await page.keyboard.press('Control+1');
  assert.equal(await focusedID(page), 'editor-source');
  await page.keyboard.type('?');
  assert.equal(await source(page), '- one\n- two\nafter!?');

  await page.keyboard.press('Control+4');
  assert.equal(await page.isVisible('#editor-toolbar'), false);
  assert.equal(await page.isVisible('#editor-title'), true, 'the title shows by default');
  assert.equal(await page.isVisible('#editor-back'), false);
  assert.equal(await page.textContent('#editor-word-count'), '3 words');
  assert.equal(await focusedID(page), 'editor-source');
  await page.keyboard.type(' more');
  assert.equal(await page.textContent('#editor-word-count'), '4 words');
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#editor-toolbar'), true);
  assert.equal(await page.isVisible('#editor-word-count'), false);

  // Both zen preferences do what they say.
  await pressSequence(page, 'p', '#preferences-dialog[open]');
  await page.click('.preferences-nav [data-section="zen"]');
  await page.uncheck('[data-pref="zenWordCount"]');
  await page.uncheck('[data-pref="zenShowTitle"]');
  await page.click('#preferences-dialog [data-close]');
  await page.locator('#editor-screen').waitFor({ state: 'visible' });
  await page.focus('#editor-source');
  await page.keyboard.press('Control+4');
  assert.equal(await page.isVisible('#editor-word-count'), false);
  assert.equal(await page.isVisible('#editor-title'), false);
  await page.click('#editor-zen-exit');
  assert.equal(await page.isVisible('#editor-title'), true);
  assert.deepEqual(errors, []);
  await context.close();
});

test('on a phone the toolbar is a row at the bottom, above the keyboard', async () => {
  const { page, context } = await signedInDevice(env, { viewport: { width: 375, height: 740 } });
  await createNote(page, { title: 'Phone', content: 'text' });
  const box = await page.locator('#editor-toolbar').boundingBox();
  assert.equal(await page.$eval('#editor-toolbar', (t) => getComputedStyle(t).position), 'fixed');
  assert.ok(Math.abs(box.y + box.height - 740) < 2, JSON.stringify(box));
  // The preference hides it, at once.
  await pressSequence(page, 'p', '#preferences-dialog[open]');
  await page.click('.preferences-nav [data-section="editor"]');
  await page.check('[data-pref="hideToolbar"]');
  assert.equal(await page.isVisible('#editor-toolbar'), false);
  await page.uncheck('[data-pref="hideToolbar"]');
  await waitSynced(page);
  await context.close();
});

test('notes open with their details folded', async () => {
  const { page, context } = await signedInDevice(env);
  await page.click('#new-note-button');
  await page.locator('#editor-screen').waitFor({ state: 'visible' });
  assert.equal(await page.isVisible('#editor-details'), false);
  await page.fill('#editor-title', 'Folded');
  await page.click('#editor-back');
  await page.click('#note-list .note-link');
  assert.equal(await page.isVisible('#editor-details'), false);
  await context.close();
});

// Pushes seen by the page, with the time they started.
function recordPushes(page) {
  const pushes = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/api/sync/push')) pushes.push(Date.now());
  });
  return pushes;
}

test('with auto-save off a save stays on the device until the save command', async () => {
  const { page, context } = await signedInDevice(env);
  await page.goto('/preferences/editor');
  await page.locator('#preferences-dialog[open]').waitFor();
  await page.uncheck('[data-pref="autoSave"]');
  await page.click('#preferences-dialog [data-close]');
  await waitSynced(page);
  const id = await createNote(page, { title: 'Manual', content: 'first' });
  const pushes = recordPushes(page);
  const queued = () => page.evaluate(() => new Promise((resolve) => {
    const open = indexedDB.open('tarn-offline');
    open.onsuccess = () => {
      const r = open.result.transaction('queue').objectStore('queue').getAll();
      r.onsuccess = () => {
        open.result.close();
        resolve(r.result.map((op) => op.note && op.note.content));
      };
    };
  }));
  // The periodic check (every 30 s) may push queued work at any moment; a save that syncs
  // does so within a few dozen milliseconds. A round without any push proves the save did
  // not; three rounds make a periodic check in every one of them out of reach.
  let quietRound = false;
  for (let round = 0; round < 3 && !quietRound; round++) {
    const before = pushes.length;
    await page.type('#editor-source', ' ' + round);
    await page.waitForFunction((text) => new Promise((resolve) => {
      const open = indexedDB.open('tarn-offline');
      open.onsuccess = () => {
        const r = open.result.transaction('notes').objectStore('notes').getAll();
        r.onsuccess = () => {
          open.result.close();
          resolve(r.result.some((n) => n.content.endsWith(text)));
        };
      };
    }).then((found) => found), ' ' + round, { polling: 100 });
    await page.waitForTimeout(1500);
    quietRound = pushes.length === before;
  }
  assert.ok(quietRound, 'every local save was followed by a push');
  assert.ok((await queued()).some((text) => text && text.startsWith('first 0')));

  await page.keyboard.press('Control+s');
  await waitSynced(page);
  assert.match((await serverNote(id)).content, /^first 0/);

  // Preferences follow the user to every device: put auto-save back for the next tests.
  await page.goto('/preferences/editor');
  await page.locator('#preferences-dialog[open]').waitFor();
  await page.check('[data-pref="autoSave"]');
  await waitSynced(page);
  await context.close();
});

test('leaving a note before its auto-save still syncs what was typed', async () => {
  const { page, context } = await signedInDevice(env);
  const id = await createNote(page, { title: 'Quick', content: 'typed' });
  await page.type('#editor-source', ' and left at once');
  await page.click('#editor-back');
  await page.locator('#dashboard-screen').waitFor({ state: 'visible' });
  await waitSynced(page);
  assert.equal((await serverNote(id)).content, 'typed and left at once');
  await context.close();
});

test('text typed just before the page goes away is kept, without asking', async () => {
  const { page, context } = await signedInDevice(env);
  const id = await createNote(page, { title: 'Closing', content: 'start' });
  await waitSynced(page);
  const dialogs = [];
  page.on('dialog', (dialog) => {
    dialogs.push(dialog.type());
    dialog.accept();
  });
  // The edit and the reload in one task: no timer can run in between. The page goes before
  // its own last save can reach the offline store (a slow machine may otherwise finish it
  // while unloading), so only the draft carries the text into the next start.
  await page.evaluate(() => {
    const closing = () => {
      throw new DOMException('the page is closing', 'AbortError');
    };
    IDBObjectStore.prototype.put = closing;
    IDBObjectStore.prototype.add = closing;
    const area = document.getElementById('editor-source');
    area.value = 'start, and the last words';
    area.dispatchEvent(new Event('input', { bubbles: true }));
    location.reload();
  });
  await page.locator('#editor-screen').waitFor({ state: 'visible' });
  // Polled while the reloaded document may still be parsing: the field can be missing.
  await page.waitForFunction(() =>
    document.getElementById('editor-source')?.value === 'start, and the last words');
  await page.locator('.toast:has-text("Kept the text you typed just before the page closed")')
    .waitFor();
  assert.deepEqual(dialogs, [], 'the browser never asked to stay');
  await waitSynced(page);
  assert.equal((await serverNote(id)).content, 'start, and the last words');
  await context.close();
});
