// node --test web/js: push, acknowledgements, conflicts and pull against a small fake
// server that keeps the same rules as the real one (per-device sequences, revisions).
'use strict';

const test = require('node:test');
const assert = require('node:assert');

const { TarnIndexedDB, TarnOfflineStore, TarnMerge, TarnSyncPush, TarnSyncPull } =
  require('../testing/load.js').load('core/idb.js', 'sync/merge.js', 'sync/push.js', 'sync/pull.js');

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
    sent: [], instance: 'inst-1', changes: [], reject: null, blocked: new Set(),
    unavailable: new Map(), readFailures: new Map() };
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
        if (server.blocked.has(op.note_id) && op.type !== 'noop') {
          acknowledged.push(Object.assign(ack, { status: 'blocked',
            code: 'note_file_recovery_blocked', error: 'note file recovery requires attention' }));
          server.records.set(op.client_sequence, ack);
          continue;
        }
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
      const failure = server.readFailures.get(id);
      if (failure) throw httpError(failure.status, failure.body);
      const note = server.notes.get(id);
      return note ? Object.assign({}, note) : null;
    },
    async syncChanges(since) {
      const changes = server.changes.filter((c) => c.sequence > since);
      const last = changes.length ? changes[changes.length - 1].sequence : since;
      return { changes, nextSequence: last, hasMore: false, instance_id: server.instance };
    },
    async bulkNotes(ids) {
      const served = ids.filter((id) => !server.unavailable.has(id));
      return { notes: served.filter((id) => server.notes.has(id)).map((id) => server.notes.get(id)),
        missing: served.filter((id) => !server.notes.has(id)),
        unavailable: ids.filter((id) => server.unavailable.has(id))
          .map((id) => Object.assign({ id }, server.unavailable.get(id))) };
    },
    async listNotes() {
      return Array.from(server.notes.values()).map((n) => {
        const row = Object.assign({}, n);
        delete row.content;
        return row;
      });
    },
  };
  return server;
}

