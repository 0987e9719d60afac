// node --test web/js: the dashboard's drawing, the note actions and the resolver's round
// trip, with a recording editor and the real local store (its in-memory twin).
'use strict';

const test = require('node:test');
const assert = require('node:assert');

const { TarnNotesController, TarnIndexedDB, TarnOfflineStore, TarnConflicts } =
  require('../testing/load.js').load('core/idb.js', 'app/notes-controller.js');

function setup({ screen = 'dashboard', openNote = '', dirty = false, answer = null,
  failPins = false, preferences = { open: false }, waiting = null } = {}) {
  const log = [];
  let counter = 0;
  const store = TarnOfflineStore.create({ db: TarnIndexedDB.openMemory(),
    randomHex: (n) => (++counter).toString(16).padStart(n, '0') });
  const storeView = Object.assign({}, store, {
    setPinned: async (...args) => {
      if (failPins) throw new Error('quota');
      return store.setPinned(...args);
    },
  });
  const editor = {
    noteID: () => openNote,
    isDirty: () => dirty,
    save: async () => {
      log.push('editor save');
      dirty = false;
      return true;
    },
    open: async (note) => log.push('editor open ' + (note ? note.content : 'new')),
    refresh: async () => {},
    showPinned: () => {},
    focus: () => {},
  };
  const conflicts = TarnConflicts.create({ store, dialogs: { resolveConflict: async (c) => {
    log.push('resolver shows ' + c.local.content);
    return answer;
  } } });
  const notes = TarnNotesController.create({
    win: { setTimeout: () => 1, clearTimeout: () => {}, performance: null },
    store: () => storeView,
    dashboard: Object.assign({ setNotes: (list) => log.push('draw ' + list.length) },
      waiting ? { setWaiting: (entries) => waiting.push(entries) } : {}),
    editor,
    dialogs: { confirm: async () => true },
    conflicts: () => conflicts,
    navigation: { screen: () => screen, retryPendingNote: async () => {},
      replace: async () => log.push('to dashboard'), startDraft: () => {} },
    prefs: () => ({}),
    requestSync: () => log.push('sync'),
    warnStorage: () => log.push('storage warning'),
    views: { notice: (m) => log.push('notice ' + m), hideNotice: () => log.push('no notice') },
    preferencesOpen: () => preferences.open,
  });
  return { notes, store, log };
}

async function parkConflict(store) {
  await store.transaction(async (t) => {
    await t.putNote({ id: 'n', title: 'T', tags: '', content: 'theirs', revision: 5,
      pending: false });
    await t.setState('unresolvedConflict:n', { note_id: 'n', kind: 'edit', base: null,
      local: { title: 'T', tags: '', content: 'mine' },
      remote: { title: 'T', tags: '', content: 'theirs', revision: 5 } });
  });
}

test('the resolver opens on the newest local text, and the editor follows the outcome',
  async () => {
    const cases = [
      [{ outcome: 'later' }, false],
      [{ outcome: 'save', text: 'both' }, true],
    ];
    for (const [answer, decided] of cases) {
      const { notes, store, log } = setup({ screen: 'editor', openNote: 'n', dirty: true,
        answer });
      await parkConflict(store);
      await notes.openResolver('n');
      assert.strictEqual(log[0], 'editor save', 'unsaved text is kept before the resolver reads');
      assert.strictEqual(log.includes('sync'), decided, answer.outcome);
      assert.ok(log.some((l) => l.startsWith('editor open ')), 'the editor shows the note again');
      assert.strictEqual(!!(await store.getState('unresolvedConflict:n')), !decided);
      assert.ok(log.includes(decided ? 'no notice' : 'notice ' + TarnConflicts.REVIEW_MESSAGE));
    }
  });

test('a pin syncs; a pin that could not be stored warns and does not', async () => {
  const ok = setup();
  await ok.store.transaction((t) => t.putNote({ id: 'p', title: 'P', tags: '', content: '',
    revision: 2, pending: false }));
  await ok.notes.pin('p', true);
  assert.ok(ok.log.includes('sync'));
  assert.strictEqual((await ok.store.getNote('p')).pinned, true);

  const failing = setup({ failPins: true });
  await failing.notes.pin('p', true);
  assert.deepStrictEqual(failing.log, ['storage warning']);
});

