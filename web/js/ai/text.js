// TarnAIText: the AI panel's text arithmetic, free of the page: the changed span between
// two texts, moving offsets through a change, the two-sided merge of a reviewed draft with
// a synced edit, word-level highlight ranges under a shared budget, elapsed time, UTF-8
// sizes, and the panel's composed messages.
//
// Offsets here count UTF-16 code units, matching the hunk offsets in the session views
// the server returns; no computed boundary splits a surrogate pair.
(function (global) {
  'use strict';

  const PROMPT_LIMIT_BYTES = 16384;
  const HISTORY_LIMIT = 1048576;
  const HIGHLIGHT_MIDDLE_LIMIT = 16384;
  const HIGHLIGHT_TOKEN_LIMIT = 512;
  const HIGHLIGHT_TABLE_LIMIT = 65536;
  const RENDER_CELLS = 262144;
  const RENDER_MARKS = 2048;

  const isHigh = (code) => code >= 0xd800 && code <= 0xdbff;
  const isLow = (code) => code >= 0xdc00 && code <= 0xdfff;

  // changedSpan(before, after) → {start, oldEnd, newEnd}: before[start, oldEnd) became
  // after[start, newEnd); everything else is common prefix or suffix.
  function changedSpan(before, after) {
    const shorter = Math.min(before.length, after.length);
    let start = 0;
    while (start < shorter && before.charCodeAt(start) === after.charCodeAt(start)) start++;
    if (start > 0 && isHigh(before.charCodeAt(start - 1)) &&
        (isLow(before.charCodeAt(start)) || isLow(after.charCodeAt(start)))) start--;
    let oldEnd = before.length;
    let newEnd = after.length;
    while (oldEnd > start && newEnd > start &&
           before.charCodeAt(oldEnd - 1) === after.charCodeAt(newEnd - 1)) {
      oldEnd--;
      newEnd--;
    }
    // The common suffix must not begin with the low half of a pair whose high half changed.
    if (oldEnd < before.length && isLow(before.charCodeAt(oldEnd)) && oldEnd > start) {
      oldEnd++;
      newEnd++;
    }
    return { start, oldEnd, newEnd };
  }

  // Where offset lands after the change; inside the change a range's start goes to the
  // change's start and its end (end = true) to the change's new end.
  function mapOffset(offset, change, end) {
    if (offset <= change.start) return offset;
    if (offset >= change.oldEnd) return offset + change.newEnd - change.oldEnd;
    return end ? change.newEnd : change.start;
  }

  // mergeEdits(base, ours, theirs) → the text with both edits, or null when they touch
  // the same text. Each side is reduced to its one changed span.
  function mergeEdits(base, ours, theirs) {
    if (ours === base) return theirs;
    if (theirs === base || theirs === ours) return ours;
    const a = changedSpan(base, ours);
    const b = changedSpan(base, theirs);
    const join = (first, firstText, second, secondText) =>
      base.slice(0, first.start) + firstText.slice(first.start, first.newEnd) +
      base.slice(first.oldEnd, second.start) + secondText.slice(second.start, second.newEnd) +
      base.slice(second.oldEnd);
    if (a.oldEnd <= b.start) return join(a, ours, b, theirs);
    if (b.oldEnd <= a.start) return join(b, theirs, a, ours);
    return null;
  }

  // A fresh per-render highlight budget, shared by every hunk drawn in one render.
  const newBudget = () => ({ cells: RENDER_CELLS, marks: RENDER_MARKS });

  // Runs of letters, digits and underscore; runs of white space; any other character alone
  // (a whole code point, so pairs stay together).
  const TOKEN = /[\p{L}\p{N}_]+|\s+|[\s\S]/gu;

  function tokens(text) {
    return text.match(TOKEN) || [];
  }

  function pushRange(ranges, start, end) {
    const last = ranges[ranges.length - 1];
    if (last && last[1] === start) last[1] = end;
    else ranges.push([start, end]);
  }

  // changedRanges(before, after, budget) → {before: [[start, end]], after: [[start, end]]}:
  // the words to mark in each text. Whatever is too big for the budget is marked whole.
  function changedRanges(before, after, budget) {
    const span = changedSpan(before, after);
    const oldMiddle = before.slice(span.start, span.oldEnd);
    const newMiddle = after.slice(span.start, span.newEnd);
    const whole = () => {
      const result = {
        before: oldMiddle ? [[span.start, span.oldEnd]] : [],
        after: newMiddle ? [[span.start, span.newEnd]] : [],
      };
      budget.marks = Math.max(0, budget.marks - result.before.length - result.after.length);
      return result;
    };
    if (!oldMiddle || !newMiddle || oldMiddle.length > HIGHLIGHT_MIDDLE_LIMIT ||
        newMiddle.length > HIGHLIGHT_MIDDLE_LIMIT || budget.cells <= 0 || budget.marks <= 0) {
      return whole();
    }
    const a = tokens(oldMiddle);
    const b = tokens(newMiddle);
    const n = a.length;
    const m = b.length;
    const cells = (n + 1) * (m + 1);
    if (n > HIGHLIGHT_TOKEN_LIMIT || m > HIGHLIGHT_TOKEN_LIMIT ||
        cells > Math.min(HIGHLIGHT_TABLE_LIMIT, budget.cells)) return whole();
    budget.cells -= cells;
    // lcs[i][j]: tokens in common between a[i..] and b[j..].
    const width = m + 1;
    const lcs = new Uint16Array(cells);
    for (let i = n - 1; i >= 0; i--) {
      for (let j = m - 1; j >= 0; j--) {
        lcs[i * width + j] = a[i] === b[j] ? lcs[(i + 1) * width + j + 1] + 1
          : Math.max(lcs[(i + 1) * width + j], lcs[i * width + j + 1]);
      }
    }
    const result = { before: [], after: [] };
    let i = 0;
    let j = 0;
    let atOld = span.start;
    let atNew = span.start;
    while (i < n || j < m) {
      if (i < n && j < m && a[i] === b[j]) {
        atOld += a[i++].length;
        atNew += b[j++].length;
      } else if (j < m && (i >= n || lcs[i * width + j + 1] > lcs[(i + 1) * width + j])) {
        pushRange(result.after, atNew, atNew + b[j].length);
        atNew += b[j++].length;
      } else {
        pushRange(result.before, atOld, atOld + a[i].length);
        atOld += a[i++].length;
      }
    }
    const marks = result.before.length + result.after.length;
    if (marks > budget.marks) return whole();
    budget.marks -= marks;
    return result;
  }

  // Under a minute: tenths of a second ("2.3s"); once the rounded value would reach
  // 60 s, whole seconds split into hours, minutes and seconds ("1m 1s").
  function formatElapsed(ms) {
    const seconds = Math.max(0, ms) / 1000;
    if (seconds < 59.95) return String(Math.round(seconds * 10) / 10) + 's';
    const whole = Math.round(seconds);
    const parts = [[Math.floor(whole / 3600), 'h'], [Math.floor(whole / 60) % 60, 'm'],
      [whole % 60, 's']];
    return parts.filter(([value]) => value > 0).map(([value, unit]) => value + unit).join(' ');
  }

  // Bytes of the UTF-8 the server receives; a lone surrogate travels as U+FFFD (3 bytes).
  function utf8Length(text) {
    let bytes = 0;
    for (let i = 0; i < text.length; i++) {
      const code = text.charCodeAt(i);
      if (code < 0x80) bytes += 1;
      else if (code < 0x800) bytes += 2;
      else if (isHigh(code) && isLow(text.charCodeAt(i + 1))) {
        bytes += 4;
        i++;
      } else bytes += 3;
    }
    return bytes;
  }

  // The shared part of a note snapshot {value, start, end} for a scope.
  function sharedText(original, scope) {
    if (scope === 'note') return original.value;
    if (scope === 'selection') return original.value.slice(original.start, original.end);
    return '';
  }

  // The note with its shared part replaced by text: {value, start, end} (the new range).
  function withShared(original, scope, text) {
    if (scope === 'note') return { value: text, start: 0, end: text.length };
    if (scope !== 'selection') {
      return { value: original.value, start: original.start, end: original.end };
    }
    return { value: original.value.slice(0, original.start) + text +
      original.value.slice(original.end), start: original.start,
    end: original.start + text.length };
  }

  // The draft cut at its hunks: [{text} | {hunk}] in draft order. Hunk offsets index the
  // draft directly; a hunk whose range does not hold its before text is left out.
  function segments(draft, hunks) {
    const sorted = hunks.filter((h) => h.end >= h.start && h.end <= draft.length &&
      draft.slice(h.start, h.end) === h.before).sort((x, y) => x.start - y.start);
    const out = [];
    let at = 0;
    for (const hunk of sorted) {
      if (hunk.start < at) continue;
      if (hunk.start > at) out.push({ text: draft.slice(at, hunk.start) });
      out.push({ hunk });
      at = hunk.end;
    }
    if (at < draft.length) out.push({ text: draft.slice(at) });
    return out;
  }

  const plural = (n, one, many) => n + ' ' + (n === 1 ? one : many);

  function outdatedWarning(count) {
    return 'The note changed on another device. ' + count + ' AI ' +
      (count === 1 ? 'suggestion is' : 'suggestions are') + ' outdated.';
  }

  function reviewStatus(pending, changed) {
    if (pending > 0) return plural(pending, 'change', 'changes') + ' left to review.';
    return changed ? 'Changes saved.' : 'Review complete.';
  }

  // The discard question's text from what would be lost.
  function discardMessage({ keepPrompt, pending, active, online, unsaved }) {
    const parts = [keepPrompt ? 'This conversation will be lost. Your current query will remain.'
      : 'This conversation and any unsent query will be lost.'];
    if (pending > 0) {
      parts.push(plural(pending, 'pending suggestion', 'pending suggestions') +
        ' will be discarded.');
    }
    if (active) {
      parts.push(online ? 'The active request will be cancelled.'
        : 'A request already sent may continue on the server while you are offline.');
    }
    parts.push(unsaved ? 'A reviewed change has not been saved and will be lost.'
      : 'Changes already saved to the note will remain.');
    return parts.join(' ');
  }

  // The context chip: the first 60 characters, white space collapsed.
  function excerpt(text, limit = 60) {
    const collapsed = text.replace(/\s+/g, ' ').trim();
    const chars = Array.from(collapsed);
    return chars.length > limit ? chars.slice(0, limit).join('') + '…' : collapsed;
  }

  // The host a configuration's base URL names, for the consent question.
  function endpointHost(url) {
    try {
      return new URL(url).host || url;
    } catch {
      return String(url || '');
    }
  }

  const TarnAIText = Object.freeze({
    PROMPT_LIMIT_BYTES, HISTORY_LIMIT, RENDER_CELLS, RENDER_MARKS, changedSpan, mapOffset,
    mergeEdits, newBudget, changedRanges, formatElapsed, utf8Length, sharedText, withShared,
    segments, outdatedWarning, reviewStatus, discardMessage, excerpt, endpointHost,
  });
  global.TarnAIText = TarnAIText;
})(globalThis);