function setup({ now = () => Date.now() } = {}) {
  let counter = 0;
  const store = TarnOfflineStore.create({ db: TarnIndexedDB.openMemory(),
    randomHex: (n) => (++counter).toString(16).padStart(n, '0'), now });
  const server = fakeServer();
  const messages = [];
  const resolverOpened = [];
  const push = TarnSyncPush.create({ store, api: server.api, merge: TarnMerge,
    notify: (m) => messages.push(m), hooks: { openResolver: (id) => resolverOpened.push(id) } });
  const pull = TarnSyncPull.create({ store, api: server.api, notify: (m) => messages.push(m) });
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

// ---- one note never holds up the others -------------------------------------------------

const settledNote = (id, content, revision = 1, extra = {}) => Object.assign({ id, title: 'T',
  tags: '', content, revision, pending: false }, extra);

test('pull: what a bulk read says of each note, and the notes it could not send yet',
  async () => {
    const { store, server, pull } = setup();
    await store.setState('serverInstanceID', 'inst-1');
    await store.transaction(async (t) => {
      for (const id of ['gone', 'waits', 'unreadable']) {
        await t.putNote(settledNote(id, 'local ' + id));
      }
    });
    server.notes.set('fresh', { id: 'fresh', title: 'F', tags: '', content: 'server',
      revision: 2 });
    server.notes.set('waits', { id: 'waits', title: 'W', tags: '', content: 'healed',
      revision: 4 });
    server.unavailable.set('waits', { code: 'note_file_recovery_blocked',
      error: 'note file recovery requires attention' });
    server.unavailable.set('unreadable', { code: 'load_note_failed', error: 'could not load note',
      note: { id: 'unreadable', title: 'Broken', tags: 'x', revision: 3,
        updated_at: '2026-01-02T00:00:00Z' } });
    server.unavailable.set('bare', { code: 'load_note_failed', error: 'could not load note' });
    server.unavailable.set('turns', { code: 'note_file_recovery_blocked', error: 'pending' });
    server.changes = ['fresh', 'gone', 'waits', 'unreadable', 'bare', 'turns'].map((id, i) =>
      ({ sequence: i + 1, note_id: id, revision: 3 + i, deleted: false }));
    await pull.pull();

    assert.strictEqual((await store.getNote('fresh')).content, 'server');
    assert.strictEqual(await store.getNote('gone'), undefined);
    // Waiting on the server: the local copy stays as it was, and the wait is remembered.
    assert.deepStrictEqual(await store.getNote('waits'), settledNote('waits', 'local waits'));
    const waiting = await store.getState('unavailableNote:waits');
    assert.strictEqual(waiting.code, 'note_file_recovery_blocked');
    assert.deepStrictEqual((await store.listWaitingOnServer()).map((w) => w.note_id),
      ['turns', 'waits']);
    // Unreadable: a placeholder with the server's row (or what the feed said), no text.
    const unreadable = await store.getNote('unreadable');
    assert.deepStrictEqual([unreadable.unreadable, unreadable.title, unreadable.revision,
      unreadable.content, unreadable.pending], [true, 'Broken', 3, '', false]);
    const bare = await store.getNote('bare');
    assert.deepStrictEqual([bare.unreadable, bare.revision, bare.title], [true, 7, '']);
    assert.strictEqual(await store.getState('syncSequence'), 6);

    // The feed has nothing new, yet every pull asks for the waiting note again, until it
    // comes; then the wait is over.
    const asked = [];
    const bulk = server.api.bulkNotes;
    server.api.bulkNotes = async (ids) => {
      asked.push(ids.join());
      return bulk(ids);
    };
    // One that turns out unreadable becomes a placeholder at the revision the feed named.
    server.unavailable.set('turns', { code: 'load_note_failed', error: 'could not load note' });
    await pull.pull();
    assert.deepStrictEqual(asked, ['turns,waits']);
    assert.strictEqual((await store.getNote('waits')).content, 'local waits');
    assert.deepStrictEqual([(await store.getNote('turns')).unreadable,
      (await store.getNote('turns')).revision], [true, 8]);
    server.unavailable.delete('waits');
    await pull.pull();
    assert.strictEqual((await store.getNote('waits')).content, 'healed');
    assert.strictEqual(await store.getState('unavailableNote:waits'), undefined);
    await pull.pull();
    assert.deepStrictEqual(asked, ['turns,waits', 'waits']);
  });

test('a first sync completes while notes wait on the server or cannot be read', async () => {
  const { store, server, pull } = setup();
  for (const id of ['a', 'b', 'c']) {
    server.notes.set(id, { id, title: id.toUpperCase(), tags: '', content: id, revision: 1,
      updated_at: '2026-01-01T00:00:00Z' });
  }
  server.unavailable.set('b', { code: 'note_file_recovery_blocked', error: 'pending',
    note: { id: 'b', title: 'B', revision: 1 } });
  server.unavailable.set('c', { code: 'load_note_failed', error: 'could not load note' });
  await pull.pull();
  assert.strictEqual((await store.getNote('a')).content, 'a');
  assert.strictEqual(await store.getNote('b'), undefined);
  assert.deepStrictEqual(await store.listWaitingOnServer(), [{ note_id: 'b',
    code: 'note_file_recovery_blocked', error: 'pending', since: (await store.getState(
      'unavailableNote:b')).since, note: { id: 'b', title: 'B',
      updated_at: '2026-01-01T00:00:00Z', revision: 1 } }]);
  // The list gave the unreadable note's row: its title and date stay known.
  const c = await store.getNote('c');
  assert.deepStrictEqual([c.unreadable, c.title, c.updated_at], [true, 'C',
    '2026-01-01T00:00:00Z']);
  assert.strictEqual(await store.getState('serverReconciliationRequired'), undefined);
  server.unavailable.delete('b');
  await pull.pull();
  assert.strictEqual((await store.getNote('b')).content, 'b');
  assert.deepStrictEqual(await store.listWaitingOnServer(), []);
});

test('a placeholder never replaces readable text of the same revision', async () => {
  const { store, server, pull } = setup();
  await store.setState('serverInstanceID', 'inst-1');
  await store.transaction((t) => t.putNote(settledNote('n', 'readable here', 4)));
  server.notes.set('n', { id: 'n', title: '', tags: '', content: '', revision: 4,
    undecryptable: true });
  await pull.snapshot('inst-1');
  assert.strictEqual((await store.getNote('n')).content, 'readable here');
  server.notes.set('n', { id: 'n', title: '', tags: '', content: '', revision: 5,
    undecryptable: true });
  await pull.snapshot('inst-1');
  assert.strictEqual((await store.getNote('n')).undecryptable, true);
});

test('lost revisions: differing local text of a lost revision is kept as a conflict copy',
  async () => {
    const cases = [
      // [local revision, local content, lost revisions, server content, copy expected]
      [3, 'mine', [3], 'from the file', true],
      [3, 'same', [3], 'same', false],
      [2, 'mine', [3], 'from the file', false],
      [3, 'mine', undefined, 'from the file', false],
    ];
    for (const [revision, content, lost, remoteContent, copied] of cases) {
      const { store, server, pull, messages } = setup();
      await store.setState('serverInstanceID', 'inst-1');
      await store.transaction((t) => t.putNote(settledNote('n', content, revision)));
      server.notes.set('n', { id: 'n', title: 'T', tags: '', content: remoteContent,
        revision: 6, lost_revisions: lost });
      server.changes = [{ sequence: 1, note_id: 'n', revision: 6, deleted: false }];
      await pull.pull();
      const label = JSON.stringify([revision, content, lost]);
      assert.strictEqual((await store.getNote('n')).content, remoteContent, label);
      const copies = (await store.listNotes()).filter((n) => n.id !== 'n');
      const queue = await store.listQueue();
      if (!copied) {
        assert.deepStrictEqual([copies, queue, messages], [[], [], []], label);
        continue;
      }
      assert.deepStrictEqual(copies.map((n) => [n.title, n.content, n.pending]),
        [['T (conflict copy)', content, true]], label);
      assert.deepStrictEqual(queue.map((op) => [op.type, op.note_id, op.base_revision]),
        [['note.save', copies[0].id, 0]], label);
      assert.deepStrictEqual(messages, ['A conflict copy was created so your changes are safe.']);
    }
  });

test('a blocked note is held, never spins, keeps later edits in order, and goes out later',
  async () => {
    let clock = Date.parse('2026-03-01T10:00:00Z');
    const { store, server, push, pull, messages } = setup({ now: () => clock });
    await store.setState('serverInstanceID', 'inst-1');
    server.blocked.add('held');
    server.notes.set('held', { id: 'held', title: 'T', tags: '', content: 'base', revision: 1 });
    await store.transaction((t) => t.putNote(settledNote('held', 'base', 1)));
    await saveLocal(store, 'held', 'first');
    await saveLocal(store, 'other', 'goes through');
    assert.strictEqual(await push.flush(), 2);
    assert.strictEqual(server.notes.get('other').content, 'goes through');
    assert.deepStrictEqual(await store.listQueue(), []);
    let held = await store.getState('heldSync:held');
    assert.deepStrictEqual([held.attempts, held.code, held.retry_at, held.ops.map((o) => o.type)],
      [1, 'note_file_recovery_blocked', '2026-03-01T10:00:30.000Z', ['note.save']]);

    // Protected from pulls while held; edits join the held list in order, merging like
    // unsent operations in the queue.
    server.changes = [{ sequence: 1, note_id: 'held', revision: 1, deleted: false }];
    await pull.pull();
    assert.strictEqual((await store.getNote('held')).content, 'first');
    await saveLocal(store, 'held', 'second');
    await store.setPinned('held', true);
    await saveLocal(store, 'held', 'third');
    held = await store.getState('heldSync:held');
    assert.deepStrictEqual(held.ops.map((o) => [o.type, o.note ? o.note.content : o.pinned]),
      [['note.save', 'third'], ['note.pin', true]]);
    assert.deepStrictEqual(await store.listQueue(), []);
    assert.strictEqual(await store.nextHeldRetry(), Date.parse(held.retry_at));

    // Before the back-off has passed, nothing of the note is sent.
    const sentBefore = server.sent.length;
    assert.strictEqual(await push.flush(), 0);
    assert.strictEqual(server.sent.length, sentBefore);

    // Due: back as new operations; still blocked, so held again and waiting longer.
    clock += 30000;
    await push.flush();
    held = await store.getState('heldSync:held');
    assert.deepStrictEqual([held.attempts, held.retry_at, held.since],
      [2, '2026-03-01T10:01:30.000Z', '2026-03-01T10:00:00.000Z']);
    assert.deepStrictEqual(held.ops.map((o) => o.type), ['note.save', 'note.pin']);

    // Healed: the operations go out in their order and the note settles.
    server.blocked.delete('held');
    clock += 60000;
    await push.flush();
    assert.strictEqual(await store.getState('heldSync:held'), undefined);
    assert.deepStrictEqual(await store.listQueue(), []);
    const sentForHeld = server.sent.filter((s) => s.type !== 'noop' &&
      s.client_sequence > 2 && server.records.get(s.client_sequence).status !== 'blocked');
    assert.deepStrictEqual(sentForHeld.map((s) => s.type), ['note.save', 'note.pin']);
    assert.strictEqual(server.notes.get('held').content, 'third');
    const opIDs = server.sent.map((s) => s.op_id);
    assert.strictEqual(new Set(opIDs).size, opIDs.length, 'every resend is a new operation');
    assert.deepStrictEqual(messages, [], 'no sequence gap had to be repaired');
    const note = await store.getNote('held');
    assert.deepStrictEqual([note.pending, note.pinned, note.content], [false, true, 'third']);
  });

test('deleting a held note keeps only the delete waiting; a never-synced one just goes',
  async () => {
    const { store, server, push } = setup();
    server.blocked.add('synced');
    server.blocked.add('new');
    await store.transaction((t) => t.putNote(settledNote('synced', 'v1', 4)));
    await saveLocal(store, 'synced', 'v2');
    await saveLocal(store, 'new', 'draft');
    await push.flush();
    await store.removeLocalNoteAndQueue('synced');
    await store.removeLocalNoteAndQueue('new');
    const held = await store.getState('heldSync:synced');
    assert.deepStrictEqual(held.ops, [{ type: 'note.delete', note_id: 'synced',
      base_revision: 4 }]);
    assert.strictEqual(await store.getState('heldSync:new'), undefined);
    assert.deepStrictEqual((await store.listWaitingOnServer()).map((w) => w.note_id), ['synced']);
  });

test('a save conflict with a note this device cannot read keeps the local text as a copy',
  async () => {
    const { store, server, push, messages, resolverOpened } = setup();
    await store.transaction((t) => t.putNote(settledNote('n', 'a\nb', 1)));
    server.notes.set('n', { id: 'n', title: '', tags: '', content: '', revision: 2,
      undecryptable: true });
    await saveLocal(store, 'n', 'a\nb\nc');
    await push.flush();
    assert.deepStrictEqual(resolverOpened, []);
    assert.strictEqual((await store.getNote('n')).undecryptable, true);
    const copy = (await store.listNotes()).find((n) => n.id !== 'n');
    assert.strictEqual(copy.content, 'a\nb\nc');
    assert.strictEqual(server.notes.get(copy.id).content, 'a\nb\nc');
    assert.deepStrictEqual(messages, ['A conflict copy was created so your changes are safe.']);
  });

test('a conflict with a note the server cannot load keeps the local text as a copy; any ' +
  'other failure to read it ends the push with the edit still queued', async () => {
  const cases = [
    { status: 500, body: { code: 'load_note_failed', error: 'could not load note' },
      unreadable: true },
    { status: 500, body: { code: 'internal_error', error: 'internal server error' } },
    { status: 503, body: { code: 'note_file_recovery_blocked',
      error: 'note file recovery requires attention' } },
  ];
  for (const failure of cases) {
    const { store, server, push, messages, resolverOpened } = setup();
    await store.transaction((t) => t.putNote(settledNote('n', 'a\nb', 1,
      { created_at: '2026-01-02T03:04:05Z' })));
    server.notes.set('n', { id: 'n', title: 'T', tags: '', content: 'a\nB', revision: 2 });
    server.readFailures.set('n', failure);
    await saveLocal(store, 'n', 'a\nb\nc');
    if (!failure.unreadable) {
      await assert.rejects(push.flush(), (err) => err.code === failure.body.code);
      const [queued] = await store.listQueue();
      assert.deepStrictEqual([queued.type, queued.note.content], ['note.save', 'a\nb\nc']);
      assert.deepStrictEqual([(await store.getNote('n')).content, messages], ['a\nb\nc', []]);
      continue;
    }
    await push.flush();
    // At the revision the conflict named, never merged with the empty text it stands for.
    const note = await store.getNote('n');
    assert.deepStrictEqual([note.unreadable, note.revision, note.pending, note.content,
      note.created_at], [true, 2, false, '', '2026-01-02T03:04:05Z']);
    assert.strictEqual(server.notes.get('n').content, 'a\nB');
    const copy = (await store.listNotes()).find((n) => n.id !== 'n');
    assert.strictEqual(server.notes.get(copy.id).content, 'a\nb\nc');
    assert.deepStrictEqual([messages, resolverOpened, await store.listQueue()],
      [['A conflict copy was created so your changes are safe.'], [], []]);
  }
});

test('a compacted save whose note the server cannot load keeps the local text as a copy',
  async () => {
    const { store, server, push, messages } = setup();
    await store.transaction((t) => t.putNote(settledNote('n', 'old', 4)));
    server.readFailures.set('n', { status: 500, body: { code: 'load_note_failed' } });
    await saveLocal(store, 'n', 'mine');
    const [op] = await store.listQueue();
    await push.applyAcknowledgement(op, { client_sequence: op.client_sequence, op_id: op.op_id,
      status: 'compacted' });
    const note = await store.getNote('n');
    assert.deepStrictEqual([note.unreadable, note.revision, note.pending], [true, 4, false]);
    const queue = await store.listQueue();
    assert.deepStrictEqual(queue.map((q) => [q.type, q.note.content]), [['note.save', 'mine']]);
    assert.notStrictEqual(queue[0].note_id, 'n');
    assert.deepStrictEqual(messages, ['A conflict copy was created so your changes are safe.']);
  });