test('the dashboard draws from the stored summaries first, then from the notes', async () => {
  const { notes, store, log } = setup();
  await store.transaction(async (t) => {
    for (const id of ['a', 'b', 'c']) {
      await t.putNote({ id, title: id, tags: '', content: id, revision: 1, pending: false });
    }
    await t.setState(TarnNotesController.SUMMARY_KEY, [{ id: 'a', title: 'a' }]);
  });
  await notes.refreshDashboard();
  assert.deepStrictEqual(log, ['draw 1', 'draw 3']);
  await notes.refreshDashboard();
  assert.deepStrictEqual(log.slice(2), ['draw 3'], 'later draws skip the summaries');
});

test('changes while a draw runs make one more draw; under the preferences, none until they close',
  async () => {
    const { notes, store, log } = setup();
    await store.transaction(async (t) => {
      for (const id of ['a', 'b', 'c', 'd']) {
        await t.putNote({ id, title: id, tags: '', content: id, revision: 1, pending: false });
      }
    });
    for (let i = 0; i < 4; i += 1) notes.markStale(); // four saves in a row
    await notes.refreshDashboard();
    assert.deepStrictEqual(log, ['draw 4', 'draw 4'], 'one draw, then one for all that came after');

    const preferences = { open: true };
    const covered = setup({ preferences });
    await covered.store.transaction((t) => t.putNote({ id: 'x', title: 'x', tags: '',
      content: 'x', revision: 1, pending: false }));
    for (let i = 0; i < 3; i += 1) covered.notes.markStale();
    await covered.notes.refreshLocal();
    assert.deepStrictEqual(covered.log, [], 'nothing is drawn under the preferences');
    preferences.open = false;
    await covered.notes.showDashboard();
    assert.deepStrictEqual(covered.log, ['draw 1']);
  });

test('an empty device shows the server list while its notes download', async () => {
  const { notes, store, log } = setup();
  await notes.refreshDashboard();
  await notes.showListing([{ id: 'a', title: 'a' }, { id: 'b', title: 'b' }]);
  await notes.refreshDashboard();
  assert.deepStrictEqual(log, ['draw 0', 'draw 2'], 'the empty store leaves the list up');
  await store.transaction((t) => t.putNote({ id: 'a', title: 'a', tags: '', content: 'x',
    revision: 1, pending: false }));
  await notes.showListing([{ id: 'a' }, { id: 'b' }]);
  await notes.refreshDashboard();
  assert.deepStrictEqual(log.slice(2), ['draw 1'], 'stored notes win once there are some');
});

test('each drawing lists the notes waiting on the server, by their local title if any',
  async () => {
    const waiting = [];
    const { notes, store } = setup({ waiting });
    await store.transaction(async (t) => {
      await t.putNote({ id: 'held', title: 'Held here', tags: '', content: 'x', revision: 2,
        pending: true });
      await t.setState('heldSync:held', { note_id: 'held', code: 'note_file_recovery_blocked',
        error: 'note file recovery requires attention', since: '', attempts: 1, retry_at: '',
        ops: [{ type: 'note.save', note_id: 'held', base_revision: 2, note: { title: 'Held' } }] });
      await t.setState('unavailableNote:far', { note_id: 'far',
        code: 'note_file_recovery_blocked', error: 'encrypted file recovery is pending',
        since: '', note: { id: 'far', title: 'Far' } });
    });
    await notes.refreshDashboard();
    assert.deepStrictEqual(waiting.pop(), [
      { id: 'held', title: 'Held here', code: 'note_file_recovery_blocked',
        error: 'note file recovery requires attention', local: true },
      { id: 'far', title: 'Far', code: 'note_file_recovery_blocked',
        error: 'encrypted file recovery is pending', local: false },
    ]);
    await store.transaction((t) => t.deleteState('heldSync:held'));
    await store.transaction((t) => t.deleteState('unavailableNote:far'));
    await notes.refreshDashboard();
    assert.deepStrictEqual(waiting.pop(), []);
  });
