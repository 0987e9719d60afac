// node --test web/js: the save loop over the offline store's in-memory twin.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');

const { TarnIndexedDB, TarnOfflineStore, TarnNoteSaver } = require('../testing/load.js')
  .load('core/idb.js', 'core/offline-store.js', 'editor/note-saver.js');

// Timers driven by the test: advance(ms) runs what falls due, letting saves finish between.
function fakeClock() {
  let now = 0;
  let nextID = 1;
  const pending = new Map();
  const flush = async () => {
    for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r));
  };
  return {
    now: () => now,
    timers: {
      setTimeout(fn, ms) {
        const id = nextID++;
        pending.set(id, { at: now + ms, fn });
        return id;
      },
      clearTimeout(id) {
        pending.delete(id);
      },
    },
    async advance(ms) {
      const end = now + ms;
      for (;;) {
        const due = [...pending.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        pending.delete(due[0]);
        now = due[1].at;
        due[1].fn();
        await flush();
      }
      now = end;
      await flush();
    },
    flush,
  };
}

function setup({ autoSave = true, failWrites = false } = {}) {
  let counter = 0;
  const store = TarnOfflineStore.create({
    db: TarnIndexedDB.openMemory(),
    randomHex: (n) => (++counter).toString(16).padStart(n, '0'),
  });
  const clock = fakeClock();
  const editor = { title: '', tags: '', content: '' };
  const session = {
    noteID: '', revision: 0, baseRevision: null, base: null, generation: 1,
    isDirty: false, savedSnapshot: null,
  };
  const log = { writes: 0, syncs: 0, syncTimes: [], writeTimes: [], statuses: [], warnings: [] };
  const storeView = Object.assign({}, store, {
    async saveLocalNoteAndQueue(record, opts) {
      if (failWrites) throw new Error('QuotaExceededError');
      log.writes++;
      log.writeTimes.push(clock.now());
      return store.saveLocalNoteAndQueue(record, opts);
    },
  });
  const saver = TarnNoteSaver.create({
    store: storeView,
    session,
    readEditor: () => editor,
    requestSync: async () => {
      log.syncs++;
      log.syncTimes.push(clock.now());
    },
    autoSave: () => autoSave,
    timers: clock.timers,
    now: () => new Date(1700000000000 + clock.now()),
    onStatus: (s) => log.statuses.push(s),
    onWarning: (w) => log.warnings.push(w),
  });
  const type = (text) => {
    editor.content += text;
    saver.schedule();
  };
  return { store, clock, editor, session, saver, log, type };
}

// Opens a stored, settled note in the session as the editor would.
function openNote(env, note) {
  Object.assign(env.editor, { title: note.title, tags: note.tags, content: note.content });
  Object.assign(env.session, {
    noteID: note.id, revision: note.revision, baseRevision: note.revision,
    base: { title: note.title, tags: note.tags, content: note.content },
    generation: env.session.generation + 1, isDirty: false,
    savedSnapshot: { title: note.title, tags: note.tags, content: note.content },
  });
}

async function putSettled(store, note) {
  await store.transaction((t) => t.putNote(Object.assign({ pending: false, base_revision: null,
    base_title: null, base_tags: null, base_content: null, filename: note.id + '.md' }, note)));
}

test('steady typing: local saves only in pauses, one sync 2 s after the last key', async () => {
  const env = setup();
  env.editor.title = 'Cadence';
  // Ten seconds of typing, a key every 100 ms, with a 300 ms pause after every second.
  for (let second = 0; second < 10; second++) {
    for (let k = 0; k < 10; k++) {
      env.type('x');
      await env.clock.advance(100);
    }
    await env.clock.advance(200); // the 300 ms pause (100 ms already passed)
  }
  assert.equal(env.log.writes, 10, 'one local save per pause');
  assert.equal(env.log.syncs, 0, 'no sync while typing goes on');
  const lastKey = env.clock.now() - 300;
  await env.clock.advance(5000);
  assert.equal(env.log.syncs, 1);
  assert.equal(env.log.syncTimes[0], lastKey + 2000);
  // The full save found nothing new to write: the last local save had the same text.
  assert.equal(env.log.writes, 10);
  const queue = await env.store.listQueue();
  assert.equal(queue.length, 1, 'unsent saves coalesce into one operation');
  assert.equal(queue[0].note.content, 'x'.repeat(100));
});

