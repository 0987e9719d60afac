// node --test web/js: queueing, coalescing, deletes and batch claims of the offline store,
// over the in-memory twin of the local database.
'use strict';

const test = require('node:test');
const assert = require('node:assert');

const { TarnIndexedDB, TarnOfflineStore } = require('../testing/load.js').load('core/idb.js', 'core/offline-store.js');

function newStore() {
  let counter = 0;
  const randomHex = (n) => (++counter).toString(16).padStart(n, '0');
  let queued = 0;
  const store = TarnOfflineStore.create({
    db: TarnIndexedDB.openMemory(),
    randomHex,
    now: () => 1700000000000 + counter,
    onQueued: () => queued++,
  });
  return { store, queuedCount: () => queued };
}

async function save(store, id, content, extra = {}) {
  const stored = await store.getNote(id);
  const record = store.localRecord(stored, Object.assign({ id, title: 'T ' + id, tags: '',
    content }, extra));
  return store.saveLocalNoteAndQueue(record);
}

test('two saves before a push coalesce; a save after the push attempt gets the next sequence',
  async () => {
    const { store, queuedCount } = newStore();
    assert.strictEqual(await store.hasQueued(), false);
    await save(store, 'n1', 'one');
    assert.strictEqual(await store.hasQueued(), true);
    assert.strictEqual(await store.hasQueued('n1'), true);
    assert.strictEqual(await store.hasQueued(TarnOfflineStore.PREFS_NOTE_ID), false);
    await save(store, 'n1', 'two');
    let queue = await store.listQueue();
    assert.strictEqual(queue.length, 1);
    assert.strictEqual(queue[0].client_sequence, 1);
    assert.strictEqual(queue[0].note.content, 'two');
    assert.strictEqual(queue[0].base_revision, 0);
    assert.strictEqual(queuedCount(), 2);

    const batch = await store.claim();
    assert.strictEqual(batch.operations.length, 1);
    assert.ok(batch.operations[0].attempted_at);
    assert.deepStrictEqual(batch.request.operations[0], {
      client_sequence: 1, op_id: queue[0].op_id, type: 'note.save', note_id: 'n1',
      base_revision: 0, title: 'T n1', tags: '', content: 'two', pinned: false,
    });

    await save(store, 'n1', 'three');
    queue = await store.listQueue();
    assert.deepStrictEqual(queue.map((op) => [op.client_sequence, op.note.content]),
      [[1, 'two'], [2, 'three']]);
    assert.notStrictEqual(queue[0].op_id, queue[1].op_id);
    assert.strictEqual(await store.getState('clientSequence'), 2);
  });

test('an edit of a pending note keeps the first base', async () => {
  const { store } = newStore();
  await store.transaction((t) => t.putNote({ id: 'n1', title: 'A', tags: 'x', content: 'base',
    revision: 4, pending: false }));
  await save(store, 'n1', 'first');
  await save(store, 'n1', 'second');
  const note = await store.getNote('n1');
  assert.strictEqual(note.base_revision, 4);
  assert.strictEqual(note.base_content, 'base');
  assert.strictEqual(note.content, 'second');
  const [op] = await store.listQueue();
  assert.strictEqual(op.base_revision, 4);
});

test('a note created and deleted offline never reaches the server', async () => {
  const { store } = newStore();
  await save(store, 'n1', 'draft');
  await store.setPinned('n1', true);
  let queue = await store.listQueue();
  assert.strictEqual(queue.length, 1, 'the pin folds into the creating save');
  assert.strictEqual(queue[0].note.pinned, true);
  assert.strictEqual(await store.removeLocalNoteAndQueue('n1'), false);
  queue = await store.listQueue();
  assert.deepStrictEqual(queue.map((op) => [op.type, op.client_sequence]), [['noop', 1]]);
  assert.strictEqual(await store.getNote('n1'), undefined);
  const batch = await store.claim();
  assert.deepStrictEqual(batch.request.operations,
    [{ client_sequence: 1, op_id: queue[0].op_id, type: 'noop', note_id: 'n1' }]);
});

test('deleting a synced note queues a delete on its revision', async () => {
  const { store } = newStore();
  await store.transaction((t) => t.putNote({ id: 'n1', title: 'A', tags: '', content: 'c',
    revision: 3, pending: false }));
  assert.strictEqual(await store.removeLocalNoteAndQueue('n1'), true);
  const [op] = await store.listQueue();
  assert.strictEqual(op.type, 'note.delete');
  assert.strictEqual(op.base_revision, 3);
});

test('pins coalesce, and a pin of a synced note waits on its own operation', async () => {
  const { store } = newStore();
  await store.transaction((t) => t.putNote({ id: 'n1', title: 'A', tags: '', content: 'c',
    revision: 2, pending: false }));
  await store.setPinned('n1', true);
  await store.setPinned('n1', false);
  await store.setPinned('n1', true);
  const queue = await store.listQueue();
  assert.strictEqual(queue.length, 1);
  assert.strictEqual(queue[0].type, 'note.pin');
  assert.strictEqual(queue[0].pinned, true);
  assert.strictEqual(queue[0].base_revision, 2);
});

