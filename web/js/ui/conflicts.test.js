// node --test web/js: what each resolver choice leaves in the local store and queue.
'use strict';

const test = require('node:test');
const assert = require('node:assert');

const { TarnIndexedDB, TarnOfflineStore, TarnConflicts } = require('../testing/load.js')
  .load('core/idb.js', 'ui/conflicts.js');

async function parked(kind) {
  let counter = 0;
  const store = TarnOfflineStore.create({ db: TarnIndexedDB.openMemory(),
    randomHex: (n) => (++counter).toString(16).padStart(n, '0') });
  const remote = kind === 'edit' ? { title: 'T', tags: '', content: 'theirs', revision: 5 } : null;
  await store.transaction(async (t) => {
    await t.putNote({ id: 'n', title: 'T', tags: 'x', revision: remote ? 5 : 4,
      content: remote ? 'theirs' : 'mine', pending: false });
    await t.setState('unresolvedConflict:n', { note_id: 'n', kind, base: null,
      local: { title: 'T', tags: 'x', content: 'mine' }, remote });
  });
  return store;
}

test('each resolver choice ends the conflict as it says', async () => {
  const cases = [
    ['edit', { outcome: 'save', text: 'both' }, async (store, queue) => {
      assert.deepStrictEqual(queue.map((op) => [op.note_id, op.base_revision, op.note.content]),
        [['n', 5, 'both']]);
    }],
    ['edit', { outcome: 'copy' }, async (store, queue) => {
      assert.strictEqual(queue.length, 1);
      assert.strictEqual(queue[0].base_revision, 0);
      assert.strictEqual(queue[0].note.title, 'T (conflict copy)');
      assert.strictEqual(queue[0].note.content, 'mine');
      assert.strictEqual((await store.getNote('n')).content, 'theirs');
    }],
    ['remote-deleted', { outcome: 'restore' }, async (store, queue) => {
      assert.strictEqual(queue.length, 1);
      assert.notStrictEqual(queue[0].note_id, 'n');
      assert.strictEqual(queue[0].note.title, 'T');
      assert.strictEqual(await store.getNote('n'), undefined);
    }],
    ['remote-deleted', { outcome: 'accept-deletion' }, async (store, queue) => {
      assert.deepStrictEqual(queue, []);
      assert.strictEqual(await store.getNote('n'), undefined);
    }],
  ];
  for (const [kind, answer, check] of cases) {
    const store = await parked(kind);
    const conflict = await store.getState('unresolvedConflict:n');
    assert.strictEqual(await TarnConflicts.applyResolution(store, conflict, answer), true);
    assert.strictEqual(await store.getState('unresolvedConflict:n'), undefined, answer.outcome);
    await check(store, await store.listQueue());
  }
  const store = await parked('edit');
  const conflict = await store.getState('unresolvedConflict:n');
  assert.strictEqual(await TarnConflicts.applyResolution(store, conflict, { outcome: 'later' }),
    false);
  assert.ok(await store.getState('unresolvedConflict:n'));
});

// While an edit conflict waits, the note holds the other device's text. A save that still
// arrives (text typed before the resolver opened) must land in this device's set-aside
// version, or resolving would drop it.
test('a save of a note whose edit conflict waits joins the set-aside local version',
  async () => {
    const store = await parked('edit');
    const stored = await store.getNote('n');
    const result = await store.saveLocalNoteAndQueue(store.localRecord(stored, { id: 'n',
      title: 'T', tags: 'x', content: 'mine, and more' }));
    assert.strictEqual(result.queued, false);
    assert.deepStrictEqual(await store.listQueue(), []);
    assert.strictEqual((await store.getNote('n')).content, 'theirs');
    const conflict = await store.getState('unresolvedConflict:n');
    assert.strictEqual(conflict.local.content, 'mine, and more');
    assert.strictEqual(conflict.remote.content, 'theirs');

    await TarnConflicts.applyResolution(store, conflict, { outcome: 'copy' });
    const [copy] = await store.listQueue();
    assert.strictEqual(copy.note.content, 'mine, and more');
  });
