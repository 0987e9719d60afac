// node --test web/js: the preview sanitiser against hostile HTML, and internal links.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');

const { sanitize } = require('../testing/load.js').load('preview/sanitize.js').TarnSanitizer;

const base = 'https://notes.example/abc';
const clean = (html) => sanitize(html, { baseURL: base });

test('elements outside the allow-list go with their content', () => {
  const cases = [
    ['<p>a<script>alert(1)</script>b</p>', '<p>ab</p>'],
    ['<SCRIPT SRC=//x></SCRIPT><p>x</p>', '<p>x</p>'],
    ['<style>p{color:red}</style><p>x</p>', '<p>x</p>'],
    ['<iframe src="https://x"></iframe>after', 'after'],
    ['<div><div>inner</div>still inner</div>out', 'out'],
    ['<svg><a href="javascript:alert(1)"><text>x</text></a></svg>ok', 'ok'],
    ['<svg/onload=alert(1)>ok', ''], // the svg never closes: all of it is its content
    ['<math><mi xlink:href="javascript:x">m</mi></math>ok', 'ok'],
    ['<object data="x"><embed src="x"></object>ok', 'ok'],
    ['<template><img src=x onerror=alert(1)></template>ok', 'ok'],
    // A browser ends noscript at the first "</noscript": the image after it is an element,
    // kept here without its handler.
    ['<noscript><p title="</noscript><img src=x onerror=alert(1)>"></noscript>ok',
      '<img src="https://notes.example/x" loading="lazy" decoding="async">">ok'],
    ['<!-- <img src=x onerror=alert(1)> -->ok', 'ok'],
    ['<script>never closed <p>gone</p>', ''],
    ['a < b and c<3', 'a &lt; b and c&lt;3'],
    ['<meta http-equiv="refresh" content="0;url=javascript:x">ok', 'ok'],
  ];
  for (const [input, want] of cases) assert.equal(clean(input), want, input);
});

test('attributes: allow-list, event handlers, start, links and images', () => {
  const cases = [
    ['<p onclick="x()" style="color:red" class="c" id="i">t</p>', '<p class="c">t</p>'],
    ['<p ONMOUSEOVER=x title=hi>t</p>', '<p title="hi">t</p>'],
    ['<ol start="3"><li>a</li></ol>', '<ol start="3"><li>a</li></ol>'],
    ['<ol start="3x"><li>a</li></ol>', '<ol><li>a</li></ol>'],
    ['<ul start="3"><li>a</li></ul>', '<ul><li>a</li></ul>'],
    ['<a href="https://x.example/p?a=1&amp;b=2">l</a>', '<a href="https://x.example/p?a=1&amp;b=2">l</a>'],
    ['<a href="/other">l</a>', '<a href="https://notes.example/other">l</a>'],
    ['<a href="mailto:me@x.example">m</a>', '<a href="mailto:me@x.example">m</a>'],
    ['<a href="javascript:alert(1)">l</a>', '<a>l</a>'],
    ['<a href=" JaVa\tScRiPt:alert(1)">l</a>', '<a>l</a>'],
    ['<a href="javascript&#58;alert(1)">l</a>', '<a>l</a>'],
    ['<a href="&#x6a;avascript:alert(1)">l</a>', '<a>l</a>'],
    ['<a href="javascript&colon;alert(1)">l</a>', '<a>l</a>'],
    ['<a href="data:text/html;base64,PHNjcmlwdD4=">l</a>', '<a>l</a>'],
    ['<a href="tel:123">t</a>', '<a>t</a>'],
    ['<a href="vbscript:x" title="t">l</a>', '<a title="t">l</a>'],
    ['<p href="https://x">p</p>', '<p>p</p>'],
    ['<img src="https://i.example/a.png" alt="a">', '<img src="https://i.example/a.png" alt="a" loading="lazy" decoding="async">'],
    ['<img src="data:image/png;base64,AAAA" alt="a">x', 'x'],
    ['<img src="javascript:alert(1)">x', 'x'],
    ['<img alt="no source">x', 'x'],
    ['<img src=x onerror=alert(1)>', '<img src="https://notes.example/x" loading="lazy" decoding="async">'],
    ['<input type="checkbox" checked="" disabled="">', '<input type="checkbox" checked disabled>'],
    ['<input type="CHECKBOX">', '<input type="checkbox">'],
    ['<input type="text" value="x">a', 'a'],
    ['<input>a', 'a'],
    ['<td align="right" colspan="2" rowspan="1">c</td>', '<td align="right" colspan="2" rowspan="1">c</td>'],
    ['<p title="a&quot;><script>x</script>">t</p>', '<p title="a&quot;&gt;&lt;script&gt;x&lt;/script&gt;">t</p>'],
  ];
  for (const [input, want] of cases) assert.equal(clean(input), want, input);
});

test('unbalanced tags are closed; stray end tags ignored', () => {
  assert.equal(clean('<p><strong>a</p>b</em>'), '<p><strong>a</strong></p>b');
  assert.equal(clean('<ul><li>x'), '<ul><li>x</li></ul>');
});

test('internal links outside links, code and preformatted text', () => {
  const cases = [
    ['<p>see [[Project  Plan]]!</p>',
      '<p>see <a class="internal-link" href="#" data-note-title="Project Plan">Project Plan</a>!</p>'],
    ['<p>[[Tom &amp; Jerry]]</p>',
      '<p><a class="internal-link" href="#" data-note-title="Tom &amp; Jerry">Tom &amp; Jerry</a></p>'],
    ['<p><code>[[x]]</code></p>', '<p><code>[[x]]</code></p>'],
    ['<pre><code>[[x]]</code></pre>', '<pre><code>[[x]]</code></pre>'],
    ['<p><a href="https://a.example">[[x]]</a></p>', '<p><a href="https://a.example/">[[x]]</a></p>'],
    ['<p>[[a]b]] [[]]</p>', '<p>[[a]b]] [[]]</p>'],
  ];
  for (const [input, want] of cases) assert.equal(clean(input), want, input);
  assert.equal(sanitize('<p>[[x]]</p>', { baseURL: base, internalLinks: false }), '<p>[[x]]</p>');
});
