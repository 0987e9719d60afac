// node --test web/js: block-by-block preview rendering over the vendored renderer.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');

const { TarnMarkdownLists, TarnSanitizer, TarnPreviewRender } = require('../testing/load.js')
  .load('markdown/lists.js', 'preview/sanitize.js', 'preview/render.js');
const { listItemRanges } = TarnMarkdownLists;
const { sanitize } = TarnSanitizer;
const { createRenderer, MAX_CHECKED_LENGTH } = TarnPreviewRender;

let renderer;
test.before(async () => {
  const marked = await import('marked');
  renderer = createRenderer({ marked, listItemRanges });
});

test('blocks carry their source ranges, tags and list items', () => {
  const src = '# Title\n\nSome *text*\nline two\n\n- [ ] a\n- [x] b\n\n1. one\n\n> q\n\n```js\ncode\n```\n\n---\n\n| a |\n|---|\n| 1 |\n';
  const got = renderer.render(src);
  assert.equal(got.incrementalSafe, true);
  assert.equal(got.html, undefined);
  assert.deepEqual(
    got.blocks.map((b) => [b.tag, src.slice(b.start, b.end)]),
    [
      ['H1', '# Title'],
      ['P', 'Some *text*\nline two'],
      ['UL', '- [ ] a\n- [x] b'],
      ['OL', '1. one'],
      ['BLOCKQUOTE', '> q'],
      ['PRE', '```js\ncode\n```'],
      ['HR', '---'],
      ['TABLE', '| a |\n|---|\n| 1 |'],
    ],
  );
  assert.match(got.blocks[1].html, /<br>/); // single line breaks are breaks
  assert.deepEqual(got.blocks[2].items.map((i) => [i.start, i.task]), [
    [src.indexOf('- [ ] a'), false],
    [src.indexOf('- [x] b'), true],
  ]);
});

test('raw HTML is shown as text, never rendered', () => {
  const got = renderer.render('<script>alert(1)</script>\n\ninline <b onclick="x">b</b>\n');
  const html = got.blocks.map((b) => b.html).join('');
  assert.doesNotMatch(html, /<script|<b /);
  assert.match(html, /&lt;script&gt;alert\(1\)&lt;\/script&gt;/);
  assert.match(html, /&lt;b onclick=&quot;x&quot;&gt;/);
  assert.equal(got.incrementalSafe, true);
  assert.equal(got.blocks[0].tag, 'P');
});

test('rendered then sanitised: hostile Markdown links and images', () => {
  const src = '[a](javascript:alert(1)) [b](https://ok.example) ![i](data:image/png;base64,AA) ![j](https://img.example/j.png) [[Note]] `[[code]]`';
  const html = sanitize(renderer.render(src).blocks[0].html, { baseURL: 'https://n.example/x' });
  assert.match(html, /<a>a<\/a>/);
  assert.match(html, /<a href="https:\/\/ok.example\/">b<\/a>/);
  assert.doesNotMatch(html, /data:/);
  assert.match(html, /<img src="https:\/\/img.example\/j.png" alt="j" loading="lazy" decoding="async">/);
  assert.match(html, /data-note-title="Note"/);
  assert.match(html, /<code>\[\[code\]\]<\/code>/);
});

test('link definitions elsewhere still resolve in a block alone', () => {
  const got = renderer.render('[r] here\n\n[r]: https://x.example\n');
  assert.equal(got.incrementalSafe, true);
  assert.match(got.blocks[0].html, /href="https:\/\/x.example"/);
});

test('a token not found in the source gives no block information', () => {
  const got = renderer.render('line\r\nnext\r\n');
  assert.deepEqual(got.blocks, []);
  assert.equal(got.incrementalSafe, false);
  assert.ok(got.htmlChunks.join('').includes('line'));
});

test('large sources skip the whole-document check', () => {
  const para = 'word '.repeat(20) + '\n\n';
  const src = para.repeat(Math.ceil((MAX_CHECKED_LENGTH + 10) / para.length));
  const got = renderer.render(src);
  assert.equal(got.incrementalSafe, true);
  assert.equal(got.blocks.length, Math.ceil((MAX_CHECKED_LENGTH + 10) / para.length));
});