test('without auto-save only local saves run, and no sync is asked for', async () => {
  const env = setup({ autoSave: false });
  env.type('a');
  await env.clock.advance(10000);
  assert.equal(env.log.writes, 1);
  assert.equal(env.log.syncs, 0);
});

test('a save of the last saved text writes nothing', async () => {
  const env = setup();
  env.editor.content = 'same';
  assert.equal(await env.saver.save({ sync: false }), true);
  assert.equal(env.log.writes, 1);
  assert.equal(await env.saver.save(), true);
  assert.equal(env.log.writes, 1);
  env.editor.title = '   ';
  assert.equal(await env.saver.save({ sync: false }), true);
  assert.equal(env.log.writes, 1, 'a blank title saves as "Untitled", as before');
});

test('a new note gets an ID; title and tags are trimmed', async () => {
  const env = setup();
  Object.assign(env.editor, { title: '  Plan ', tags: ' a, b ', content: 'body' });
  await env.saver.save({ sync: false });
  assert.match(env.session.noteID, /^[0-9a-f]{32}$/);
  const note = await env.store.getNote(env.session.noteID);
  assert.equal(note.title, 'Plan');
  assert.equal(note.tags, 'a, b');
  assert.equal(note.pending, true);
  assert.equal(note.base_revision, 0);
  assert.equal(note.filename, env.session.noteID + '.md');
});

test('edits while a save is unsent keep the first base revision and base content', async () => {
  const env = setup();
  await putSettled(env.store, { id: 'n1', title: 'T', tags: '', content: 'server text', revision: 4 });
  openNote(env, await env.store.getNote('n1'));
  env.editor.content = 'first edit';
  await env.saver.save({ sync: false });
  env.editor.content = 'second edit';
  await env.saver.save({ sync: false });
  const note = await env.store.getNote('n1');
  assert.equal(note.content, 'second edit');
  assert.equal(note.base_revision, 4);
  assert.equal(note.base_content, 'server text');
  const [op] = await env.store.listQueue();
  assert.equal(op.base_revision, 4);
});

test('a note replaced by a pull under a clean editor is saved on the editor\'s base', async () => {
  const env = setup();
  await putSettled(env.store, { id: 'n1', title: 'T', tags: '', content: 'a\nb\n', revision: 4 });
  openNote(env, await env.store.getNote('n1'));
  // A pull stores another device's edit while the editor stays open and clean.
  await putSettled(env.store, { id: 'n1', title: 'T', tags: '', content: 'a\nREMOTE\n', revision: 5 });
  env.editor.content = 'LOCAL\nb\n';
  await env.saver.save({ sync: false });
  const note = await env.store.getNote('n1');
  const [op] = await env.store.listQueue();
  assert.equal(op.base_revision, 4, 'the server must see a conflict, not an overwrite');
  assert.equal(note.base_revision, 4);
  assert.equal(note.base_content, 'a\nb\n', 'the merge needs the text the edit came from');
});

test('an acknowledged save becomes the base of the next one', async () => {
  const env = setup();
  await putSettled(env.store, { id: 'n1', title: 'T', tags: '', content: 'v1', revision: 1 });
  openNote(env, await env.store.getNote('n1'));
  env.editor.content = 'v2';
  await env.saver.save({ sync: false });
  // The push is acknowledged: the stored note settles at revision 2 with the saved text.
  await env.store.transaction(async (t) => {
    for (const op of await t.queue()) await t.deleteOp(op.id);
  });
  await putSettled(env.store, { id: 'n1', title: 'T', tags: '', content: 'v2', revision: 2 });
  env.editor.content = 'v3';
  await env.saver.save({ sync: false });
  const [op] = await env.store.listQueue();
  assert.equal(op.base_revision, 2);
  assert.equal((await env.store.getNote('n1')).base_content, 'v2');
});

