// node --test web/js: the AI panel's text arithmetic.
'use strict';

const test = require('node:test');
const assert = require('node:assert');

require('./text.js');
const T = globalThis.TarnAIText;

const apply = (before, after, span) => before.slice(0, span.start) +
  after.slice(span.start, span.newEnd) + before.slice(span.oldEnd);

test('changedSpan: prefix and suffix, never inside a surrogate pair', () => {
  const cases = [
    ['equal', 'abc', 'abc', { start: 3, oldEnd: 3, newEnd: 3 }],
    ['insertion', 'ac', 'abc', { start: 1, oldEnd: 1, newEnd: 2 }],
    ['deletion', 'abc', 'ac', { start: 1, oldEnd: 2, newEnd: 1 }],
    ['repeated letters take the earliest place', 'aaa', 'aaaa', { start: 3, oldEnd: 3, newEnd: 4 }],
    // 😀 is d83d de00, 😁 is d83d de01: same high half, so the raw prefix ends inside.
    ['emoji swapped', 'x😀y', 'x😁y', { start: 1, oldEnd: 3, newEnd: 3 }],
    // 😀 and 🙀 (d83d de40): the low halves differ, the suffix must not start with one.
    ['different pair, same low half', 'a\u{1F600}', 'a\u{1F600}\u{1F600}',
      { start: 3, oldEnd: 3, newEnd: 5 }],
    ['high halves differ, low equal', 'a\u{10000}b', 'a\u{20000}b', { start: 1, oldEnd: 3, newEnd: 3 }],
  ];
  for (const [name, before, after, want] of cases) {
    const span = T.changedSpan(before, after);
    assert.deepStrictEqual(span, want, name);
    assert.strictEqual(apply(before, after, span), after, name);
    for (const at of [span.start, span.oldEnd]) {
      assert.ok(!(at > 0 && at < before.length && /[\uDC00-\uDFFF]/.test(before[at]) &&
        /[\uD800-\uDBFF]/.test(before[at - 1])), name + ': boundary inside a pair at ' + at);
    }
  }
});

test('mapOffset: before, after and inside a change', () => {
  const change = T.changedSpan('one two three', 'one 2 three'); // "two" → "2"
  assert.deepStrictEqual(change, { start: 4, oldEnd: 7, newEnd: 5 });
  const cases = [[0, false, 0], [4, false, 4], [4, true, 4], [5, false, 4], [5, true, 5],
    [7, false, 5], [13, true, 11]];
  for (const [offset, end, want] of cases) {
    assert.strictEqual(T.mapOffset(offset, change, end), want, `${offset} end=${end}`);
  }
  // A range around the change keeps enclosing its new text; one inside collapses onto it.
  const inside = [T.mapOffset(5, change, false), T.mapOffset(6, change, true)];
  assert.deepStrictEqual(inside, [4, 5]);
});

test('mergeEdits: disjoint edits combine, touching ones conflict', () => {
  const base = 'first paragraph\n\nsecond paragraph\n';
  const cases = [
    ['ours unchanged', base, base, 'X' + base, 'X' + base],
    ['theirs unchanged', base, 'Y' + base, base, 'Y' + base],
    ['same edit', base, 'Z' + base, 'Z' + base, 'Z' + base],
    ['ours before theirs', base, base.replace('first', 'First'), base.replace('second', 'Second'),
      'First paragraph\n\nSecond paragraph\n'],
    ['theirs before ours', base, base.replace('second', 'Second'), base.replace('first', 'First'),
      'First paragraph\n\nSecond paragraph\n'],
    ['same word', base, base.replace('first', 'First'), base.replace('first', 'FIRST'), null],
    ['interleaved', base, base.replace('first', 'First').replace('second', 'Second'),
      base.replace('paragraph\n\n', 'para\n\n'), null],
    ['emoji on different sides', 'a😀b😀c', 'a😁b😀c', 'a😀b🙂c', 'a😁b🙂c'],
    ['emoji sharing a high half', 'a😀c', 'a😁c', 'a😂c', null],
  ];
  for (const [name, start, ours, theirs, want] of cases) {
    assert.strictEqual(T.mergeEdits(start, ours, theirs), want, name);
  }
});

