// node --test web/js: push, acknowledgements, conflicts and pull against a small fake
// server that keeps the same rules as the real one (per-device sequences, revisions).
'use strict';

const test = require('node:test');
const assert = require('node:assert');

require('../core/idb.js');
require('../core/offline-store.js');
require('../merge.js');
require('./push.js');
require('./pull.js');
const { TarnIndexedDB, TarnOfflineStore, TarnMerge, TarnSyncPush, TarnSyncPull } = globalThis;

function httpError(status, body) {
  const err = new Error((body && body.error) || 'failed');
  err.status = status;
  err.code = (body && body.code) || '';
  err.body = body;
  return err;
}

// The server side: notes by ID, the device's last applied sequence and the record of its
// operations (sequence → acknowledgement). As on the real server, a re-sent operation is
// answered from the record, and a new operation whose ID the device used before is refused
// for good, whatever its type, after the operations before it in the batch were applied.
function fakeServer() {
  const server = { notes: new Map(), lastSequence: 0, records: new Map(), pushes: [],
    sent: [], instance: 'inst-1', changes: [], reject: null };
  const invalid = (error) => httpError(400, { error, code: 'invalid_sync_operation',
    permanent: true });
  server.api = {
    async push(body) {
      server.pushes.push(body.operations.map((o) => o.client_sequence));
      for (const op of body.operations) {
        server.sent.push({ client_sequence: op.client_sequence, op_id: op.op_id, type: op.type });
      }
      const acknowledged = [];
      for (const op of body.operations) {
        if (server.reject && server.reject(op)) throw invalid('invalid note save operation');
      }
      for (const op of body.operations) {
        if (op.client_sequence <= server.lastSequence) {
          const record = server.records.get(op.client_sequence);
          if (!record || record.op_id !== op.op_id) {
            throw httpError(409, { code: 'invalid_replayed_operation',
              expected_sequence: server.lastSequence + 1 });
          }
          acknowledged.push(record);
          continue;
        }
        if (op.client_sequence !== server.lastSequence + 1) {
          throw httpError(409, { acknowledged, expected_sequence: server.lastSequence + 1 });
        }
        if (Array.from(server.records.values()).some((r) => r.op_id === op.op_id)) {
          throw invalid('operation id was already used');
        }
        server.lastSequence = op.client_sequence;
        const ack = { client_sequence: op.client_sequence, op_id: op.op_id, status: 'applied' };
        const current = server.notes.get(op.note_id);
        const revision = current ? current.revision : 0;
        if (op.type === 'note.save') {
          if (op.base_revision !== revision) {
            acknowledged.push(Object.assign(ack, { status: 'conflict', current_revision: revision }));
            server.records.set(op.client_sequence, ack);
            continue;
          }
          server.notes.set(op.note_id, { id: op.note_id, title: op.title, tags: op.tags,
            content: op.content, revision: revision + 1, pinned: false });
          ack.revision = revision + 1;
        }
        server.records.set(op.client_sequence, ack);
        acknowledged.push(ack);
      }
      return { acknowledged, expected_sequence: server.lastSequence + 1 };
    },
    async getNoteOrNull(id) {
      const note = server.notes.get(id);
      return note ? Object.assign({}, note) : null;
    },
    async syncChanges(since) {
      const changes = server.changes.filter((c) => c.sequence > since);
      const last = changes.length ? changes[changes.length - 1].sequence : since;
      return { changes, nextSequence: last, hasMore: false, instance_id: server.instance };
    },
    async bulkNotes(ids) {
      return { notes: ids.filter((id) => server.notes.has(id)).map((id) => server.notes.get(id)),
        missing: ids.filter((id) => !server.notes.has(id)) };
    },
    async listNotes() {
      return Array.from(server.notes.values()).map((n) => ({ id: n.id, revision: n.revision }));
    },
  };
  return server;
}

function setup() {
  let counter = 0;
  const store = TarnOfflineStore.create({ db: TarnIndexedDB.openMemory(),
    randomHex: (n) => (++counter).toString(16).padStart(n, '0') });
  const server = fakeServer();
  const messages = [];
  const resolverOpened = [];
  const push = TarnSyncPush.create({ store, api: server.api, merge: TarnMerge,
    notify: (m) => messages.push(m), hooks: { openResolver: (id) => resolverOpened.push(id) } });
  const pull = TarnSyncPull.create({ store, api: server.api });
  return { store, server, push, pull, messages, resolverOpened };
}