test('a failed local save warns, keeps the editor dirty and queues nothing', async () => {
  const env = setup({ failWrites: true });
  env.type('text');
  assert.equal(env.session.isDirty, true);
  assert.equal(await env.saver.save(), false);
  assert.deepEqual(env.log.warnings, [TarnNoteSaver.STORAGE_WARNING]);
  assert.equal(env.session.isDirty, true);
  assert.equal(env.log.statuses.at(-1), 'failed');
  assert.equal(env.log.syncs, 0);
  assert.deepEqual(await env.store.listQueue(), []);
});

test('save requests during a save coalesce into one more round', async () => {
  const env = setup();
  env.editor.content = 'one';
  const first = env.saver.save({ sync: false });
  env.editor.content = 'two';
  const second = env.saver.save({ sync: false });
  const third = env.saver.save({ sync: true });
  assert.equal(second, first);
  assert.equal(third, first);
  assert.equal(env.saver.hasPendingSave(), true);
  assert.equal(await first, true);
  assert.equal(env.log.writes, 2);
  assert.equal(env.log.syncs, 1, 'a joined request that asked for sync gets one');
  assert.equal((await env.store.getNote(env.session.noteID)).content, 'two');
  assert.equal(env.saver.hasPendingSave(), false);
});

test('leaving a note keeps the sync its auto-save still owed, and only then', async () => {
  for (const [autoSave, wait, syncs] of [[true, 500, 1], [false, 500, 0], [true, 2500, 1]]) {
    const env = setup({ autoSave });
    env.type('text');
    await env.clock.advance(wait);
    assert.equal(await env.saver.flush(), true);
    await env.clock.advance(5000);
    assert.equal(env.log.syncs, syncs, `auto-save ${autoSave}, leaving after ${wait} ms`);
    assert.equal((await env.store.getNote(env.session.noteID)).content, 'text');
  }
});

function memoryStorage() {
  const values = {};
  return { values, getItem: (k) => (k in values ? values[k] : null),
    setItem: (k, v) => { values[k] = String(v); }, removeItem: (k) => { delete values[k]; } };
}

test('a page closing with unsaved text leaves a draft that the next start saves', async () => {
  const storage = memoryStorage();
  const env = setup();
  await putSettled(env.store, { id: 'n1', title: 'T', tags: '', content: 'server', revision: 4 });
  openNote(env, await env.store.getNote('n1'));
  const saver = TarnNoteSaver.create({ store: env.store, session: env.session,
    readEditor: () => env.editor, timers: env.clock.timers, storage, tab: 'tab_a' });
  env.editor.content = 'typed just before closing';
  saver.schedule();
  assert.equal(saver.writeDraft(), true);
  // The page is gone before any save ran: nothing was written to the local store.
  assert.deepEqual(await env.store.listQueue(), []);

  const note = await TarnNoteSaver.recoverDraft({ store: env.store, storage });
  assert.equal(note.content, 'typed just before closing');
  const [op] = await env.store.listQueue();
  assert.equal(op.base_revision, 4, 'saved on the revision the text grew from');
  assert.equal(storage.getItem(TarnNoteSaver.DRAFT_KEY), null);
  assert.equal(await TarnNoteSaver.recoverDraft({ store: env.store, storage }), null);
});

test('a draft whose text was saved after all is dropped, and a save clears its own draft',
  async () => {
    const storage = memoryStorage();
    const env = setup();
    const saver = TarnNoteSaver.create({ store: env.store, session: env.session,
      readEditor: () => env.editor, timers: env.clock.timers, storage, tab: 'tab_a' });
    env.editor.content = 'draft text';
    saver.schedule();
    saver.writeDraft();
    const draft = JSON.parse(storage.getItem(TarnNoteSaver.DRAFT_KEY));
    assert.equal(draft.noteID, env.session.noteID, 'a new note gets its ID in the draft');
    await saver.save({ sync: false });
    assert.equal(storage.getItem(TarnNoteSaver.DRAFT_KEY), null);

    saver.writeDraft(); // nothing unsaved: nothing written
    assert.equal(storage.getItem(TarnNoteSaver.DRAFT_KEY), null);
    storage.setItem(TarnNoteSaver.DRAFT_KEY, JSON.stringify(draft));
    assert.equal(await TarnNoteSaver.recoverDraft({ store: env.store, storage }), null);
    assert.equal((await env.store.listQueue()).length, 1);
  });
