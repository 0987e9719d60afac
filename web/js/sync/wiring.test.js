// node --test web/js: what starts a sync, the status indicator, and a server whose database
// was replaced, over the real store (its in-memory twin) and sync modules.
'use strict';

const test = require('node:test');
const assert = require('node:assert');

const { TarnSyncWiring } = require('../testing/load.js').load('sync/wiring.js');

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function setup({ stateInstance = '' } = {}) {
  const calls = [];
  const shown = [];
  const dialogs = [];
  let counter = 0;
  const api = {
    syncChanges: async () => {
      calls.push('pull');
      return { changes: [], nextSequence: 0, hasMore: false, instance_id: 'i1' };
    },
    listNotes: async () => {
      calls.push('list');
      return [];
    },
    bulkNotes: async () => [],
    push: async (body) => {
      calls.push('push');
      return { acknowledged: body.operations.map((op) => ({ op_id: op.op_id,
        status: 'applied', revision: 1 })) };
    },
    abortSync: () => {},
    check: async () => ({}),
    bootstrap: async () => ({}),
  };
  const wiring = TarnSyncWiring.create({
    win: { document: { visibilityState: 'visible' }, location: { replace() {}, reload() {} } },
    nav: { onLine: true },
    storage: null,
    api,
    tabID: 'tab_test',
    toast: { show: (m, o) => shown.push([m, o && o.key]), dismiss: () => {}, text: () => '' },
    dialogs: { datasetChanged: (message) => dialogs.push(message) },
    builds: { install: async () => true },
    views: { showStatus: (key) => shown.push(['status', key]), inert: () => {} },
    randomHex: (n) => (++counter).toString(16).padStart(n, '0'),
    hooks: {
      editorDirty: () => false, saveOpenEditor: async () => true, openResolver: () => {},
      refreshLocal: async () => {}, synced: async () => {}, localWork: () => calls.push('work'),
      lock: () => {}, prefsApplied: () => {}, prefsReplaced: () => {}, prefsHint: () => {},
      serverInfo: () => {},
    },
  });
  const store = await wiring.open();
  if (stateInstance) await store.setState('serverInstanceID', stateInstance);
  return { wiring, store, calls, shown, dialogs };
}

const note = (id, content) => ({ id, title: 'T', tags: '', content, revision: 0,
  base_revision: 0, pending: true });

test('queued work syncs only when someone asks for it', async () => {
  const { wiring, store, calls } = await setup();
  wiring.start();
  await wait(200);
  calls.length = 0;

  // A local-only save (auto-save off, or the 250 ms save) queues and stops there.
  await store.saveLocalNoteAndQueue(note('n1', 'local only'));
  await wait(200);
  assert.deepStrictEqual(calls, ['work']);
  assert.strictEqual((await store.listQueue()).length, 1);

  // The full save asks, and the queue goes out.
  wiring.request();
  await wait(300);
  assert.ok(calls.includes('push'), calls.join(','));
  assert.strictEqual((await store.listQueue()).length, 0);
});

test('nothing syncs before start() or after halt()', async () => {
  const { wiring, store, calls } = await setup();
  await store.saveLocalNoteAndQueue(note('n1', 'x'));
  wiring.tick();
  await wait(150);
  assert.deepStrictEqual(calls, ['work']);
  wiring.start();
  await wait(300);
  assert.ok(calls.includes('push'));
  wiring.halt();
  calls.length = 0;
  await store.saveLocalNoteAndQueue(note('n2', 'y'));
  wiring.tick();
  await wait(150);
  assert.deepStrictEqual(calls, ['work']);
});

test('the indicator: an unsaved or saving editor first, then a running sync, then offline',
  () => {
    const cases = [
      ['unsaved', 'running', false, 'unsaved'],
      ['saving', 'offline', true, 'saving'],
      ['saved', 'running', false, 'syncing'],
      ['saved', 'idle', false, 'offline'],
      ['saved', 'offline', true, 'offline'],
      ['saved', 'scheduled', true, 'saved'],
    ];
    for (const [editor, sync, online, key] of cases) {
      assert.strictEqual(TarnSyncWiring.statusKey(editor, sync, online), key,
        [editor, sync, online].join(' '));
    }
  });

test('another server database pauses behind the dialog only while local work waits',
  async () => {
    const quiet = await setup({ stateInstance: 'old' });
    assert.strictEqual(await quiet.wiring.checkIdentity('new'), true);
    assert.deepStrictEqual(quiet.dialogs, []);

    const busy = await setup({ stateInstance: 'old' });
    await busy.store.saveLocalNoteAndQueue(note('n1', 'unsynced'));
    assert.strictEqual(await busy.wiring.checkIdentity('old'), true);
    assert.strictEqual(await busy.wiring.checkIdentity('new'), false);
    assert.deepStrictEqual(busy.dialogs, [TarnSyncWiring.MESSAGES.datasetChanged]);
    busy.wiring.request();
    await wait(150);
    assert.ok(!busy.calls.includes('push'), 'sync stays stopped behind the dialog');
  });
