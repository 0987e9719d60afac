// node --test web/js: link rules and internal links.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');

const { safeHref, inputHref, linkDestination, findInternalLinks, titleKey } = require('./links.js');

test('safeHref accepts the usual schemes and no scheme', () => {
  const cases = [
    ['https://example.com/a?b#c', true],
    ['  http://x  ', true],
    ['MAILTO:me@example.com', true],
    ['tel:+1-555', true],
    ['/notes/abc', true],
    ['page.html', true],
    ['', false],
    ['   ', false],
    ['javascript:alert(1)', false],
    ['JaVaScRiPt:alert(1)', false],
    ['data:text/html,x', false],
    ['vbscript:x', false],
    ['http://a b', false],
    ['http://a\u0007b', false],
    ['http://a<b', false],
    ['http://a\u007fb', false],
    [null, false],
  ];
  for (const [value, want] of cases) assert.equal(safeHref(value), want, String(value));
});

test('inputHref accepts only clear absolute or relative references', () => {
  const cases = [
    ['https://example.com', true],
    ['http://localhost:8080/x', true],
    ['https:example.com', false],
    ['http://', false],
    ['mailto:a@b.c', true],
    ['mailto:a@b.c,d@e.f', true],
    ['mailto:a%40b@c', false], // decodes to a second at sign
    ['mailto:a@b.c?subject=x', false],
    ['mailto:a/b@c', false],
    ['mailto:', false],
    ['tel:+49 (30) 123', false],
    ['tel:+49(30)123-4', true],
    ['tel:123;ext=9', true],
    ['tel:123;ext', false],
    ['tel:+-()', false],
    ['/notes', true],
    ['./a', true],
    ['../a', true],
    ['#top', true],
    ['?q=1', true],
    ['///evil.example', false],
    ['//evil.example', false],
    ['plain', false],
    ['/a\\b', false],
    ['ftp://x', false],
    ['javascript:alert(1)', false],
  ];
  for (const [value, want] of cases) assert.equal(inputHref(value), want, value);
});

test('linkDestination escapes what would end or break a destination', () => {
  assert.equal(linkDestination('https://x/a_(b)\\c'), 'https://x/a_\\(b\\)%5Cc');
});

test('internal links and title keys', () => {
  assert.deepEqual(findInternalLinks('see [[  Project   Plan ]] and [[x]]'), [
    { start: 4, end: 25, title: 'Project Plan' },
    { start: 30, end: 35, title: 'x' },
  ]);
  assert.deepEqual(findInternalLinks('[[]] [[ ]] [[a\nb]] [[a]b]]'), []);
  assert.equal(titleKey('  My\tNote  Title '), 'my note title');
});
