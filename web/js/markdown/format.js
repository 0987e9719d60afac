// TarnMarkdownFormat: the editor's formatting commands as pure text edits. Each command
// returns the replaced range of the old text and what replaces it, so the editor can
// apply it to the text area as one ordinary edit (which keeps the browser's own undo
// working), plus the whole new text and the caret position for callers without a DOM.
//
// Result of every command: { text, caret, start, end, inserted } where
// text === old.slice(0, start) + inserted + old.slice(end); null for an unknown name.
(function (global) {
  'use strict';

  const WRAPS = Object.freeze({
    bold: ['**', '**'],
    italic: ['*', '*'],
    strike: ['~~', '~~'],
    code: ['`', '`'],
    link: ['[', '](url)'],
    image: ['![', '](url)'],
  });

  // Line toggles. `matches` recognises a line that already carries the marker: numbered
  // and task lists accept any number and either box state, so toggling them off works
  // on lists written by hand too.
  const TOGGLES = Object.freeze({
    ul: { marker: '- ', matches: /^- / },
    ol: { marker: '1. ', matches: /^\d{1,9}\. / },
    task: { marker: '- [ ] ', matches: /^[-*+] \[[ xX]\] / },
    blockquote: { marker: '> ', matches: /^> / },
  });

  const HEADING_MARKER = /^(#{1,6})\s/;

  function result(text, start, end, inserted, caret) {
    return {
      text: text.slice(0, start) + inserted + text.slice(end),
      caret,
      start,
      end,
      inserted,
    };
  }

  function lineStartOf(text, pos) {
    return text.lastIndexOf('\n', pos - 1) + 1;
  }

  function lineEndOf(text, pos) {
    const nl = text.indexOf('\n', pos);
    return nl < 0 ? text.length : nl;
  }

  function wrap(text, start, end, [before, after]) {
    const inserted = before + text.slice(start, end) + after;
    const caret = end > start ? start + inserted.length : start + before.length;
    return result(text, start, end, inserted, caret);
  }

  // The part of the current line before the selection start is replaced; the rest of the
  // line stays. The same level switches the heading off, another level replaces it.
  function heading(text, start, level) {
    const marker = '#'.repeat(level) + ' ';
    const lineStart = lineStartOf(text, start);
    const part = text.slice(lineStart, start).replace(/^\s+/, '');
    const existing = HEADING_MARKER.exec(part);
    let replaced;
    if (!existing) replaced = marker + part;
    else if (existing[1].length === level) replaced = part.slice(existing[0].length);
    else replaced = marker + part.slice(existing[0].length);
    return result(text, lineStart, start, replaced, lineStart + replaced.length);
  }

  // Toggles the marker on every line the selection touches (the whole current line when
  // nothing is selected). Blank lines inside a multi-line selection stay blank.
  function lineToggle(text, start, end, { marker, matches }) {
    const from = lineStartOf(text, start);
    // A selection that ends at the very start of a line does not take that line.
    const lastPos = end > start && text[end - 1] === '\n' ? end - 1 : end;
    const to = lineEndOf(text, Math.max(lastPos, start));
    const lines = text.slice(from, to).split('\n');
    if (lines.length === 1 && lines[0].trim() === '') {
      const inserted = marker + 'item';
      return result(text, from, to, inserted, from + inserted.length);
    }
    const toggled = lines.map((line) => {
      if (lines.length > 1 && line.trim() === '') return line;
      const m = matches.exec(line);
      return m ? line.slice(m[0].length) : marker + line;
    });
    const inserted = toggled.join('\n');
    return result(text, from, to, inserted, from + inserted.length);
  }

  // format(text, selectionStart, selectionEnd, name) → result, or null for an unknown name.
  function format(text, selectionStart, selectionEnd, name) {
    const start = Math.max(0, Math.min(selectionStart, selectionEnd, text.length));
    const end = Math.min(text.length, Math.max(selectionStart, selectionEnd));
    if (Object.prototype.hasOwnProperty.call(WRAPS, name)) return wrap(text, start, end, WRAPS[name]);
    if (Object.prototype.hasOwnProperty.call(TOGGLES, name)) {
      return lineToggle(text, start, end, TOGGLES[name]);
    }
    const h = /^h([1-6])$/.exec(name);
    if (h) return heading(text, start, Number(h[1]));
    if (name === 'hr') {
      const inserted = '\n---\n';
      return result(text, start, end, inserted, start + inserted.length);
    }
    return null;
  }

  // A GFM table of `rows` rows (counting the header) and `columns` columns in place of the
  // selection, with the caret left where the first row under the header starts its text.
  function table(text, selectionStart, selectionEnd, rows, columns) {
    const start = Math.max(0, Math.min(selectionStart, selectionEnd, text.length));
    const end = Math.min(text.length, Math.max(selectionStart, selectionEnd));
    const r = Math.max(1, Math.floor(rows) || 1);
    const c = Math.max(1, Math.floor(columns) || 1);
    const row = (cells) => '| ' + cells.join(' | ') + ' |';
    const header = row(Array.from({ length: c }, (_, i) => 'Column ' + (i + 1)));
    const divider = row(Array.from({ length: c }, () => '---'));
    const body = Array.from({ length: r - 1 }, () => row(Array.from({ length: c }, () => '')));
    const lead = start > 0 && text[start - 1] !== '\n' ? '\n\n' : '';
    const trail = end < text.length && text[end] !== '\n' ? '\n\n' : '';
    const tableText = [header, divider, ...body].join('\n');
    const inserted = lead + tableText + trail;
    // First body row, after its "| "; with no body row, the first header cell.
    const firstCell =
      r > 1 ? lead.length + header.length + 1 + divider.length + 1 + 2 : lead.length + 2;
    return result(text, start, end, inserted, start + firstCell);
  }

  const LIST_ITEM = /^([ \t]*)(?:([-+*])|(\d{1,9})([.)]))([ \t]+)(\[[ xX]\][ \t]+)?/;
  const FENCE = /^[ \t]{0,3}(`{3,}|~{3,})/;

  // Whether pos lies inside a fenced code block (an odd number of fences before its line).
  function inFence(text, pos) {
    let open = null;
    for (const line of text.slice(0, lineStartOf(text, pos)).split('\n')) {
      const m = FENCE.exec(line);
      if (!m) continue;
      if (!open) open = m[1][0];
      else if (m[1][0] === open) open = null;
    }
    return open !== null;
  }

  // Enter with the caret at pos (no selection) inside a list item's text: the edit that
  // starts the next item (same indent and bullet, the next number, an open task box), or
  // that ends the list when the item is empty. Null where Enter should just break the line.
  function continueList(text, pos) {
    const lineStart = lineStartOf(text, pos);
    const lineEnd = lineEndOf(text, pos);
    const m = LIST_ITEM.exec(text.slice(lineStart, lineEnd));
    if (!m || pos < lineStart + m[0].length || inFence(text, pos)) return null;
    const [prefix, indent, bullet, number, delimiter, space, task] = m;
    if (text.slice(lineStart + prefix.length, lineEnd).trim() === '') {
      return { start: lineStart, end: lineEnd, inserted: '', caret: lineStart };
    }
    const marker = bullet || String(Number(number) + 1) + delimiter;
    const inserted = '\n' + indent + marker + space + (task ? '[ ] ' : '');
    const after = text.slice(pos).match(/^[ \t]*/)[0].length;
    return { start: pos, end: pos + after, inserted, caret: pos + inserted.length };
  }

  const TarnMarkdownFormat = Object.freeze({
    COMMANDS: Object.freeze([
      ...Object.keys(WRAPS),
      'h1',
      'h2',
      'h3',
      'h4',
      'h5',
      'h6',
      ...Object.keys(TOGGLES),
      'hr',
    ]),
    format,
    table,
    continueList,
  });
  global.TarnMarkdownFormat = TarnMarkdownFormat;
  if (typeof module === 'object' && module.exports) module.exports = TarnMarkdownFormat;
})(globalThis);