async function saveLocal(store, id, content, title = 'T') {
  const stored = await store.getNote(id);
  return store.saveLocalNoteAndQueue(store.localRecord(stored, { id, title, tags: '', content }));
}

test('a push answered with a sequence gap renumbers the queue from the expected sequence',
  async () => {
    const { store, server, push, messages } = setup();
    await store.setState('clientSequence', 8);
    await saveLocal(store, 'a', 'one');
    await saveLocal(store, 'b', 'two');
    server.lastSequence = 6;
    assert.strictEqual(await push.flush(), 2);
    assert.deepStrictEqual(server.pushes, [[9, 10], [7, 8]]);
    assert.deepStrictEqual(messages, ['Recovered a local sync gap. Retrying your changes.']);
    assert.strictEqual(await store.getState('clientSequence'), 8);
    assert.deepStrictEqual(await store.listQueue(), []);
    const note = await store.getNote('a');
    assert.strictEqual(note.revision, 1);
    assert.strictEqual(note.pending, false);
  });

test('a single operation refused as permanent is quarantined and the rest continues',
  async () => {
    const { store, server, push, messages } = setup();
    await saveLocal(store, 'bad', 'x');
    await saveLocal(store, 'good', 'y');
    server.reject = (op) => op.note_id === 'bad' && op.type === 'note.save';
    await push.flush();
    // The batch of two failed, then one by one: the bad one became a noop that still used
    // its sequence, and the good one was applied after it.
    assert.deepStrictEqual(server.pushes, [[1, 2], [1], [1], [2]]);
    assert.deepStrictEqual(messages, ['A local change needs attention before it can sync.']);
    assert.strictEqual(server.lastSequence, 2);
    assert.ok(server.notes.has('good'));
    assert.ok(!server.notes.has('bad'));
    const rejected = await store.getState('rejectedSync:bad');
    assert.strictEqual(rejected.type, 'note.save');
    assert.strictEqual(rejected.reason, 'invalid note save operation');
  });

test('an operation refused for reusing its ID gives its place to a no-op under a new ID',
  async () => {
    const { store, server, push, messages } = setup();
    await store.setState('clientSequence', 3);
    await saveLocal(store, 'old', 'reused');
    await saveLocal(store, 'next', 'after it');
    const [reused] = await store.listQueue();
    // The server recorded that ID before, under another sequence (say, before a restore).
    server.lastSequence = 3;
    for (const sequence of [1, 2, 3]) {
      server.records.set(sequence, { client_sequence: sequence, status: 'applied',
        op_id: sequence === 2 ? reused.op_id : 'other-' + sequence });
    }
    assert.strictEqual(await push.flush(), 2);
    const filled = server.sent.filter((s) => s.client_sequence === 4).pop();
    assert.strictEqual(filled.type, 'noop');
    assert.notStrictEqual(filled.op_id, reused.op_id);
    assert.strictEqual(server.records.get(4).op_id, filled.op_id);
    assert.strictEqual(server.lastSequence, 5);
    assert.strictEqual(server.notes.get('next').content, 'after it');
    assert.ok(!server.notes.has('old'));
    assert.deepStrictEqual(messages, ['A local change needs attention before it can sync.']);
    const rejected = await store.getState('rejectedSync:old');
    assert.strictEqual(rejected.op_id, reused.op_id);
    assert.strictEqual(rejected.reason, 'operation id was already used');
    assert.deepStrictEqual(await store.listQueue(), []);
  });

