// TarnMarkdownLists: list items and movable units of a Markdown source, and the edits the
// interactive preview makes to them (ticking a task box, reordering items, moving a block
// or an item elsewhere). Pure text functions: no DOM, usable on the page, in the preview
// worker and under node.
//
// Invariants:
//  - an item starts at the start of its first line; its end is the end of its last
//    non-blank line (no trailing line feed), its range including its nested children;
//  - every edit returns { source, change: { start, end, inserted } } where start..end is
//    the replaced range of the old source (the smallest one), or null when there is
//    nothing to do; a no-op never returns an unchanged source;
//  - a task marker is only ever recognised directly after the list marker, so text such
//    as "[ ]" inside an item's words is never touched.
(function (global) {
  'use strict';

  // optional indent, a marker ("-", "+", "*", or 1-9 digits and "." or ")"), white space,
  // then optionally a task box followed by white space.
  const ITEM_LINE = /^([ \t]*)([-+*]|(\d{1,9})([.)]))([ \t]+)(\[[ xX]\](?=[ \t]))?/;
  const FENCE_LINE = /^[ \t]*(`{3,}|~{3,})/;

  function indentWidth(text) {
    let width = 0;
    for (const ch of text) {
      if (ch === '\t') width += 4;
      else if (ch === ' ') width += 1;
      else break;
    }
    return width;
  }

  // Start offsets of every line in [from, to).
  function lineStarts(source, from, to) {
    const starts = [];
    let pos = from;
    while (pos < to) {
      starts.push(pos);
      const nl = source.indexOf('\n', pos);
      if (nl < 0 || nl >= to) break;
      pos = nl + 1;
    }
    return starts;
  }

  function lineEndAt(source, pos, to) {
    const nl = source.indexOf('\n', pos);
    return nl < 0 || nl > to ? to : nl;
  }

  // The item that a single line starts, or null; offsets are absolute.
  function parseItemLine(source, start, lineEnd) {
    const m = ITEM_LINE.exec(source.slice(start, lineEnd));
    if (!m) return null;
    const markerStart = start + m[1].length;
    const markerEnd = markerStart + m[2].length;
    const afterMarker = markerEnd + m[5].length;
    const task = m[6]
      ? { start: afterMarker, end: afterMarker + 3, checked: m[6][1] !== ' ' }
      : null;
    let contentStart = afterMarker;
    if (task) {
      contentStart = task.end;
      while (contentStart < lineEnd && (source[contentStart] === ' ' || source[contentStart] === '\t')) {
        contentStart++;
      }
    }
    return {
      start,
      lineEnd,
      indent: indentWidth(m[1]),
      markerStart,
      markerEnd,
      contentStart,
      ordered: m[3] !== undefined,
      number: m[3] !== undefined ? Number(m[3]) : null,
      // "-", "+", "*" for bullets, "." or ")" for ordered items: a change of either
      // starts a new list.
      delimiter: m[3] !== undefined ? m[4] : m[2],
      task,
    };
  }

  function trimTrailingBlank(source, start, end) {
    let e = end;
    while (e > start && /\s/.test(source[e - 1])) e--;
    return e;
  }

  // The list items of source[from, to) (all of source by default) in order. Each item:
  // { index, start, end, lineEnd, indent, markerStart, markerEnd, contentStart, ordered,
  // number, delimiter, task: null | { start, end, checked }, parent }, where parent points
  // at the closest item above that is indented less (-1 for none). Fenced code holds none.
  function listItemRanges(source, from = 0, to = source.length) {
    const items = [];
    let fence = null;
    for (const start of lineStarts(source, from, to)) {
      const lineEnd = lineEndAt(source, start, to);
      const line = source.slice(start, lineEnd);
      const fm = FENCE_LINE.exec(line);
      if (fence) {
        if (fm && fm[1][0] === fence[0] && fm[1].length >= fence.length) fence = null;
        continue;
      }
      const item = parseItemLine(source, start, lineEnd);
      if (!item) {
        if (fm) fence = fm[1];
        continue;
      }
      // A fence opened inside an item's first line ("- ```js") hides the lines after it.
      const inner = FENCE_LINE.exec(source.slice(item.contentStart, lineEnd));
      if (inner) fence = inner[1];
      items.push(item);
    }
    for (let i = 0; i < items.length; i++) {
      const item = items[i];
      item.index = i;
      let next = to;
      for (let j = i + 1; j < items.length; j++) {
        if (items[j].indent <= item.indent) {
          next = items[j].start;
          break;
        }
      }
      item.end = Math.max(item.lineEnd, trimTrailingBlank(source, item.start, next));
      item.parent = -1;
      for (let j = i - 1; j >= 0; j--) {
        if (items[j].indent < item.indent) {
          item.parent = j;
          break;
        }
      }
    }
    return items;
  }

  // The smallest replaced range that turns before into after.
  function changeBetween(before, after) {
    let start = 0;
    const max = Math.min(before.length, after.length);
    while (start < max && before.charCodeAt(start) === after.charCodeAt(start)) start++;
    let endBefore = before.length;
    let endAfter = after.length;
    while (
      endBefore > start &&
      endAfter > start &&
      before.charCodeAt(endBefore - 1) === after.charCodeAt(endAfter - 1)
    ) {
      endBefore--;
      endAfter--;
    }
    return { start, end: endBefore, inserted: after.slice(start, endAfter) };
  }

  function edited(before, after) {
    if (after === before) return null;
    return { source: after, change: changeBetween(before, after) };
  }

  // Ticks or unticks the task box of the item whose first line starts at itemStart:
  // "[ ]" becomes "[x]", "[x]" and "[X]" become "[ ]". Null when that line is not a task.
  function toggleTask(source, itemStart) {
    if (itemStart < 0 || itemStart > source.length) return null;
    if (itemStart > 0 && source[itemStart - 1] !== '\n') return null;
    const item = parseItemLine(source, itemStart, lineEndAt(source, itemStart, source.length));
    if (!item || !item.task) return null;
    const mark = item.task.checked ? ' ' : 'x';
    const at = item.task.start + 1;
    return {
      source: source.slice(0, at) + mark + source.slice(at + 1),
      change: { start: at, end: at + 1, inserted: mark },
    };
  }

  function sameKind(a, b) {
    return (
      a.parent === b.parent &&
      a.indent === b.indent &&
      a.ordered === b.ordered &&
      a.delimiter === b.delimiter
    );
  }

  // The run of siblings (one list, one parent, one indent and kind) holding item.
  function siblingRun(items, item) {
    const run = [item];
    for (let j = item.index - 1; j >= 0; j--) {
      const other = items[j];
      if (other.indent > item.indent) continue; // a child of an earlier sibling
      if (!sameKind(other, item)) break;
      run.unshift(other);
    }
    for (let j = item.index + 1; j < items.length; j++) {
      const other = items[j];
      if (other.indent > item.indent) continue;
      if (!sameKind(other, item)) break;
      run.push(other);
    }
    return run;
  }

  function itemAt(items, start) {
    return items.find((item) => item.start === start) || null;
  }

  // Shifts the continuation lines of chunk (all lines after the first) by delta columns,
  // for lines indented at least to the item's old content column.
  function shiftContinuation(chunk, delta, contentColumn) {
    if (delta === 0) return chunk;
    const lines = chunk.split('\n');
    for (let i = 1; i < lines.length; i++) {
      const line = lines[i];
      if (!line.trim() || indentWidth(line) < contentColumn) continue;
      if (delta > 0) lines[i] = ' '.repeat(delta) + line;
      else if (line.startsWith(' '.repeat(-delta))) lines[i] = line.slice(-delta);
    }
    return lines.join('\n');
  }

  function renumber(chunk, item, number) {
    const rel = item.markerStart - item.start;
    const oldDigits = String(item.number).length;
    const digits = String(number);
    const head = chunk.slice(0, rel) + digits + chunk.slice(rel + oldDigits);
    return shiftContinuation(head, digits.length - oldDigits, item.contentStart - item.start);
  }

  // Moves the item starting at fromStart before or after ("before" | "after") its sibling
  // starting at targetStart, within source[from, to) (a list's range; the whole source by
  // default). Ordered lists are renumbered from their first number. Null when the two are
  // not siblings of one list or nothing would change.
  function reorderListItems(source, fromStart, targetStart, position, from = 0, to = source.length) {
    if (position !== 'before' && position !== 'after') return null;
    const items = listItemRanges(source, from, to);
    const moving = itemAt(items, fromStart);
    const target = itemAt(items, targetStart);
    if (!moving || !target || moving === target || !sameKind(moving, target)) return null;
    const run = siblingRun(items, moving);
    if (!run.includes(target)) return null;

    const runStart = run[0].start;
    const runEnd = run[run.length - 1].end;
    const chunks = run.map((item, k) => ({
      item,
      text: source.slice(item.start, k + 1 < run.length ? run[k + 1].start : runEnd),
    }));
    const movingChunk = chunks.splice(run.indexOf(moving), 1)[0];
    const at = chunks.findIndex((c) => c.item === target) + (position === 'after' ? 1 : 0);
    chunks.splice(at, 0, movingChunk);

    const first = run[0].number;
    const texts = chunks.map((c, k) => {
      let text = c.text;
      if (k + 1 < chunks.length) {
        if (!text.endsWith('\n')) text += '\n';
      } else {
        text = text.replace(/\s+$/, '');
      }
      return moving.ordered ? renumber(text, c.item, first + k) : text;
    });
    const after = source.slice(0, runStart) + texts.join('') + source.slice(runEnd);
    return edited(source, after);
  }

  // Re-indents every non-blank line of text so that its first line sits at column indent.
  function reindent(text, indent) {
    const lines = text.split('\n');
    const delta = indent - indentWidth(lines[0]);
    if (delta === 0) return text;
    return lines
      .map((line) => {
        if (!line.trim()) return line;
        if (delta > 0) return ' '.repeat(delta) + line;
        const lead = /^[ \t]*/.exec(line)[0];
        const keep = Math.max(0, indentWidth(lead) + delta);
        return ' '.repeat(keep) + line.slice(lead.length);
      })
      .join('\n');
  }

  const TRAILING_BLANK = /\n\s*$/;
  const LEADING_BLANK = /^\s*\n/;

  // Cuts unit out of source. A block leaves its neighbours one blank line apart; an item
  // is removed with its own line feed, so the list around it stays as it was.
  function cutUnit(source, unit) {
    if (unit.item) {
      let left = source.slice(0, unit.start);
      let right = source.slice(unit.end);
      if (right.startsWith('\n')) right = right.slice(1);
      else left = left.replace(/\n$/, '');
      let rest = left + right;
      // An item that was a whole list between two blocks leaves their blank lines behind.
      const joinAt = left.length;
      const before = rest.slice(0, joinAt).replace(/\n+$/, '');
      const tail = rest.slice(joinAt).replace(/^\n+/, '');
      const newlines = rest.length - before.length - tail.length;
      if (newlines > 2) rest = before + '\n\n' + tail;
      return rest;
    }
    const left = source.slice(0, unit.start).replace(TRAILING_BLANK, '');
    let right = source.slice(unit.end).replace(LEADING_BLANK, '');
    if (!right.trim()) right = '';
    if (!left.trim()) return right;
    return right ? left + '\n\n' + right : left;
  }

  function insertWithBlankLines(rest, text, target, position) {
    if (position === 'before') {
      const left = rest.slice(0, target.start).replace(TRAILING_BLANK, '');
      const right = rest.slice(target.start);
      return (left.trim() ? left + '\n\n' : '') + text + '\n\n' + right;
    }
    const left = rest.slice(0, target.end);
    const right = rest.slice(target.end).replace(LEADING_BLANK, '');
    return left + '\n\n' + text + (right.trim() ? '\n\n' + right : '');
  }

  // Moves unit ({ start, end, item }) before or after target ({ start, end, item }); each
  // is a top-level block or a list item (item true). A moved item takes the indent of the
  // item it lands beside, or no indent beside a block; blocks, and items landing beside
  // blocks, are separated by one blank line. Null when unit and target share any text. The
  // source keeps its final line feed, if it had one, and never gains a second.
  function moveMarkdownUnit(source, unit, target, position) {
    if (position !== 'before' && position !== 'after') return null;
    if (!validRange(source, unit) || !validRange(source, target)) return null;
    if (unit.start < target.end && target.start < unit.end) return null;

    const unitText = source.slice(unit.start, unit.end).replace(/\s+$/, '');
    const rest = cutUnit(source, unit);
    const shift = source.length - rest.length;
    const mapped =
      target.start >= unit.end
        ? { start: target.start - shift, end: target.end - shift, item: target.item }
        : target;

    let after;
    if (unit.item && target.item) {
      const targetIndent = indentWidth(source.slice(target.start, target.end));
      const text = reindent(unitText, targetIndent);
      after =
        position === 'before'
          ? rest.slice(0, mapped.start) + text + '\n' + rest.slice(mapped.start)
          : rest.slice(0, mapped.end) + '\n' + text + rest.slice(mapped.end);
    } else {
      const text = unit.item ? reindent(unitText, 0) : unitText;
      after = insertWithBlankLines(rest, text, mapped, position);
    }
    after = after.replace(/\n+$/, '') + (/\n$/.test(source) ? '\n' : '');
    return edited(source, after);
  }

  function validRange(source, range) {
    return (
      range &&
      Number.isInteger(range.start) &&
      Number.isInteger(range.end) &&
      range.start >= 0 &&
      range.start < range.end &&
      range.end <= source.length
    );
  }

  const TarnMarkdownLists = Object.freeze({
    listItemRanges,
    toggleTask,
    reorderListItems,
    moveMarkdownUnit,
    changeBetween,
  });
  global.TarnMarkdownLists = TarnMarkdownLists;
  if (typeof module === 'object' && module.exports) module.exports = TarnMarkdownLists;
})(globalThis);
