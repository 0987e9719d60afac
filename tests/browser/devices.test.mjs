// Several devices and tabs against one server: live updates through the event stream,
// conflicting edits (merged, resolved, or against a deletion), one pushing tab per
// profile, and a server whose database was replaced while edits were queued.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  useServer, signedInDevice, startServer, createNote, waitSynced, serverNotes, removeDir,
  newDevice, signIn,
} from './harness.mjs';

const env = useServer();

async function openNote(page, id) {
  await page.goto('/' + id);
  await page.locator('#editor-screen').waitFor({ state: 'visible' });
}

// Replaces the text area's content as typing would (an input event per change).
async function setText(page, text) {
  await page.fill('#editor-source', text);
}

const remoteByID = async (id) => (await serverNotes(env.browser, env.server.origin)).find((n) => n.id === id);

test('an edit on one device appears on another without a reload', async () => {
  const a = await signedInDevice(env);
  const b = await signedInDevice(env);
  const id = await createNote(a.page, { title: 'Shared list', content: 'eggs\n' });
  await waitSynced(a.page);
  // B's dashboard learns of the new note from the event stream.
  await b.page.locator(`li[data-note-id="${id}"]`).waitFor({ timeout: 10000 });
  await b.page.click(`li[data-note-id="${id}"] .note-link`);
  await b.page.locator('#editor-screen').waitFor({ state: 'visible' });

  await setText(a.page, 'eggs\nflour\n');
  await waitSynced(a.page);
  await b.page.waitForFunction(() => document.getElementById('editor-source').value ===
    'eggs\nflour\n', null, { timeout: 10000 });
  assert.deepEqual(a.errors.concat(b.errors), []);
  await a.context.close();
  await b.context.close();
});

test('concurrent edits merge on different lines and open the resolver on the same line',
  async () => {
    const a = await signedInDevice(env);
    const b = await signedInDevice(env);
    const id = await createNote(a.page, { title: 'Draft', content: 'one\ntwo\nthree\n' });
    await waitSynced(a.page);
    await b.page.locator(`li[data-note-id="${id}"]`).waitFor({ timeout: 10000 });
    await openNote(b.page, id);
    await waitSynced(b.page);

    // Different lines: B edits offline, A edits online; B's push merges.
    await b.context.setOffline(true);
    await setText(b.page, 'one\ntwo\nTHREE from b\n');
    await b.page.waitForTimeout(400);
    await setText(a.page, 'ONE from a\ntwo\nthree\n');
    await waitSynced(a.page);
    await b.context.setOffline(false);
    await b.page.locator('.toast:has-text("Merged your non-overlapping changes.")')
      .waitFor({ timeout: 20000 });
    await waitSynced(b.page, 20000);
    assert.equal((await remoteByID(id)).content, 'ONE from a\ntwo\nTHREE from b\n');
    await b.page.waitForFunction(() => document.getElementById('editor-source').value ===
      'ONE from a\ntwo\nTHREE from b\n');

    // The same line: the resolver opens on B; its resolution becomes the note.
    await waitSynced(a.page);
    await a.page.waitForFunction(() => document.getElementById('editor-source').value
      .includes('THREE from b'), null, { timeout: 10000 });
    await b.context.setOffline(true);
    await setText(b.page, 'ONE from a\ntwo (b)\nTHREE from b\n');
    await b.page.waitForTimeout(400);
    await setText(a.page, 'ONE from a\ntwo (a)\nTHREE from b\n');
    await waitSynced(a.page);
    await b.context.setOffline(false);
    await b.page.locator('#conflict-dialog[open]').waitFor({ timeout: 20000 });
    assert.equal(await b.page.textContent('#conflict-local'), 'ONE from a\ntwo (b)\nTHREE from b\n');
    assert.equal(await b.page.textContent('#conflict-remote'), 'ONE from a\ntwo (a)\nTHREE from b\n');
    await b.page.fill('#conflict-resolution', 'ONE from a\ntwo (a and b)\nTHREE from b\n');
    await b.page.click('#conflict-dialog [data-outcome="save"]');
    await waitSynced(b.page, 20000);
    assert.equal((await remoteByID(id)).content, 'ONE from a\ntwo (a and b)\nTHREE from b\n');
    assert.deepEqual(a.errors.concat(b.errors), []);
    await a.context.close();
    await b.context.close();
  });

