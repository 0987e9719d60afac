// node --test web/js: preview replies as the change from the blocks shown, over real
// renderings of notes before and after an edit.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');

const { TarnMarkdownLists, TarnPreviewRender, TarnPreviewDelta } = require('../testing/load.js')
  .load('markdown/lists.js', 'preview/render.js', 'preview/delta.js');
const { diff, expand } = TarnPreviewDelta;

let renderer;
test.before(async () => {
  const marked = await import('marked');
  renderer = TarnPreviewRender.createRenderer({ marked, listItemRanges: TarnMarkdownLists.listItemRanges });
});

const note = '# Title\n\nFirst paragraph.\n\n- [ ] one\n- [x] two\n  - nested\n\n```js\ncode\n```\n\nLast words.\n';

// [name, edit of the note, blocks sent]
const edits = [
  ['a letter typed in the first paragraph', (s) => s.replace('First', 'Firsts'), 1],
  ['a letter typed in the title', (s) => s.replace('Title', 'Titles'), 1],
  ['a task ticked', (s) => s.replace('- [ ] one', '- [x] one'), 1],
  ['a new paragraph between blocks', (s) => s.replace('\n\n- [ ]', '\n\nNew one.\n\n- [ ]'), 1],
  ['a block removed', (s) => s.replace('First paragraph.\n\n', ''), 0],
  ['the last block changed', (s) => s.replace('Last words.', 'Last word.'), 1],
  ['a fence opened that swallows the rest', (s) => s.replace('First paragraph.', '```\nFirst'), 1],
];

test('a delta rebuilds the blocks of the edited note, moved ranges and list items included', () => {
  const before = renderer.render(note).blocks;
  for (const [name, edit, sent] of edits) {
    const after = renderer.render(edit(note)).blocks;
    const delta = diff(before, after);
    assert.ok(delta, name);
    assert.equal(delta.blocks.length, sent, name);
    assert.deepEqual(expand(before, delta), after, name);
  }
});

test('no delta when nothing is shared, nor from nothing shown', () => {
  const before = renderer.render('# A\n\nB\n').blocks;
  assert.equal(diff(before, renderer.render('Other\n\n## Text\n').blocks), null);
  assert.equal(diff([], before), null);
});

test('a delta that does not fit the blocks shown is refused', () => {
  const before = renderer.render(note).blocks;
  const delta = diff(before, renderer.render(note.replace('First', 'Firsts')).blocks);
  assert.throws(() => expand(before.slice(0, 2), delta));
});
