// node --test web/js: the front-matter block of exported notes.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');

const { write, read } = require('./front-matter.js');

const AWKWARD_TITLES = [
  'Plain',
  'Trip 🌲🏔️ 👨‍👩‍👧‍👦',
  'שלום: עולם',
  '\u202eevil\u202c override',
  'She said "hi" and \'bye\'',
  'key: value # not a comment',
  '- looks like a list',
  '[not, a, list]',
  '{not: a map}',
  '---',
  'back\\slash and tab\there',
  'line\u2028separator',
  '   padded   ',
  '',
  'yes',
  '123',
  '@at `tick` |pipe >fold %pct &anchor *alias !tag',
];

test('what write puts in, read gives back: titles, tags, pin, times and the body', () => {
  const contents = ['', 'body', '---\ntitle: inner\n---\nnot front matter', '\r\nCRLF\r\n', '# H\n\n...\n'];
  for (const [i, title] of AWKWARD_TITLES.entries()) {
    const note = {
      title,
      tags: i % 2 ? 'work, "quoted",emoji 🌲,a:b' : '',
      pinned: i % 3 === 0,
      created_at: '2026-01-02T03:04:05.678Z',
      updated_at: '2026-12-15T10:00:00.000Z',
    };
    const content = contents[i % contents.length];
    const text = write(note, content);
    const back = read(text);
    assert.equal(back.found, true);
    assert.equal(back.fields.title, title, JSON.stringify(title));
    assert.equal(back.fields.tags, note.tags);
    assert.equal(back.fields.pinned, note.pinned);
    assert.equal(back.fields.created_at, note.created_at);
    assert.equal(back.fields.updated_at, note.updated_at);
    assert.equal(back.content, content);
  }
});

test('the written block is plain printable text between fences', () => {
  const readable = 'Trip 🌲 👨‍👩‍👧‍👦 שלום é';
  assert.ok(write({ title: readable }, '').includes('title: "' + readable + '"'), 'kept as is');
  const text = write({ title: 'a\u0000b\u0007c\u2028\ufeff', tags: 'x' }, 'body');
  const block = text.slice(0, text.lastIndexOf('---\n'));
  assert.doesNotMatch(block, /[\u0000-\u0008\u000b-\u001f\u2028\ufeff]/);
  assert.match(text, /^---\ntitle: "a\\u0000b\\u0007c\\u2028\\ufeff"\ntags: \["x"\]\npinned: false\n---\nbody$/);
});

test('read takes the forms other Markdown tools write', () => {
  const cases = [
    ['---\ntitle: Plain title\ntags: [a, "b c", \'d\'\'e\']\npinned: yes\n---\nx',
      { title: 'Plain title', tags: 'a,b c,d\'e', pinned: true }, 'x'],
    ['\ufeff---\r\ntitle: \'It\'\'s\'\r\ntags:\r\n  - one\r\n  - "two"\r\n...\r\nbody',
      { title: 'It\'s', tags: 'one,two' }, 'body'],
    ['---\ntitle: Trailing # comment\ntags: a, b ,c\naliases:\n  - other\npinned: false\n---\n',
      { title: 'Trailing', tags: 'a,b,c', pinned: false }, ''],
    ['---\ntitle: "\\x41\\u00e9\\U0001F332"\ncreated: 2026-03-04\n---\n',
      { title: 'Aé🌲', created_at: '2026-03-04T00:00:00.000Z' }, ''],
    ['---\ntitle: "unclosed\ncreated: not a date\npinned: maybe\n---\n', {}, ''],
  ];
  for (const [text, fields, content] of cases) {
    const back = read(text);
    assert.deepEqual(back.fields, fields, JSON.stringify(text));
    assert.equal(back.content, content);
  }
});

test('text without a complete block stays whole', () => {
  for (const text of ['no block', '---\ntitle: x\nno closing line', ' ---\ntitle: x\n---\n', '']) {
    assert.deepEqual(read(text), { fields: {}, content: text, found: false });
  }
});