// "Decide later" parks the conflict. The note then shows the other device's text and is
// read-only until the user decides, so nothing typed meanwhile can be dropped by the
// resolution; a banner says where this device's version went and leads back to it.
test('"Decide later" keeps the note read-only with a banner until the conflict is resolved',
  async () => {
    const laptop = await signedInDevice(env);
    const phone = await signedInDevice(env, { viewport: { width: 375, height: 740 } });
    const id = await createNote(laptop.page, { title: 'Plans', content: 'meet at noon\nbring maps\n' });
    await waitSynced(laptop.page);
    await phone.page.locator(`li[data-note-id="${id}"]`).waitFor({ timeout: 10000 });
    await openNote(phone.page, id);
    await waitSynced(phone.page);

    // Both devices edit the same line offline; the laptop reaches the server first.
    await laptop.context.setOffline(true);
    await phone.context.setOffline(true);
    await setText(laptop.page, 'meet at one\nbring maps\n');
    await setText(phone.page, 'meet at two\nbring maps\n');
    await phone.page.waitForTimeout(400);
    await laptop.context.setOffline(false);
    await waitSynced(laptop.page, 20000);
    await phone.context.setOffline(false);

    // On the phone the resolver opens; the user picks "Decide later" and keeps typing.
    await phone.page.locator('#conflict-dialog[open]').waitFor({ timeout: 20000 });
    await phone.page.click('#conflict-dialog [data-outcome="later"]');
    await phone.page.locator('#editor-conflict').waitFor({ state: 'visible' });
    assert.match(await phone.page.textContent('#editor-conflict-text'),
      /your version from this device is set aside/);
    assert.equal(await phone.page.inputValue('#editor-source'), 'meet at one\nbring maps\n');
    await phone.page.click('#editor-source');
    await phone.page.keyboard.press('End');
    await phone.page.keyboard.type('typed after deciding later');
    assert.equal(await phone.page.inputValue('#editor-source'), 'meet at one\nbring maps\n',
      'the parked note takes no edits');
    assert.equal(await phone.page.isDisabled('#editor-toolbar [data-command="format.bold"]'), true);

    // Later, from the dashboard's "Review": the resolver shows this device's text against
    // the other device's, and "Save resolution" keeps what it says.
    await phone.page.click('#editor-back');
    await phone.page.locator('#notice-bar').waitFor({ state: 'visible' });
    assert.equal(await phone.page.textContent('#notice-text'),
      'Conflicting edits need your review.');
    await phone.page.click('#notice-action');
    await phone.page.locator('#conflict-dialog[open]').waitFor();
    assert.equal(await phone.page.textContent('#conflict-local'), 'meet at two\nbring maps\n');
    assert.equal(await phone.page.textContent('#conflict-remote'), 'meet at one\nbring maps\n');
    assert.equal(await phone.page.inputValue('#conflict-resolution'), 'meet at two\nbring maps\n');
    await phone.page.fill('#conflict-resolution', 'meet at one or two\nbring maps\n');
    await phone.page.click('#conflict-dialog [data-outcome="save"]');
    await waitSynced(phone.page, 20000);
    assert.equal((await remoteByID(id)).content, 'meet at one or two\nbring maps\n');
    await phone.page.locator('#notice-bar').waitFor({ state: 'hidden' });

    // Resolved: the note is editable again and carries no banner.
    await openNote(phone.page, id);
    assert.equal(await phone.page.isVisible('#editor-conflict'), false);
    await phone.page.click('#editor-source');
    await phone.page.keyboard.press('End');
    await phone.page.keyboard.type('and now it edits');
    assert.match(await phone.page.inputValue('#editor-source'), /and now it edits$/);
    assert.deepEqual(laptop.errors.concat(phone.errors), []);
    await laptop.context.close();
    await phone.context.close();
  });

test('an edit of a note deleted on another device can be kept as a new note', async () => {
  const a = await signedInDevice(env);
  const b = await signedInDevice(env);
  const id = await createNote(a.page, { title: 'Doomed', content: 'old text' });
  await waitSynced(a.page);
  await b.page.locator(`li[data-note-id="${id}"]`).waitFor({ timeout: 10000 });
  await openNote(b.page, id);

  await b.context.setOffline(true);
  await setText(b.page, 'rescued text');
  await b.page.waitForTimeout(400);
  if (await a.page.isHidden('#editor-details')) await a.page.click('#editor-details-toggle');
  await a.page.click('#editor-delete');
  await a.page.click('#confirm-ok');
  await waitSynced(a.page);
  await b.context.setOffline(false);
  await b.page.locator('#conflict-dialog[open]').waitFor({ timeout: 20000 });
  await b.page.click('#conflict-dialog [data-outcome="restore"]');
  await waitSynced(b.page, 20000);
  const remote = await serverNotes(env.browser, env.server.origin);
  const rescued = remote.find((n) => n.content === 'rescued text');
  assert.ok(rescued, JSON.stringify(remote));
  assert.equal(rescued.title, 'Doomed');
  assert.ok(!remote.some((n) => n.id === id));
  await a.context.close();
  await b.context.close();
});

