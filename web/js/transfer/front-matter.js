// TarnFrontMatter: the YAML block at the top of an exported note ("---" lines around
// `title`, `tags`, `pinned`, `created`, `updated`), written and read back.
//
// Writing quotes every string in YAML's double-quoted form with escapes for anything that
// is not plainly printable, so any title (colons, quotes, "#", leading dashes, emoji,
// right-to-left text) reads back unchanged here and in other YAML readers.
//
// Reading accepts the subset other Markdown tools write for these keys: plain, single- and
// double-quoted scalars; tags as a flow list, a block list or one comma-separated string;
// booleans as true/false/yes/no. Keys it does not know are skipped together with their
// indented lines. A block without a closing line is not front matter: the text stays as
// it is, so nothing of a note's body is ever dropped.
(function (global) {
  'use strict';

  const NEEDS_ESCAPE = /[\u0000-\u001f\u007f-\u009f\u2028\u2029\ufeff\ud800-\udfff"\\]/gu;
  const NAMED_ESCAPES = Object.freeze({
    '"': '\\"', '\\': '\\\\', '\n': '\\n', '\r': '\\r', '\t': '\\t',
  });

  // Lone surrogates (the only code units the `u` pattern sees singly) are escaped too.
  function quote(text) {
    return '"' + String(text).replace(NEEDS_ESCAPE, (c) =>
      NAMED_ESCAPES[c] || '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0')) + '"';
  }

  // Tarn keeps tags as one comma-separated text; each non-empty piece is a tag.
  const tagList = (tags) => String(tags || '').split(',').filter((t) => t !== '');

  // write({title, tags, pinned, created_at, updated_at}, content) → the file's text.
  function write(note, content) {
    const lines = ['---', 'title: ' + quote(note.title || '')];
    lines.push('tags: [' + tagList(note.tags).map(quote).join(', ') + ']');
    lines.push('pinned: ' + (note.pinned ? 'true' : 'false'));
    if (note.created_at) lines.push('created: ' + quote(note.created_at));
    if (note.updated_at) lines.push('updated: ' + quote(note.updated_at));
    lines.push('---', '');
    return lines.join('\n') + String(content ?? '');
  }

  const SIMPLE_ESCAPES = Object.freeze({
    '0': '\0', a: '\u0007', b: '\b', t: '\t', '\t': '\t', n: '\n', v: '\v', f: '\f',
    r: '\r', e: '\u001b', ' ': ' ', '"': '"', '/': '/', '\\': '\\', N: '\u0085',
    _: '\u00a0', L: '\u2028', P: '\u2029',
  });
  const HEX_LENGTHS = Object.freeze({ x: 2, u: 4, U: 8 });

  // The value of a double-quoted scalar starting at text[0] === '"', and what follows it;
  // null when it is not closed or holds a bad escape.
  function readDoubleQuoted(text) {
    let value = '';
    for (let i = 1; i < text.length; i += 1) {
      const c = text[i];
      if (c === '"') return { value, rest: text.slice(i + 1) };
      if (c !== '\\') {
        value += c;
        continue;
      }
      const e = text[i + 1];
      if (e in SIMPLE_ESCAPES) {
        value += SIMPLE_ESCAPES[e];
        i += 1;
      } else if (e in HEX_LENGTHS) {
        const hex = text.slice(i + 2, i + 2 + HEX_LENGTHS[e]);
        if (!/^[0-9a-fA-F]+$/.test(hex) || hex.length !== HEX_LENGTHS[e]) return null;
        const code = parseInt(hex, 16);
        if (code > 0x10ffff) return null;
        value += String.fromCodePoint(code);
        i += 1 + hex.length;
      } else {
        return null;
      }
    }
    return null;
  }

  function readSingleQuoted(text) {
    let value = '';
    for (let i = 1; i < text.length; i += 1) {
      if (text[i] !== "'") {
        value += text[i];
      } else if (text[i + 1] === "'") {
        value += "'";
        i += 1;
      } else {
        return { value, rest: text.slice(i + 1) };
      }
    }
    return null;
  }

  // One scalar at the start of text, up to a stop character (used inside flow lists).
  function readScalar(text, stops) {
    const trimmed = text.replace(/^[ \t]+/, '');
    if (trimmed[0] === '"') return readDoubleQuoted(trimmed);
    if (trimmed[0] === "'") return readSingleQuoted(trimmed);
    let end = 0;
    while (end < trimmed.length && !stops.includes(trimmed[end]) &&
      !(trimmed[end] === '#' && /[ \t]/.test(trimmed[end - 1] || ''))) end += 1;
    return { value: trimmed.slice(0, end).trim(), rest: trimmed.slice(end), plain: true };
  }

  const isComment = (rest) => /^[ \t]*(#.*)?$/.test(rest);

  function readValue(text) {
    const scalar = readScalar(text, '');
    if (!scalar || !isComment(scalar.rest)) return null;
    return scalar;
  }

  function readFlowList(text) {
    let rest = text.trim().slice(1);
    const items = [];
    for (;;) {
      rest = rest.replace(/^[ \t]+/, '');
      if (rest[0] === ']') break;
      const item = readScalar(rest, ',]');
      if (!item) return null;
      if (!(item.plain && item.value === '')) items.push(item.value);
      rest = item.rest.replace(/^[ \t]+/, '');
      if (rest[0] === ',') rest = rest.slice(1);
      else if (rest[0] !== ']') return null;
    }
    return isComment(rest.slice(1)) ? items : null;
  }

  function readBoolean(text) {
    const value = readValue(text);
    if (!value) return undefined;
    const word = value.value.toLowerCase();
    if (['true', 'yes', 'on'].includes(word)) return true;
    if (['false', 'no', 'off', ''].includes(word)) return false;
    return undefined;
  }

  function readTime(text) {
    const value = readValue(text);
    if (!value || !value.value) return undefined;
    const ms = Date.parse(value.value);
    return Number.isFinite(ms) ? new Date(ms).toISOString() : undefined;
  }

  // Where the block ends: the index of the closing line and the text after it, or null.
  function splitBlock(text) {
    const body = text.startsWith('\ufeff') ? text.slice(1) : text;
    const open = /^---[ \t]*\r?\n/.exec(body);
    if (!open) return null;
    const close = /^(?:---|\.\.\.)[ \t]*(?:\r?\n|$)/m;
    const after = body.slice(open[0].length);
    const match = close.exec(after);
    if (!match) return null;
    return {
      lines: after.slice(0, match.index).split(/\r?\n/),
      content: after.slice(match.index + match[0].length),
    };
  }

  // read(text) → { fields: {title?, tags?, pinned?, created_at?, updated_at?}, content,
  //   found } — fields hold only what the block says; tags come back comma-joined.
  function read(text) {
    const source = String(text ?? '');
    const block = splitBlock(source);
    if (!block) return { fields: {}, content: source, found: false };
    const fields = {};
    const { lines } = block;
    for (let i = 0; i < lines.length; i += 1) {
      const entry = /^([A-Za-z_][\w-]*)[ \t]*:(?:[ \t]+(.*)|[ \t]*)$/.exec(lines[i]);
      if (!entry) continue;
      const key = entry[1].toLowerCase();
      const raw = entry[2] || '';
      const nested = [];
      while (i + 1 < lines.length && /^([ \t]+|-[ \t]|-$)/.test(lines[i + 1])) nested.push(lines[++i]);
      if (key === 'title') {
        const value = readValue(raw);
        if (value) fields.title = value.value;
      } else if (key === 'tags') {
        const tags = readTags(raw, nested);
        if (tags) fields.tags = tags.join(',');
      } else if (key === 'pinned') {
        const pinned = readBoolean(raw);
        if (pinned !== undefined) fields.pinned = pinned;
      } else if (key === 'created' || key === 'updated') {
        const time = readTime(raw);
        if (time) fields[key + '_at'] = time;
      }
    }
    return { fields, content: block.content, found: true };
  }

  function readTags(raw, nested) {
    if (raw.trim().startsWith('[')) return readFlowList(raw);
    if (raw.trim() !== '' && !isComment(raw)) {
      const value = readValue(raw);
      return value ? value.value.split(',').map((t) => t.trim()).filter(Boolean) : null;
    }
    const items = [];
    for (const line of nested) {
      const item = /^[ \t]*-(?:[ \t]+(.*))?$/.exec(line);
      if (!item) continue;
      const value = readValue(item[1] || '');
      if (value && value.value !== '') items.push(value.value);
    }
    return items;
  }

  const TarnFrontMatter = Object.freeze({ write, read });
  global.TarnFrontMatter = TarnFrontMatter;
  if (typeof module === 'object' && module.exports) module.exports = TarnFrontMatter;
})(globalThis);