test('changedRanges: words are marked, and the budget falls back to the whole middle', () => {
  const budget = T.newBudget();
  const r = T.changedRanges('the quick brown fox', 'the slow brown cat', budget);
  assert.deepStrictEqual(r.before.map(([s, e]) => 'the quick brown fox'.slice(s, e)),
    ['quick', 'fox']);
  assert.deepStrictEqual(r.after.map(([s, e]) => 'the slow brown cat'.slice(s, e)),
    ['slow', 'cat']);
  assert.ok(budget.cells < T.RENDER_CELLS && budget.marks === T.RENDER_MARKS - 4);

  // Adjacent tokens join; a pure insertion marks only the new side.
  const joined = T.changedRanges('a b', 'a new, b', T.newBudget());
  assert.deepStrictEqual(joined, { before: [], after: [[2, 7]] });
  // Ties delete first: "x" → "y" marks the deletion before the insertion at one place.
  assert.deepStrictEqual(T.changedRanges('x', 'y', T.newBudget()),
    { before: [[0, 1]], after: [[0, 1]] });
  // An emoji is one token, never split.
  const emoji = T.changedRanges('hi 😀 there', 'hi 😁 there', T.newBudget());
  assert.deepStrictEqual(emoji, { before: [[3, 5]], after: [[3, 5]] });

  // Fallbacks: too many tokens, an empty budget, or more marks than remain.
  const many = (w) => Array.from({ length: 600 }, (_, i) => w + i).join(' ');
  const big = T.changedRanges(many('a'), many('b'), T.newBudget());
  const middle = many('a').length - '599'.length; // the common suffix stays unmarked
  assert.deepStrictEqual(big, { before: [[0, middle]], after: [[0, middle]] });
  const spent = { cells: 0, marks: 10 };
  assert.deepStrictEqual(T.changedRanges('a b c', 'x b y', spent),
    { before: [[0, 5]], after: [[0, 5]] });
  assert.strictEqual(spent.marks, 8);
  const fewMarks = { cells: 1000, marks: 3 };
  assert.deepStrictEqual(T.changedRanges('a b c', 'x b y', fewMarks),
    { before: [[0, 5]], after: [[0, 5]] });
});

test('formatElapsed: tenths under a minute, then hours, minutes and seconds', () => {
  const cases = [[0, '0s'], [2000, '2s'], [2340, '2.3s'], [59900, '59.9s'], [59949, '59.9s'],
    [59950, '1m'], [61000, '1m 1s'], [3600000, '1h'], [3723000, '1h 2m 3s'], [3605000, '1h 5s']];
  for (const [ms, want] of cases) assert.strictEqual(T.formatElapsed(ms), want, String(ms));
});

test('utf8Length counts the bytes the server limits, not characters', () => {
  const cases = [['', 0], ['abc', 3], ['é', 2], ['€', 3], ['😀', 4], ['\uD83D', 3],
    ['a😀é€', 10]];
  for (const [text, want] of cases) {
    assert.strictEqual(T.utf8Length(text), want, JSON.stringify(text));
    if (!/[\uD800-\uDFFF]/.test(text.replace(/\uD83D\uDE00/g, ''))) {
      assert.strictEqual(Buffer.byteLength(text, 'utf8'), want);
    }
  }
  // 5,462 "€" are 16,386 bytes: within a 16,384-character limit, over the byte limit.
  const prompt = '€'.repeat(5462);
  assert.ok(prompt.length <= T.PROMPT_LIMIT_BYTES);
  assert.ok(T.utf8Length(prompt) > T.PROMPT_LIMIT_BYTES);
});

test('hunk offsets index the draft in UTF-16 units, emoji included', () => {
  const draft = '😀 one 😀 two';
  // Offsets as the server sends them: each emoji counts 2.
  const hunks = [
    { id: 'a', start: 3, end: 6, before: 'one', after: 'ONE' },
    { id: 'b', start: 10, end: 13, before: 'two', after: 'TWO' },
    { id: 'bad', start: 4, end: 7, before: 'one', after: 'x' }, // would be byte-like offsets
  ];
  const parts = T.segments(draft, hunks);
  assert.deepStrictEqual(parts.map((p) => (p.hunk ? '[' + p.hunk.id + ']' : p.text)),
    ['😀 ', '[a]', ' 😀 ', '[b]']);
});

test('shared text and the note around it', () => {
  const original = { value: 'alpha beta gamma', start: 6, end: 10 };
  assert.strictEqual(T.sharedText(original, 'selection'), 'beta');
  assert.strictEqual(T.sharedText(original, 'none'), '');
  assert.deepStrictEqual(T.withShared(original, 'selection', 'BETA!'),
    { value: 'alpha BETA! gamma', start: 6, end: 11 });
  assert.deepStrictEqual(T.withShared(original, 'note', 'x'), { value: 'x', start: 0, end: 1 });
});

test('composed messages', () => {
  assert.strictEqual(T.outdatedWarning(1),
    'The note changed on another device. 1 AI suggestion is outdated.');
  assert.strictEqual(T.outdatedWarning(3),
    'The note changed on another device. 3 AI suggestions are outdated.');
  assert.strictEqual(T.reviewStatus(1, false), '1 change left to review.');
  assert.strictEqual(T.reviewStatus(2, true), '2 changes left to review.');
  assert.strictEqual(T.reviewStatus(0, true), 'Changes saved.');
  assert.strictEqual(T.reviewStatus(0, false), 'Review complete.');
  assert.strictEqual(T.discardMessage({ keepPrompt: true, pending: 2, active: true,
    online: false, unsaved: false }),
  'This conversation will be lost. Your current query will remain. 2 pending suggestions ' +
    'will be discarded. A request already sent may continue on the server while you are ' +
    'offline. Changes already saved to the note will remain.');
  assert.strictEqual(T.excerpt('  one\n\ttwo  '), 'one two');
  assert.strictEqual(T.excerpt('x'.repeat(61)), 'x'.repeat(60) + '…');
  assert.strictEqual(T.endpointHost('https://api.example.com:8443/v1'), 'api.example.com:8443');
});
