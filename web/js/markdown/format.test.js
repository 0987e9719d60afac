// node --test web/js: the formatting commands as text edits.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');

const { format, table } = require('./format.js');

// "|" marks the caret (or two of them a selection) in the input and the caret in the output.
function run(marked, name) {
  const start = marked.indexOf('|');
  const last = marked.lastIndexOf('|');
  const end = last === start ? start : last - 1;
  const text = marked.replace(/\|/g, '');
  const got = format(text, start, end, name);
  if (!got) return null;
  assert.equal(text.slice(0, got.start) + got.inserted + text.slice(got.end), got.text);
  return got.text.slice(0, got.caret) + '|' + got.text.slice(got.caret);
}

test('wrap commands', () => {
  const cases = [
    ['bold', 'x|y', 'x**|**y'],
    ['bold', 'a |word| b', 'a **word**| b'],
    ['italic', '|', '*|*'],
    ['strike', 'a|b|', 'a~~b~~|'],
    ['code', '|x|', '`x`|'],
    ['link', '|site|', '[site](url)|'],
    ['link', '|', '[|](url)'],
    ['image', 'a|', 'a![|](url)'],
  ];
  for (const [name, input, want] of cases) assert.equal(run(input, name), want, name + ' ' + input);
});

test('headings switch on, off and between levels', () => {
  const cases = [
    ['h2', '## Title|', 'Title|'],
    ['h1', '## Title|', '# Title|'],
    ['h5', '## Title|', '##### Title|'],
    ['h3', 'Plain line|', '### Plain line|'],
    ['h1', 'above\n   indented|', 'above\n# indented|'],
    // Only the part before the caret is replaced; the rest of the line stays.
    ['h2', 'Head|ing', '## Head|ing'],
    ['h2', '|Heading', '## |Heading'],
    ['h6', '#hashtag|', '###### #hashtag|'],
  ];
  for (const [name, input, want] of cases) assert.equal(run(input, name), want, name + ' ' + input);
});

test('line toggles', () => {
  const cases = [
    ['ul', '|a\n- b|', '- a\nb|'],
    ['ul', '|', '- item|'],
    ['ul', 'one\n|\ntwo', 'one\n- item|\ntwo'],
    ['ul', 'wo|rd', '- word|'],
    ['ol', '|a\nb|', '1. a\n1. b|'],
    ['ol', '|3. a\n4. b|', 'a\nb|'],
    ['task', '|- [x] done|', 'done|'],
    ['task', 'x|', '- [ ] x|'],
    ['blockquote', '|a\n\nb|', '> a\n\n> b|'],
    ['blockquote', '|> q|', 'q|'],
    // A selection ending at the start of a line leaves that line alone.
    ['ul', '|a\n|b', '- a|\nb'],
  ];
  for (const [name, input, want] of cases) assert.equal(run(input, name), want, name + ' ' + input);
});

test('hr and unknown commands', () => {
  assert.equal(run('a|b', 'hr'), 'a\n---\n|b');
  assert.equal(run('a|b', 'underline'), null);
  assert.equal(run('a|b', 'toString'), null);
});

test('table between two words and at the end of a line', () => {
  const text = 'beforeafter';
  const got = table(text, 6, 6, 2, 2);
  assert.equal(
    got.text,
    'before\n\n| Column 1 | Column 2 |\n| --- | --- |\n|  |  |\n\nafter',
  );
  assert.equal(got.text.slice(got.caret), ' |  |\n\nafter');
  assert.equal(text.slice(0, got.start) + got.inserted + text.slice(got.end), got.text);

  const atLineEnd = table('x\n', 2, 2, 3, 1);
  assert.equal(atLineEnd.text, 'x\n| Column 1 |\n| --- |\n|  |\n|  |');
});

test('Enter in a list item continues the list; on an empty item it ends the list', () => {
  const { continueList } = require('./format.js');
  const enter = (marked) => {
    const pos = marked.indexOf('|');
    const text = marked.replace('|', '');
    const edit = continueList(text, pos);
    if (!edit) return null;
    const out = text.slice(0, edit.start) + edit.inserted + text.slice(edit.end);
    return out.slice(0, edit.caret) + '|' + out.slice(edit.caret);
  };
  const cases = [
    ['- milk|', '- milk\n- |'],
    ['* a|\n* b', '* a\n* |\n* b'],
    ['  + nested|', '  + nested\n  + |'],
    ['9. nine|', '9. nine\n10. |'],
    ['1) one|', '1) one\n2) |'],
    ['- [x] done|', '- [x] done\n- [ ] |'],
    ['- [ ] open|', '- [ ] open\n- [ ] |'],
    ['- spl|it', '- spl\n- |it'],
    ['- a\n- |', '- a\n|'],
    ['- a\n- [ ] |', '- a\n|'],
    ['3. |', '|'],
  ];
  for (const [input, want] of cases) assert.equal(enter(input), want, input);
  for (const plain of ['text|', '|- before the marker', '-| marker', '```\n- code|']) {
    assert.equal(enter(plain), null, plain);
  }
});