test('save conflicts: different lines merge, the same line opens the resolver', async () => {
  for (const [remoteText, wantMerged] of [['a\nb\nC', 'A\nb\nC'], ['a\nB!\nc', null]]) {
    const { store, server, push, messages, resolverOpened } = setup();
    await store.transaction((t) => t.putNote({ id: 'n', title: 'T', tags: '', content: 'a\nb\nc',
      revision: 1, pending: false }));
    server.notes.set('n', { id: 'n', title: 'T', tags: '', content: remoteText, revision: 2 });
    server.lastSequence = 0;
    await saveLocal(store, 'n', wantMerged ? 'A\nb\nc' : 'a\nB?\nc');
    await push.flush();
    if (wantMerged) {
      assert.deepStrictEqual(messages, ['Merged your non-overlapping changes.']);
      assert.strictEqual(server.notes.get('n').content, wantMerged);
      assert.strictEqual(server.notes.get('n').revision, 3);
      const local = await store.getNote('n');
      assert.strictEqual(local.content, wantMerged);
      assert.strictEqual(local.pending, false);
    } else {
      assert.deepStrictEqual(messages, ['Conflicting edits need your review.']);
      assert.deepStrictEqual(resolverOpened, ['n']);
      const conflict = await store.getState('unresolvedConflict:n');
      assert.strictEqual(conflict.local.content, 'a\nB?\nc');
      assert.strictEqual(conflict.remote.content, 'a\nB!\nc');
      assert.strictEqual(conflict.base.content, 'a\nb\nc');
      assert.strictEqual((await store.getNote('n')).content, 'a\nB!\nc');
      assert.deepStrictEqual(await store.listQueue(), []);
    }
  }
});

test('a save of a note deleted on the server is parked for the resolver', async () => {
  const { store, push, resolverOpened } = setup();
  await store.transaction((t) => t.putNote({ id: 'n', title: 'T', tags: '', content: 'old',
    revision: 3, pending: false }));
  await saveLocal(store, 'n', 'mine');
  await push.flush();
  assert.deepStrictEqual(resolverOpened, ['n']);
  const conflict = await store.getState('unresolvedConflict:n');
  assert.strictEqual(conflict.kind, 'remote-deleted');
  assert.strictEqual(conflict.local.content, 'mine');
  assert.strictEqual((await store.getNote('n')).content, 'mine');
});

test('an acknowledgement for a row that changed meanwhile is ignored', async () => {
  const { store, push } = setup();
  await saveLocal(store, 'n', 'v1');
  const [op] = await store.listQueue();
  await saveLocal(store, 'n', 'v2'); // coalesces: same op, new payload
  await push.applyAcknowledgement(op, { op_id: op.op_id, client_sequence: 1, status: 'applied',
    revision: 1 });
  const [still] = await store.listQueue();
  assert.strictEqual(still.note.content, 'v2');
  assert.strictEqual((await store.getNote('n')).pending, true);
});

test('pull: a cursor that does not advance while more is promised pauses', async () => {
  const { store, server, pull } = setup();
  await store.setState('serverInstanceID', 'inst-1');
  await store.setState('syncSequence', 12);
  server.api.syncChanges = async () => ({ changes: [], nextSequence: 12, hasMore: true,
    instance_id: 'inst-1' });
  await assert.rejects(pull.pull(), {
    code: 'sync_no_progress',
    message: 'Sync paused because the server cursor did not advance (since 12, next 12). ' +
      'Your local changes are kept. Reload or use Retry to try again.',
  });
});

test('pull: a new server identity rebuilds quietly, or pauses while work is queued',
  async () => {
    const { store, server, pull } = setup();
    await store.setState('serverInstanceID', 'old');
    await store.transaction((t) => t.putNote({ id: 'gone', title: '', tags: '', content: 'x',
      revision: 4, pending: false }));
    server.notes.set('kept', { id: 'kept', title: 'K', tags: '', content: 'k', revision: 1 });
    await pull.pull();
    assert.strictEqual(await store.getNote('gone'), undefined);
    assert.strictEqual((await store.getNote('kept')).content, 'k');
    assert.strictEqual(await store.getState('serverInstanceID'), 'inst-1');
    assert.strictEqual(await store.getState('serverReconciliationRequired'), undefined);

    await saveLocal(store, 'mine', 'unsynced');
    server.instance = 'inst-2';
    await assert.rejects(pull.pull(), {
      code: 'server_instance_changed',
      message: 'The server database changed. Sync is paused to protect your unsynced edits. ' +
        'Restore the previous database and notes directory, then choose Retry.',
    });
    assert.strictEqual((await store.getNote('mine')).content, 'unsynced');
  });