test('two tabs of one profile never push the same operation', async () => {
  const device = await signedInDevice(env);
  const second = await device.context.newPage();
  await second.goto('/');
  await second.locator('#dashboard-screen').waitFor({ state: 'visible' });
  const pushedBy = new Map();
  for (const [name, page] of [['first', device.page], ['second', second]]) {
    page.on('request', (request) => {
      if (!request.url().endsWith('/api/sync/push')) return;
      for (const op of JSON.parse(request.postData()).operations) {
        if (!pushedBy.has(op.op_id)) pushedBy.set(op.op_id, new Set());
        pushedBy.get(op.op_id).add(name);
      }
    });
  }
  const first = await createNote(device.page, { title: 'From tab one', content: 'a' });
  await createNote(second, { title: 'From tab two', content: 'b' });
  for (let i = 0; i < 4; i++) {
    await device.page.fill('#editor-source', 'a'.repeat(i + 2));
    await second.fill('#editor-source', 'b'.repeat(i + 2));
    await device.page.waitForTimeout(600);
  }
  await waitSynced(device.page, 20000);
  await waitSynced(second, 20000);
  assert.ok(pushedBy.size > 0);
  for (const [opID, tabs] of pushedBy) assert.equal(tabs.size, 1, opID + ' pushed by both tabs');
  assert.equal((await remoteByID(first)).content, 'aaaaa');
  await device.context.close();
});

// Runs in the page before its scripts: the local store's reads of a parked conflict can be
// held once (window.staleRead.armed), until the test calls window.staleRead.release().
function holdConflictRead() {
  window.staleRead = { armed: false, release: null };
  let wrapped;
  Object.defineProperty(window, 'TarnOfflineStore', {
    configurable: true,
    get: () => wrapped,
    set(real) {
      wrapped = Object.freeze(Object.assign({}, real, {
        create(...args) {
          const store = real.create(...args);
          return Object.freeze(Object.assign({}, store, {
            async getState(key) {
              const value = await store.getState(key);
              const hold = window.staleRead;
              if (!hold.armed || !String(key).startsWith(real.CONFLICT_PREFIX)) return value;
              hold.armed = false;
              await new Promise((resolve) => { hold.release = resolve; });
              return value;
            },
          }));
        },
      }));
    },
  });
}

// The content of a note in this page's local database.
function storedContent(id) {
  return new Promise((resolve) => {
    const open = indexedDB.open('tarn-offline');
    open.onsuccess = () => {
      const get = open.result.transaction('notes').objectStore('notes').get(id);
      get.onsuccess = () => {
        open.result.close();
        resolve(get.result ? get.result.content : null);
      };
    };
  });
}

test('a re-read of the note that a local save overtook does not bring back the older text',
  async () => {
    const { page, context, errors } = await newDevice(env.browser, env.server.origin);
    await context.addInitScript(holdConflictRead);
    await signIn(page);
    const id = await createNote(page, { title: 'Overtaken', content: 'one' });
    await waitSynced(page);
    // Another tab finished a sync: this tab re-reads the note ("one"), and stalls there.
    await page.evaluate(() => {
      window.staleRead.armed = true;
      new BroadcastChannel('tarn-sync').postMessage({ type: 'sync-complete', sender: 'tab_test' });
    });
    await page.waitForFunction(() => window.staleRead.release !== null);
    // Meanwhile the user types and the edit is saved on this device.
    await page.focus('#editor-source');
    await page.keyboard.press('End');
    await page.keyboard.type(' two');
    for (const deadline = Date.now() + 10000; ;) {
      const stored = await page.evaluate(storedContent, id);
      if (stored === 'one two') break;
      assert.ok(Date.now() < deadline, `stored ${JSON.stringify(stored)}`);
      await page.waitForTimeout(50);
    }
    // The re-read goes on after the save; a task later the editor still has the new text.
    await page.evaluate(async () => {
      window.staleRead.release();
      await new Promise((resolve) => setTimeout(resolve));
    });
    assert.equal(await page.inputValue('#editor-source'), 'one two');
    await waitSynced(page);
    assert.equal((await remoteByID(id)).content, 'one two');
    assert.deepEqual(errors, []);
    await context.close();
  });

