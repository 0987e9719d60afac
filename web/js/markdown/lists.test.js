// node --test web/js: list items and the interactive preview's edits of the source.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');

const { listItemRanges, toggleTask, reorderListItems, moveMarkdownUnit, changeBetween } =
  require('./lists.js');

// Applies a returned change to the old source: it must give the returned source.
function checkChange(before, result) {
  const { start, end, inserted } = result.change;
  assert.equal(before.slice(0, start) + inserted + before.slice(end), result.source);
}

test('listItemRanges finds items, nesting, tasks and ends', () => {
  const src = '- a\n  - [ ] b\n\tcont\n- [X] c\n\n1) d\n10. e\n```\n- not an item\n```\n- [ ]x';
  const items = listItemRanges(src);
  const view = items.map((i) => ({
    text: src.slice(i.start, i.end),
    indent: i.indent,
    parent: i.parent,
    task: i.task && i.task.checked,
    ordered: i.ordered,
    number: i.number,
  }));
  assert.deepEqual(view, [
    { text: '- a\n  - [ ] b\n\tcont', indent: 0, parent: -1, task: null, ordered: false, number: null },
    { text: '  - [ ] b\n\tcont', indent: 2, parent: 0, task: false, ordered: false, number: null },
    { text: '- [X] c', indent: 0, parent: -1, task: true, ordered: false, number: null },
    { text: '1) d', indent: 0, parent: -1, task: null, ordered: true, number: 1 },
    { text: '10. e\n```\n- not an item\n```', indent: 0, parent: -1, task: null, ordered: true, number: 10 },
    // "[ ]x" is not a task box: the box must be followed by white space.
    { text: '- [ ]x', indent: 0, parent: -1, task: null, ordered: false, number: null },
  ]);
});

test('listItemRanges keeps to the range it is given', () => {
  const src = 'intro\n- a\n- b\n\nafter paragraph\n';
  const from = src.indexOf('- a');
  const to = src.indexOf('\n\nafter');
  const items = listItemRanges(src, from, to);
  assert.deepEqual(items.map((i) => src.slice(i.start, i.end)), ['- a', '- b']);
});

test('toggleTask ticks and unticks only the box after the list marker', () => {
  const cases = [
    { src: '- [ ] open', at: 0, want: '- [x] open' },
    { src: '- [x] done', at: 0, want: '- [ ] done' },
    { src: '- [X] done', at: 0, want: '- [ ] done' },
    { src: 'a\n  * [ ] nested', at: 2, want: 'a\n  * [x] nested' },
    { src: '3. [ ] numbered', at: 0, want: '3. [x] numbered' },
    // A box written inside the item's text is not the item's task marker.
    { src: '- buy [ ] milk', at: 0, want: null },
    { src: '- [x] keep [ ] this', at: 0, want: '- [ ] keep [ ] this' },
    { src: 'plain [ ] text', at: 0, want: null },
    { src: '- [ ] a', at: 1, want: null }, // not the start of a line
  ];
  for (const c of cases) {
    const got = toggleTask(c.src, c.at);
    if (c.want === null) {
      assert.equal(got, null, c.src);
      continue;
    }
    assert.equal(got.source, c.want, c.src);
    assert.equal(got.change.end - got.change.start, 1);
    checkChange(c.src, got);
  }
});

