// TarnFileNames: file names for exported notes, made from titles. A name must open on
// Windows, macOS and Linux alike, so it avoids the union of their rules:
//  - no control characters and none of < > : " / \ | ? * (Windows refuses them, "/" and
//    NUL are path syntax everywhere);
//  - no leading dot (hidden on Unix) and no trailing dot or space (Windows drops them, so
//    two names would collide and a file could not be reopened);
//  - not a reserved device name (CON, NUL, COM1 ...), with or without an extension;
//  - at most MAX_NAME_BYTES of UTF-8 including the extension and a " (n)" suffix, cut on a
//    grapheme boundary so an emoji or a combining mark is never split;
//  - unique ignoring case and Unicode normalisation, as case-insensitive file systems and
//    macOS's decomposed names see them.
// A title with nothing left after these rules (only "/", only dots) gets FALLBACK_NAME.
(function (global) {
  'use strict';

  const MAX_NAME_BYTES = 200; // well under the 255-byte limit, leaving room for a folder
  const FALLBACK_NAME = 'Untitled';
  const EXTENSION = '.md';
  const RESERVED = /^(con|prn|aux|nul|conin\$|conout\$|com[0-9¹²³]|lpt[0-9¹²³])$/i;
  const UNSAFE = /[\u0000-\u001f\u007f-\u009f<>:"/\\|?*\u2028\u2029\ufeff]/g;

  const encoder = new TextEncoder();
  const utf8Length = (text) => encoder.encode(text).length;

  function graphemes(text) {
    if (typeof Intl === 'object' && Intl.Segmenter) {
      return Array.from(new Intl.Segmenter(undefined, { granularity: 'grapheme' }).segment(text),
        (s) => s.segment);
    }
    return Array.from(text);
  }

  // The longest grapheme prefix of text within maxBytes of UTF-8.
  function cutToBytes(text, maxBytes) {
    if (utf8Length(text) <= maxBytes) return text;
    let kept = '';
    let used = 0;
    for (const piece of graphemes(text)) {
      const size = utf8Length(piece);
      if (used + size > maxBytes) break;
      kept += piece;
      used += size;
    }
    return kept;
  }

  const trimEnds = (text) => text.replace(/^[\s.]+/u, '').replace(/[\s.]+$/u, '');

  // The stem (name without extension) for one title, before uniqueness.
  function safeStem(title, maxBytes = MAX_NAME_BYTES - EXTENSION.length) {
    let stem = String(title ?? '').normalize('NFC').replace(/\s+/gu, ' ');
    stem = stem.replace(UNSAFE, '-').replace(/-{2,}/g, '-');
    stem = trimEnds(stem);
    if (!/[\p{L}\p{N}\p{S}]/u.test(stem)) stem = FALLBACK_NAME;
    const device = stem.split('.')[0].trim();
    if (RESERVED.test(device)) stem = '_' + stem;
    return trimEnds(cutToBytes(stem, maxBytes)) || FALLBACK_NAME;
  }

  const nameKey = (name) => name.normalize('NFC').toLowerCase().normalize('NFC');

  // A namer hands out distinct names: name(title) → "Title.md", "Title (2).md", ...
  // `taken` are names already in use (for example inside a folder being written).
  function createNamer(taken = []) {
    const used = new Set(taken.map(nameKey));
    function name(title) {
      const stem = safeStem(title);
      for (let n = 1; ; n += 1) {
        const suffix = n === 1 ? '' : ` (${n})`;
        const room = MAX_NAME_BYTES - EXTENSION.length - utf8Length(suffix);
        const candidate = trimEnds(cutToBytes(stem, room)) + suffix + EXTENSION;
        const key = nameKey(candidate);
        if (used.has(key)) continue;
        used.add(key);
        return candidate;
      }
    }
    return Object.freeze({ name });
  }

  const TarnFileNames = Object.freeze({
    MAX_NAME_BYTES,
    safeStem,
    createNamer,
    utf8Length,
    cutToBytes,
  });
  global.TarnFileNames = TarnFileNames;
  if (typeof module === 'object' && module.exports) module.exports = TarnFileNames;
})(globalThis);
