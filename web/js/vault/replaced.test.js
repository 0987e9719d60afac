// node --test web/js: which notes of a replaced vault's offline copy would be lost with it,
// read from the clear fields and from the opened records, and which version is kept.
'use strict';

const test = require('node:test');
const assert = require('node:assert');

const { TarnVaultReplaced: Replaced, TarnOfflineStore: Store } =
  require('../testing/load.js').load('vault/replaced.js');

const note = (id, title, content, extra = {}) => Object.assign({ id, title, tags: '', content,
  revision: 2, pending: false }, extra);

// One device's copy with every kind of unsynced work, and things that are none.
const COPY = {
  notes: [
    note('a', 'Pending', 'typed offline', { pending: true }),
    note('b', 'Pinned here', 'as synced'),
    note('c', 'Theirs', 'the other device\'s text'),
    note('d', 'Refused', 'too large for the server', { pending: true }),
    note('e', 'Settled', 'as synced'),
    note('h', 'Held back', 'waiting for the server', { pending: true }),
    note('s', '', '', { undecryptable: true }),
  ],
  queue: [
    { client_sequence: 1, type: 'noop', note_id: 'e' },
    { client_sequence: 2, type: 'note.delete', note_id: 'gone' },
    { client_sequence: 3, type: 'prefs.save', note_id: Store.PREFS_NOTE_ID, prefs: {} },
    { client_sequence: 4, type: 'note.save', note_id: 'f',
      note: note('f', 'Only queued', 'in the operation') },
    { client_sequence: 5, type: 'note.pin', note_id: 'b', pinned: true },
    { client_sequence: 6, type: 'note.pin', note_id: 's', pinned: true },
  ],
  state: [
    { key: 'clientSequence', value: 6 },
    { key: Store.CONFLICT_PREFIX + 'c', value: { note_id: 'c', kind: 'edit',
      local: { title: 'Mine', tags: 'x', content: 'my version' },
      remote: { title: 'Theirs', tags: '', content: 'the other device\'s text' } } },
    { key: Store.REJECTED_PREFIX + 'd', value: { note_id: 'd', reason: 'too large' } },
    { key: Store.HELD_PREFIX + 'h', value: { note_id: 'h', ops: [] } },
  ],
};

test('the clear fields name every note with something queued or guarded', () => {
  assert.deepStrictEqual(Replaced.routedNoteIDs(COPY.queue, COPY.state.map((r) => r.key)),
    ['b', 'c', 'd', 'e', 'f', 'gone', 'h', 's']);
});

test('opened, only notes with unsynced text count, each in this device\'s version', () => {
  const found = Replaced.unsyncedNotes(COPY);
  assert.deepStrictEqual(found.map((n) => [n.id, n.title, n.note.content]), [
    ['h', 'Held back', 'waiting for the server'],
    ['c', 'Mine', 'my version'],
    ['f', 'Only queued', 'in the operation'],
    ['a', 'Pending', 'typed offline'],
    ['b', 'Pinned here', 'as synced'],
    ['d', 'Refused', 'too large for the server'],
  ]);
  // The conflict's local side replaces the other device's text, over the stored record.
  const mine = found.find((n) => n.id === 'c').note;
  assert.deepStrictEqual([mine.title, mine.tags, mine.revision], ['Mine', 'x', 2]);
  assert.deepStrictEqual(Replaced.unsyncedNotes({ notes: [note('e', 'Settled', 'x')],
    queue: [{ client_sequence: 1, type: 'noop', note_id: 'e' }], state: [] }), []);
});