test('reorderListItems moves among siblings and renumbers ordered lists', () => {
  const at = (src, text) => src.indexOf(text);
  const cases = [
    {
      name: 'third of three before the first, renumbered from the first number',
      src: '3. a\n4. b\n5. c\n',
      from: '5. c', to: '3. a', pos: 'before',
      want: '3. c\n4. a\n5. b\n',
    },
    {
      name: 'first after the last keeps the run without a trailing line feed',
      src: '- a\n- b\n- c',
      from: '- a', to: '- c', pos: 'after',
      want: '- b\n- c\n- a',
    },
    {
      name: 'an item carries its children',
      src: '- a\n  - a1\n- b\n',
      from: '- a', to: '- b', pos: 'after',
      want: '- b\n- a\n  - a1\n',
    },
    {
      name: 'number width change re-indents continuation lines',
      src: '9. nine\n   more\n10. ten\n',
      from: '10. ten', to: '9. nine', pos: 'before',
      want: '9. ten\n10. nine\n    more\n',
    },
    { name: 'not siblings (child and parent)', src: '- a\n  - b\n', from: '  - b', to: '- a', pos: 'before', want: null },
    { name: 'different bullet is another list', src: '- a\n* b\n', from: '* b', to: '- a', pos: 'before', want: null },
    { name: 'no move', src: '- a\n- b\n', from: '- a', to: '- b', pos: 'before', want: null },
  ];
  for (const c of cases) {
    const got = reorderListItems(c.src, at(c.src, c.from), at(c.src, c.to), c.pos);
    if (c.want === null) {
      assert.equal(got, null, c.name);
      continue;
    }
    assert.equal(got.source, c.want, c.name);
    checkChange(c.src, got);
  }
});

test('moveMarkdownUnit moves blocks and items with the blank-line rules', () => {
  const range = (src, text, item = false) => {
    const start = src.indexOf(text);
    return { start, end: start + text.length, item };
  };
  const cases = [
    {
      name: 'block after a later block',
      src: '# A\n\npara one\n\npara two\n',
      unit: ['# A'], target: ['para two'], pos: 'after',
      want: 'para one\n\npara two\n\n# A\n',
    },
    {
      name: 'block before an earlier block, no trailing line feed kept absent',
      src: 'one\n\ntwo\n\nthree',
      unit: ['three'], target: ['one'], pos: 'before',
      want: 'three\n\none\n\ntwo',
    },
    {
      name: 'item out of its list next to a block loses its indent',
      src: '- a\n  - b\n- c\n\npara\n',
      unit: ['  - b', true], target: ['para'], pos: 'after',
      want: '- a\n- c\n\npara\n\n- b\n',
    },
    {
      name: 'item into another list takes the target indent',
      src: '- a\n- b\n\ntext\n\n- x\n  - y\n',
      unit: ['- a', true], target: ['  - y', true], pos: 'before',
      want: '- b\n\ntext\n\n- x\n  - a\n  - y\n',
    },
    {
      name: 'the only item of a list between paragraphs',
      src: 'p1\n\n- lone\n\np2\n\n- z\n',
      unit: ['- lone', true], target: ['- z', true], pos: 'after',
      want: 'p1\n\np2\n\n- z\n- lone\n',
    },
    {
      name: 'trailing line feeds end as exactly one',
      src: 'a\n\nb\n\n\n',
      unit: ['a'], target: ['b'], pos: 'after',
      want: 'b\n\na\n',
    },
  ];
  for (const c of cases) {
    const got = moveMarkdownUnit(c.src, range(c.src, ...c.unit), range(c.src, ...c.target), c.pos);
    assert.ok(got, c.name);
    assert.equal(got.source, c.want, c.name);
    checkChange(c.src, got);
  }
});

test('moveMarkdownUnit refuses overlapping moves', () => {
  const src = '- a\n  - b\n- c\n';
  const parent = { start: 0, end: src.indexOf('\n- c'), item: true };
  const child = { start: src.indexOf('  - b'), end: src.indexOf('\n- c'), item: true };
  assert.equal(moveMarkdownUnit(src, parent, child, 'after'), null);
  assert.equal(moveMarkdownUnit(src, child, parent, 'before'), null);
  assert.equal(moveMarkdownUnit(src, parent, parent, 'before'), null);
});

test('changeBetween gives the smallest replaced range', () => {
  assert.deepEqual(changeBetween('abcdef', 'abXYef'), { start: 2, end: 4, inserted: 'XY' });
  assert.deepEqual(changeBetween('aaa', 'aaaa'), { start: 3, end: 3, inserted: 'a' });
  assert.deepEqual(changeBetween('abc', 'abc'), { start: 3, end: 3, inserted: '' });
});