test('preference saves merge their patches, keeping the oldest base of a key', async () => {
  const { store } = newStore();
  await store.queuePrefs({ revision: 3, theme: 'dark', fontSize: '1rem' },
    { theme: 'dark' }, { theme: 'light' });
  await store.queuePrefs({ revision: 4, theme: 'blue', fontSize: '1.1rem' },
    { theme: 'blue', fontSize: '1.1rem' }, { theme: 'dark', fontSize: '1rem' });
  const queue = await store.listQueue();
  assert.strictEqual(queue.length, 1);
  assert.strictEqual(queue[0].note_id, '__prefs__');
  assert.strictEqual(queue[0].base_revision, 3);
  assert.deepStrictEqual(queue[0].prefs._sync_patch, { theme: 'blue', fontSize: '1.1rem' });
  assert.deepStrictEqual(queue[0].prefs._sync_base, { theme: 'light', fontSize: '1rem' });
  assert.strictEqual(queue[0].prefs.revision, undefined);
  assert.strictEqual(await store.hasQueued(TarnOfflineStore.PREFS_NOTE_ID), true);
});

test('claims stop at the operation limit, a second operation of a note, and the byte limit',
  () => {
    const op = (seq, type, noteID, size = 0) => ({ id: seq, client_sequence: seq, op_id: 'op' + seq,
      type, note_id: noteID, base_revision: 1, note: { title: '', tags: '',
        content: 'x'.repeat(size) } });
    const select = (queue, limits) =>
      TarnOfflineStore.selectBatch(queue, 'device_x', Object.assign({ maxOperations: 100,
        maxBytes: 3145728 }, limits)).map((o) => o.client_sequence);

    const many = Array.from({ length: 150 }, (_, i) => op(i + 1, 'note.save', 'n' + i));
    assert.strictEqual(select(many).length, 100);
    assert.deepStrictEqual(select(many, { maxOperations: 1 }), [1]);

    const sameNote = [op(1, 'note.save', 'a'), op(2, 'note.save', 'b'), op(3, 'note.pin', 'a'),
      op(4, 'note.save', 'c')];
    assert.deepStrictEqual(select(sameNote), [1, 2]);
    const prefs = [op(1, 'prefs.save', '__prefs__'), op(2, 'prefs.save', '__prefs__'),
      op(3, 'noop', 'a'), op(4, 'note.save', 'a')];
    assert.deepStrictEqual(select(prefs), [1, 2, 3, 4]);

    const big = [op(1, 'note.save', 'a', 2000000), op(2, 'note.save', 'b', 2000000)];
    assert.deepStrictEqual(select(big), [1], 'the second would pass 3 MiB');
    const huge = [op(1, 'note.save', 'a', 4000000), op(2, 'note.save', 'b', 10)];
    assert.deepStrictEqual(select(huge), [1], 'a single large operation is always sent');
    // Multi-byte characters count as UTF-8 bytes.
    const wide = [op(1, 'note.save', 'a', 0), op(2, 'note.save', 'b', 0)];
    wide[0].note.content = 'é'.repeat(1000000);
    wide[1].note.content = 'é'.repeat(600000);
    assert.deepStrictEqual(select(wide), [1]);
  });

test('a save that raced an acknowledgement adopts the acknowledged revision as its base',
  async () => {
    const { store } = newStore();
    const expected = { id: 'n1', title: 'T', tags: '', content: 'v1', revision: 1,
      pending: true, base_revision: 0 };
    // The acknowledgement committed revision 2 with the same text after the saver read.
    await store.transaction((t) => t.putNote({ id: 'n1', title: 'T', tags: '', content: 'v1',
      revision: 2, pending: false }));
    const record = Object.assign({}, expected, { content: 'v2', base_revision: 1 });
    const { note } = await store.saveLocalNoteAndQueue(record, { expected });
    assert.strictEqual(note.base_revision, 2);
    assert.strictEqual(note.base_content, 'v1');
    const [op] = await store.listQueue();
    assert.strictEqual(op.base_revision, 2);
  });

test('a failing transaction leaves nothing behind', async () => {
  const { store } = newStore();
  await assert.rejects(store.transaction(async (t) => {
    await t.putNote({ id: 'n1', content: 'x' });
    throw new Error('boom');
  }));
  assert.strictEqual(await store.getNote('n1'), undefined);
});

test('a placeholder for unreadable text is never saved over, and deletes at its revision',
  async () => {
    for (const flag of ['undecryptable', 'unreadable']) {
      const { store } = newStore();
      const placeholder = { id: 'x', title: '', tags: '', content: '', revision: 7, pending: false,
        [flag]: true };
      await store.transaction((t) => t.putNote(placeholder));
      const { queued } = await save(store, 'x', 'typed over it');
      assert.strictEqual(queued, false, flag);
      assert.deepStrictEqual(await store.getNote('x'), placeholder, flag);
      assert.deepStrictEqual(await store.listQueue(), [], flag);
      await store.removeLocalNoteAndQueue('x');
      assert.deepStrictEqual((await store.listQueue()).map((op) => [op.type, op.base_revision]),
        [['note.delete', 7]], flag);
    }
  });
