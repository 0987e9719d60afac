// node --test web/js: the three-way line merge and the whole-value merge.
'use strict';

const test = require('node:test');
const assert = require('node:assert');

require('./merge.js');
const { mergeText, mergeValue, lineHunks, MAX_DIFF_CELLS } = globalThis.TarnMerge;

const lines = (...xs) => xs.join('\n');

test('mergeText: the trivial rules and line merges', () => {
  const base = lines('# Title', 'one', 'two', 'three', 'four', '');
  const cases = [
    ['same on both sides', base, 'x', 'x', 'x'],
    ['only remote changed', base, base, 'remote', 'remote'],
    ['only local changed', base, 'local', base, 'local'],
    [
      'different lines merge',
      base,
      lines('# Title', 'ONE', 'two', 'three', 'four', ''),
      lines('# Title', 'one', 'two', 'three', 'FOUR', ''),
      lines('# Title', 'ONE', 'two', 'three', 'FOUR', ''),
    ],
    [
      'adjacent lines merge',
      base,
      lines('# Title', 'ONE', 'two', 'three', 'four', ''),
      lines('# Title', 'one', 'TWO', 'three', 'four', ''),
      lines('# Title', 'ONE', 'TWO', 'three', 'four', ''),
    ],
    [
      'an identical hunk on both sides counts once',
      base,
      lines('# Title', 'one', 'two!', 'three', 'four', 'local end'),
      lines('# Title', 'one', 'two!', 'three', 'four', ''),
      lines('# Title', 'one', 'two!', 'three', 'four', 'local end'),
    ],
    [
      'insertions at different places merge',
      base,
      lines('intro', '# Title', 'one', 'two', 'three', 'four', ''),
      lines('# Title', 'one', 'two', 'three', 'four', 'outro', ''),
      lines('intro', '# Title', 'one', 'two', 'three', 'four', 'outro', ''),
    ],
    [
      'a deletion and an edit elsewhere merge',
      base,
      lines('# Title', 'two', 'three', 'four', ''),
      lines('# Title', 'one', 'two', 'three', '4', ''),
      lines('# Title', 'two', 'three', '4', ''),
    ],
    ['the same line edited differently', base, lines('# Title', 'uno', 'two', 'three', 'four', ''),
      lines('# Title', 'eins', 'two', 'three', 'four', ''), null],
    ['insertions at the same place', base, lines('# Title', 'A', 'one', 'two', 'three', 'four', ''),
      lines('# Title', 'B', 'one', 'two', 'three', 'four', ''), null],
    ['an edit inside a remote deletion', base, lines('# Title', 'one', 'TWO', 'three', 'four', ''),
      lines('# Title', 'one', 'four', ''), null],
    ['empty base, both added', '', 'a', 'b', null],
  ];
  for (const [name, b, l, r, want] of cases) {
    assert.strictEqual(mergeText(b, l, r), want, name);
    // The rules are symmetric in local and remote.
    assert.strictEqual(mergeText(b, r, l), want, name + ' (swapped)');
  }
});

test('mergeText refuses diffs above the size limit', () => {
  const count = Math.floor(Math.sqrt(MAX_DIFF_CELLS)) + 1;
  const base = Array.from({ length: count }, (_, i) => 'line ' + i);
  const local = base.slice();
  local[0] = 'changed first';
  const remote = base.slice();
  remote[count - 1] = 'changed last';
  assert.strictEqual(mergeText(base.join('\n'), local.join('\n'), remote.join('\n')), null);
  // Just below the limit the same edits merge.
  const small = base.slice(0, count - 2);
  const l2 = small.slice();
  l2[0] = 'changed first';
  const r2 = small.slice();
  r2[small.length - 1] = 'changed last';
  const merged = mergeText(small.join('\n'), l2.join('\n'), r2.join('\n'));
  assert.ok(merged.startsWith('changed first\n') && merged.endsWith('\nchanged last'));
});

test('lineHunks describes replacements against base lines', () => {
  assert.deepStrictEqual(lineHunks(['a', 'b', 'c'], ['a', 'x', 'c']), [
    { start: 1, end: 2, lines: ['x'] },
  ]);
  assert.deepStrictEqual(lineHunks(['a'], ['a', 'b']), [{ start: 1, end: 1, lines: ['b'] }]);
  assert.deepStrictEqual(lineHunks(['a', 'b'], ['b']), [{ start: 0, end: 1, lines: [] }]);
});

test('mergeValue follows the trivial rules only', () => {
  assert.deepStrictEqual(mergeValue('a', 'b', 'b'), { ok: true, value: 'b' });
  assert.deepStrictEqual(mergeValue('a', 'a', 'c'), { ok: true, value: 'c' });
  assert.deepStrictEqual(mergeValue('a', 'b', 'a'), { ok: true, value: 'b' });
  assert.deepStrictEqual(mergeValue('a', 'b', 'c'), { ok: false });
});
