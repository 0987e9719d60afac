// node --test web/js: what an imported file becomes.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');

const { TarnImportPlan: P } = require('../testing/load.js').load('transfer/import-plan.js');

const bytes = (text) => new TextEncoder().encode(text);

test('titles come from front matter, then the first heading, then the file name', () => {
  const cases = [
    ['a.md', '---\ntitle: "From: matter"\ntags: [x, y]\npinned: true\n---\n# Heading\nbody',
      { title: 'From: matter', tags: 'x,y', pinned: true, content: '# Heading\nbody' }],
    ['a.md', '---\ntags: [x]\n---\nintro\n## Second level ##\n# later',
      { title: 'Second level', tags: 'x', pinned: false, content: 'intro\n## Second level ##\n# later' }],
    ['dir/Trip notes.markdown', '```\n# not a heading\n```\ntext',
      { title: 'Trip notes', tags: '', pinned: false, content: '```\n# not a heading\n```\ntext' }],
    ['x/.md', '', { title: 'Untitled', tags: '', pinned: false, content: '' }],
    ['bom.txt', '\ufeff#hashtag, not a heading', { title: 'bom', tags: '', pinned: false,
      content: '#hashtag, not a heading' }],
    ['עברית.md', 'שלום', { title: 'עברית', tags: '', pinned: false, content: 'שלום' }],
  ];
  for (const [name, text, note] of cases) {
    assert.deepEqual(P.noteFromFile(name, bytes(text)), { note }, name + ' ' + JSON.stringify(text));
  }
});

test('files that are not UTF-8 Markdown within the size limit are skipped with a reason', () => {
  const R = P.REASONS;
  const cases = [
    ['image.png', bytes('x'), R.notMarkdown],
    ['latin1.md', Uint8Array.of(0x63, 0x61, 0x66, 0xe9), R.notUTF8],
    ['overlong.md', Uint8Array.of(0xc0, 0xaf), R.notUTF8],
    ['surrogate.md', Uint8Array.of(0xed, 0xa0, 0x80), R.notUTF8],
    ['nul.md', Uint8Array.of(0x61, 0x00, 0x62), R.binary],
    ['big.md', new Uint8Array(P.MAX_FILE_BYTES + 1).fill(0x61), R.tooLarge],
  ];
  for (const [name, content, reason] of cases) {
    assert.deepEqual(P.noteFromFile(name, content), { reason }, name);
  }
  assert.ok(P.noteFromFile('edge.md', new Uint8Array(P.MAX_FILE_BYTES).fill(0x61)).note);
});

test('titles and tags are held to what the server stores', () => {
  const tagCases = [
    ['a, ,b, a ,A', 'a,b,A'],
    [' , ,', ''],
    ['x'.repeat(4000) + ',' + 'y'.repeat(95) + ',' + 'z'.repeat(200) + ',w',
      'x'.repeat(4000) + ',' + 'y'.repeat(95)],
  ];
  for (const [tags, want] of tagCases) assert.equal(P.normalizeTags(tags), want);
  const long = '🌲'.repeat(200); // 800 bytes
  const { note } = P.noteFromFile('a.md', bytes('---\ntitle: "' + long + '"\ntags: [" b", b, c]\n---\n'));
  assert.equal(note.title, '🌲'.repeat(128));
  assert.equal(note.tags, 'b,c');
});

test('fingerprints tell notes apart by title, tags and content only', async () => {
  const { subtle } = globalThis.crypto;
  const base = { title: 'T', tags: 'a', content: 'c', pinned: false };
  const same = await P.fingerprint(Object.assign({}, base, { pinned: true }), subtle);
  assert.equal(same, await P.fingerprint(base, subtle));
  assert.equal(await P.fingerprint(Object.assign({}, base, { tags: ' a, a' }), subtle), same,
    'tags in the form the server will store');
  for (const other of [{ title: 'T2' }, { tags: 'a,b' }, { content: 'c ' }, { title: 'Ta', tags: '' }]) {
    assert.notEqual(await P.fingerprint(Object.assign({}, base, other), subtle), same);
  }
});
