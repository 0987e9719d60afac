// TarnPreviewDelta: a preview reply as the change from the blocks the page already shows.
// A keystroke in a long note changes one block or two, yet a full reply carries every
// block's markup and ranges, and copying that into the page costs more than showing it.
//
// diff(before, after) → { head, tail, shift, blocks } or null: the first `head` blocks are
// identical, the last `tail` blocks are those of `before` moved by `shift` characters, and
// `blocks` are the ones in between. null when a delta would not be smaller.
// expand(before, delta) → the whole block list again, new objects for the moved blocks.
// Blocks are TarnPreviewRender's: { start, end, tag, type, html, items? }.
(function (global) {
  'use strict';

  function sameItems(a, b, shift) {
    if (!a || !b) return a === b;
    if (a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) {
      const x = a[i];
      const y = b[i];
      if (x.start + shift !== y.start || x.end + shift !== y.end || x.indent !== y.indent ||
          x.parent !== y.parent || x.task !== y.task) return false;
    }
    return true;
  }

  // Whether b is a moved by shift characters.
  function sameBlock(a, b, shift) {
    return a.html === b.html && a.start + shift === b.start && a.end + shift === b.end &&
      a.tag === b.tag && a.type === b.type && sameItems(a.items, b.items, shift);
  }

  function diff(before, after) {
    if (!Array.isArray(before) || before.length === 0) return null;
    let head = 0;
    while (head < before.length && head < after.length && sameBlock(before[head], after[head], 0)) {
      head++;
    }
    const lastBefore = before[before.length - 1];
    const lastAfter = after[after.length - 1];
    const shift = lastBefore && lastAfter ? lastAfter.end - lastBefore.end : 0;
    let tail = 0;
    while (
      tail < before.length - head &&
      tail < after.length - head &&
      sameBlock(before[before.length - 1 - tail], after[after.length - 1 - tail], shift)
    ) {
      tail++;
    }
    if (head + tail === 0) return null;
    return { head, tail, shift, blocks: after.slice(head, after.length - tail) };
  }

  function moved(block, shift) {
    const copy = Object.assign({}, block, { start: block.start + shift, end: block.end + shift });
    if (block.items) {
      copy.items = block.items.map((item) =>
        Object.assign({}, item, { start: item.start + shift, end: item.end + shift }));
    }
    return copy;
  }

  function expand(before, delta) {
    const { head, tail, shift, blocks } = delta;
    if (head + tail > before.length) throw new Error('delta does not fit the blocks shown');
    const out = before.slice(0, head).concat(blocks);
    for (let i = before.length - tail; i < before.length; i++) {
      out.push(shift === 0 ? before[i] : moved(before[i], shift));
    }
    return out;
  }

  const TarnPreviewDelta = Object.freeze({ diff, expand });
  global.TarnPreviewDelta = TarnPreviewDelta;
  if (typeof module === 'object' && module.exports) module.exports = TarnPreviewDelta;
})(globalThis);