test('pull applies changes but never overwrites a guarded or pending note', async () => {
  const { store, server, pull } = setup();
  await store.setState('serverInstanceID', 'inst-1');
  server.notes.set('a', { id: 'a', title: 'A', tags: '', content: 'server a', revision: 2 });
  server.notes.set('b', { id: 'b', title: 'B', tags: '', content: 'server b', revision: 5 });
  server.changes = [
    { sequence: 1, note_id: 'a', revision: 2, deleted: false },
    { sequence: 2, note_id: 'b', revision: 5, deleted: false },
    { sequence: 3, note_id: 'c', revision: 2, deleted: true },
  ];
  await store.transaction((t) => t.putNote({ id: 'c', title: 'C', tags: '', content: 'c',
    revision: 1, pending: false }));
  await saveLocal(store, 'b', 'local b');
  await pull.pull();
  assert.strictEqual((await store.getNote('a')).content, 'server a');
  assert.strictEqual((await store.getNote('b')).content, 'local b');
  assert.strictEqual(await store.getNote('c'), undefined);
  assert.strictEqual(await store.getState('syncSequence'), 3);
});

test('a rebuild never deletes a note made after its list was read', async () => {
  const { store, server, pull } = setup();
  server.notes.set('old', { id: 'old', title: 'O', tags: '', content: 'o', revision: 1 });
  // The list is read, then, while the downloads run, a note is created and acknowledged.
  const bulk = server.api.bulkNotes;
  server.api.bulkNotes = async (ids) => {
    await store.transaction((t) => t.putNote({ id: 'fresh', title: 'F', tags: '', content: 'f',
      revision: 1, pending: false }));
    return bulk(ids);
  };
  await pull.snapshot('inst-1');
  assert.strictEqual((await store.getNote('fresh')).content, 'f');
  assert.strictEqual((await store.getNote('old')).content, 'o');
  // A later rebuild whose list lacks a note it knew about does delete it.
  server.api.bulkNotes = bulk;
  server.notes.delete('old');
  await pull.snapshot('inst-1');
  assert.strictEqual(await store.getNote('old'), undefined);
});

test('a preference conflict keeps changes made elsewhere and re-queues the safe part',
  async () => {
    const { store, server, push, messages } = setup();
    const bind = (key) => ({ steps: [{ key, modifiers: ['Mod'] }] });
    server.api.getPrefs = async () => ({ revision: 9, theme: 'blue', fontSize: '1rem',
      keyboardShortcuts: { 'note.save': bind('s'), 'view.zen': bind('z') } });
    await store.queuePrefs({ revision: 7, theme: 'dark', fontSize: '1.1rem' }, {
      theme: 'dark',
      fontSize: '1.1rem',
      keyboardShortcuts: { 'note.save': bind('k'), 'view.zen': bind('y') },
    }, {
      theme: 'light',
      fontSize: '1rem',
      keyboardShortcuts: { 'note.save': bind('s'), 'view.zen': bind('x') },
    });
    const [op] = await store.listQueue();
    await push.applyAcknowledgement(op, { op_id: op.op_id, client_sequence: op.client_sequence,
      status: 'conflict', current_revision: 9 });
    assert.deepStrictEqual(messages,
      ['Some preferences changed on another device. Those settings were kept.']);
    const [again] = await store.listQueue();
    assert.notStrictEqual(again.op_id, op.op_id);
    assert.strictEqual(again.base_revision, 9);
    // theme changed elsewhere (light → blue) stays blue; fontSize still had its base value.
    assert.deepStrictEqual(Object.keys(again.prefs._sync_patch).sort(),
      ['fontSize', 'keyboardShortcuts']);
    assert.strictEqual(again.prefs._sync_patch.fontSize, '1.1rem');
    assert.strictEqual(again.prefs.theme, 'blue');
    // Entry by entry: note.save still had its base binding, view.zen was changed elsewhere.
    assert.deepStrictEqual(again.prefs._sync_patch.keyboardShortcuts,
      { 'note.save': bind('k'), 'view.zen': bind('z') });
    assert.strictEqual(again.prefs._sync_base.fontSize, '1rem');
  });
