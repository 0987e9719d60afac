// node --test web/js: the note list's order.
'use strict';

const test = require('node:test');
const assert = require('node:assert');

require('./dashboard.js');
const { sortNotes, summary } = globalThis.TarnDashboard;

test('pinned notes first in pin order, then newest first; equal times order by ID', () => {
  const t1 = '2026-01-31T09:05:00Z';
  const t2 = '2026-01-31T09:05:01Z';
  const notes = [
    { id: 'a', updated_at: t1 },
    { id: 'c', updated_at: t1 },
    { id: 'b', updated_at: t1 },
    { id: 'old', updated_at: '2025-12-01T00:00:00Z' },
    { id: 'new', updated_at: t2 },
    { id: 'p2', pinned: true, pin_order: 2, updated_at: t2 },
    { id: 'p1', pinned: true, pin_order: 1, updated_at: t1 },
  ];
  const expected = ['p1', 'p2', 'new', 'c', 'b', 'a', 'old'];
  // The order does not depend on the order the notes came in.
  for (const input of [notes, notes.slice().reverse()]) {
    assert.deepStrictEqual(sortNotes(input).map((n) => n.id), expected);
  }
});

test('a stored list summary keeps what a note without text is', () => {
  const base = { id: 'n', title: '', tags: '', content: '', updated_at: '2026-01-31T09:05:00Z' };
  for (const flag of ['undecryptable', 'unreadable']) {
    assert.strictEqual(summary(Object.assign({ [flag]: true }, base))[flag], true, flag);
  }
  assert.deepStrictEqual(Object.keys(summary(base)).sort(), ['id', 'pending', 'pin_order',
    'pinned', 'snippet', 'tags', 'title', 'updated_at']);
});
