// TarnImportPlan: what an imported file becomes, decided from its name and bytes alone.
//
//  - only Markdown and text files are taken (by extension), at most MAX_FILE_BYTES each:
//    a note must still fit one sync push with room for its encrypted form;
//  - the bytes must be UTF-8 (a leading byte-order mark is dropped) without NUL bytes,
//    otherwise the file is skipped with a reason instead of importing mojibake;
//  - front matter gives title, tags and pin state; without a title there, the first ATX
//    heading outside code fences is the title, then the file name;
//  - the title and tags are held to what the server stores (at most MAX_TITLE_BYTES and
//    MAX_TAGS_BYTES; tags trimmed, empty and repeated ones dropped), so an imported note is
//    never refused by the sync push after it was counted as imported;
//  - a note's key (title, tags, content) recognises a file already imported, in this run
//    or an earlier one that stopped half-way, so running an import again adds nothing twice.
(function (global) {
  'use strict';

  const MAX_FILE_BYTES = 2 * 1024 * 1024;
  const MAX_TITLE_BYTES = 512;
  const MAX_TAGS_BYTES = 4096;
  const MARKDOWN_NAME = /\.(md|markdown|mdown|mkd|mkdn|txt)$/i;
  const REASONS = Object.freeze({
    notMarkdown: 'not a Markdown file',
    tooLarge: 'too large (over 2 MiB)',
    notUTF8: 'not UTF-8 text',
    binary: 'not a text file',
    already: 'already imported',
  });

  const FrontMatter = () => global.TarnFrontMatter;
  const FileNames = () => global.TarnFileNames;
  const utf8 = new TextDecoder('utf-8', { fatal: true });

  const baseName = (path) => String(path).split(/[/\\]/).pop();
  const isMarkdownName = (path) => MARKDOWN_NAME.test(baseName(path));

  function decodeText(bytes) {
    let text;
    try {
      text = utf8.decode(bytes);
    } catch {
      return { reason: REASONS.notUTF8 };
    }
    if (text.includes('\u0000')) return { reason: REASONS.binary };
    return { text };
  }

  // The first ATX heading's text ("# Title #" → "Title"), ignoring fenced code.
  function firstHeading(content) {
    let fence = null;
    for (const line of content.split(/\r?\n/)) {
      const marker = /^ {0,3}(`{3,}|~{3,})/.exec(line);
      if (marker) {
        if (!fence) fence = marker[1];
        else if (marker[1][0] === fence[0] && marker[1].length >= fence.length) fence = null;
        continue;
      }
      if (fence) continue;
      const heading = /^ {0,3}#{1,6}[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$/.exec(line);
      if (heading && heading[1].trim()) return heading[1].trim();
    }
    return '';
  }

  // The server's form of a tag text: pieces trimmed, empty and repeated pieces dropped;
  // whole tags that would pass MAX_TAGS_BYTES are left out.
  function normalizeTags(tags) {
    const kept = [];
    let bytes = 0;
    for (const piece of String(tags || '').split(',')) {
      const tag = piece.trim();
      if (!tag || kept.includes(tag)) continue;
      const size = FileNames().utf8Length(tag) + (kept.length ? 1 : 0);
      if (bytes + size > MAX_TAGS_BYTES) continue;
      kept.push(tag);
      bytes += size;
    }
    return kept.join(',');
  }

  const limitTitle = (title) => FileNames().cutToBytes(title, MAX_TITLE_BYTES).trim();

  const nameTitle = (path) => baseName(path).replace(MARKDOWN_NAME, '').trim();

  // noteFromFile(path, bytes) → { note: {title, tags, pinned, content} } or { reason }.
  function noteFromFile(path, bytes) {
    if (!isMarkdownName(path)) return { reason: REASONS.notMarkdown };
    if (bytes.length > MAX_FILE_BYTES) return { reason: REASONS.tooLarge };
    const decoded = decodeText(bytes);
    if (decoded.reason) return decoded;
    const { fields, content } = FrontMatter().read(decoded.text);
    const title = limitTitle((fields.title ?? '').trim() || firstHeading(content) ||
      nameTitle(path)) || 'Untitled';
    return {
      note: { title, tags: normalizeTags(fields.tags), pinned: !!fields.pinned, content },
    };
  }

  // The identity of a note's text for recognising repeated imports.
  // Tags are compared in the server's form: a note saved here and not yet synced may still
  // hold "a, b" where the server will store "a,b".
  const noteKey = (note) => [note.title || '', normalizeTags(note.tags), note.content || '']
    .join('\u0000');

  async function fingerprint(note, subtle) {
    const digest = await subtle.digest('SHA-256', new TextEncoder().encode(noteKey(note)));
    return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
  }

  const TarnImportPlan = Object.freeze({
    MAX_FILE_BYTES,
    REASONS,
    normalizeTags,
    isMarkdownName,
    firstHeading,
    noteFromFile,
    fingerprint,
  });
  global.TarnImportPlan = TarnImportPlan;
  if (typeof module === 'object' && module.exports) module.exports = TarnImportPlan;
})(globalThis);
