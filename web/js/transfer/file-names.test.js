// node --test web/js: file names of exported notes.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');

const { safeStem, createNamer, utf8Length, MAX_NAME_BYTES } = require('./file-names.js');

test('safeStem makes a title safe on every common file system', () => {
  const cases = [
    ['Shopping list', 'Shopping list'],
    ['/', 'Untitled'],
    ['', 'Untitled'],
    ['...', 'Untitled'],
    ['a/b\\c:d*e?f"g<h>i|j', 'a-b-c-d-e-f-g-h-i-j'],
    ['CON', '_CON'],
    ['con.txt', '_con.txt'],
    ['LPT9', '_LPT9'],
    ['COM¹', '_COM¹'],
    ['Console', 'Console'],
    ['trailing dots...', 'trailing dots'],
    ['  spaced  out  ', 'spaced out'],
    ['.hidden', 'hidden'],
    ['tab\there\nnewline', 'tab here newline'],
    ['bell\u0007x', 'bell-x'],
    ['Ünïcödé 🌲', 'Ünïcödé 🌲'],
    ['שלום עולם', 'שלום עולם'],
    ['e\u0301', '\u00e9'], // decomposed accent → composed
  ];
  for (const [title, want] of cases) assert.equal(safeStem(title), want, JSON.stringify(title));
});

test('long titles are cut in UTF-8 bytes on a grapheme boundary', () => {
  const family = '👨‍👩‍👧‍👦'; // one grapheme of 25 bytes
  for (const title of ['x'.repeat(500), 'é'.repeat(300), family.repeat(20), 'a' + family.repeat(20)]) {
    const name = createNamer().name(title);
    assert.ok(utf8Length(name) <= MAX_NAME_BYTES, `${utf8Length(name)} bytes`);
    assert.ok(name.endsWith('.md'));
    const stem = name.slice(0, -3);
    assert.ok(title.startsWith(stem), 'a prefix of the title');
    if (title.includes(family)) assert.equal(stem.replace(/^a/, '').length % family.length, 0);
  }
});

test('names are unique ignoring case and normalisation, and stay within the limit', () => {
  const namer = createNamer(['taken.md']);
  const names = ['Note', 'note', 'NOTE', 'Taken', 'caf\u00e9', 'cafe\u0301', '/', 'CON', 'con']
    .map(namer.name);
  assert.deepEqual(names, ['Note.md', 'note (2).md', 'NOTE (3).md', 'Taken (2).md',
    'café.md', 'café (2).md', 'Untitled.md', '_CON.md', '_con (2).md']);

  const long = createNamer();
  const a = long.name('y'.repeat(400));
  const b = long.name('y'.repeat(400));
  assert.notEqual(a, b);
  assert.ok(b.endsWith(' (2).md'));
  assert.ok(utf8Length(b) <= MAX_NAME_BYTES);
});