test('an operation refused for reusing an ID is set aside and later edits still sync',
  async () => {
    const device = await signedInDevice(env);
    const { page } = device;
    const pushed = [];
    page.on('request', (request) => {
      if (request.url().endsWith('/api/sync/push')) {
        pushed.push(...JSON.parse(request.postData()).operations);
      }
    });
    await createNote(page, { title: 'Recorded', content: 'first' });
    await waitSynced(page);
    const recorded = pushed[pushed.length - 1].op_id;

    // A queued operation carrying that ID again at the next sequence, as a queue restored
    // from an old copy of the browser's data could hold.
    await page.evaluate((opID) => new Promise((resolve, reject) => {
      const open = indexedDB.open('tarn-offline');
      open.onsuccess = () => {
        const db = open.result;
        const t = db.transaction(['queue', 'state'], 'readwrite');
        const state = t.objectStore('state');
        const read = state.get('clientSequence');
        read.onsuccess = () => {
          const sequence = read.result.value + 1;
          state.put({ key: 'clientSequence', value: sequence });
          t.objectStore('queue').add({ client_sequence: sequence, op_id: opID,
            type: 'note.save', note_id: 'reused', base_revision: 0, attempted_at: null,
            note: { id: 'reused', title: 'Reused', tags: '', content: 'refused' } });
        };
        t.oncomplete = () => { db.close(); resolve(); };
        t.onerror = () => reject(t.error);
      };
    }), recorded);

    await page.click('#editor-back');
    await createNote(page, { title: 'Later', content: 'still syncs' });
    await waitSynced(page, 30000);
    await page.locator('#toast-region .toast-text',
      { hasText: 'A local change needs attention before it can sync.' }).waitFor();
    const reused = pushed.filter((op) => op.op_id === recorded);
    assert.equal(reused.length >= 2, true, 'the reused ID was sent and refused');
    const filler = pushed.find((op) => op.type === 'noop' &&
      op.client_sequence === reused[reused.length - 1].client_sequence);
    assert.ok(filler, 'a no-op took the refused operation\'s place');
    assert.notEqual(filler.op_id, recorded);
    // The server is shared with the other tests here: look only at this test's notes.
    const titles = (await serverNotes(env.browser, env.server.origin)).map((n) => n.title);
    assert.ok(titles.includes('Later') && titles.includes('Recorded'));
    assert.equal(titles.includes('Reused'), false, 'the refused save never landed');
    await device.context.close();
  });

test('a server with a replaced database pauses sync and keeps local edits', async () => {
  const device = await signedInDevice(env);
  const { page } = device;
  const id = await createNote(page, { title: 'Precious', content: 'first' });
  await waitSynced(page);

  // The server stops; an edit is queued; the server comes back with a fresh database.
  const port = env.server.port;
  await env.server.stop();
  await setText(page, 'edited while the server was away');
  await page.waitForTimeout(600);
  removeDir(env.server.dir);
  env.server = await startServer({ port });

  // The old session is unknown to the new database: sign in again.
  await page.evaluate(() => window.dispatchEvent(new Event('online')));
  await page.locator('#login-screen').waitFor({ state: 'visible', timeout: 30000 });
  await page.fill('#login-password', 'browser test password 1');
  await page.click('#login-submit');
  await page.locator('#dataset-dialog[open]').waitFor({ timeout: 15000 });
  assert.equal(await page.textContent('#dataset-message'), 'Notes database changed. Your local ' +
    'changes are kept. Restore the previous database and notes directory, then reload.');
  const local = await page.evaluate((noteID) => new Promise((resolve) => {
    const open = indexedDB.open('tarn-offline', 5);
    open.onsuccess = () => {
      const get = open.result.transaction('notes').objectStore('notes').get(noteID);
      get.onsuccess = () => resolve(get.result);
    };
  }), id);
  assert.equal(local.content, 'edited while the server was away');
  assert.equal(local.pending, true);
  assert.deepEqual(await serverNotes(env.browser, env.server.origin), []);
  await device.context.close();
});
