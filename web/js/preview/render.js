// TarnPreviewRender: turns a note's Markdown into preview HTML, block by block, with the
// source range of every top-level block so the page can replace only the blocks that
// changed and the interactive preview can map what is clicked back to the source.
// It runs in the preview worker and, when the worker is unavailable, on the page; both
// use the same options so they render alike.
//
// Dialect: GitHub-flavoured Markdown where a single line feed is a line break. HTML typed
// into a note stays text: such a token comes out escaped (a whole block of it as a
// paragraph, so it keeps its place as a block).
//
// render(source) → { blocks, incrementalSafe, htmlChunks? | html? }:
//  - blocks: [{ start, end, tag, type, html, items? }] for every top-level block, end
//    without trailing white space, items being the list item ranges of a list; empty
//    when a token could not be found in the source;
//  - incrementalSafe: the block renderings, joined, are the document's rendering (checked
//    against one whole rendering up to MAX_CHECKED_LENGTH characters, trusted above);
//  - otherwise htmlChunks (every token's rendering, which still joins to the whole) or
//    html (the whole rendering).
(function (global) {
  'use strict';

  const MAX_CHECKED_LENGTH = 250000;
  const BLOCK_TAGS = {
    blockquote: () => 'BLOCKQUOTE',
    code: () => 'PRE',
    heading: (t) => 'H' + Math.min(6, Math.max(1, t.depth || 1)),
    hr: () => 'HR',
    list: (t) => (t.ordered ? 'OL' : 'UL'),
    paragraph: () => 'P',
    table: () => 'TABLE',
    html: (t) => (t.block ? 'P' : ''),
  };

  function escapeHTML(text) {
    return String(text)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
  }

  function markedOptions() {
    return {
      gfm: true,
      breaks: true,
      renderer: {
        html(token) {
          const text = escapeHTML(token.text || token.raw || '');
          if (!token.block) return text;
          const body = text.replace(/\s+$/, '').replace(/\n/g, '<br>\n');
          return body ? '<p>' + body + '</p>\n' : '';
        },
      },
    };
  }

  // A renderer over the marked library (the global `marked` of /vendor/marked.min.js,
  // or the module under node).
  function createRenderer({ marked, listItemRanges }) {
    const engine = new marked.Marked(markedOptions());
    // Renderings of single tokens from the last render: while typing, all but one or two
    // blocks come back unchanged. A token renders from its own text and the link
    // definitions, so the cache is only good for one set of definitions.
    let cache = new Map();
    let cacheLinks = '';

    function renderTokens(tokens, links) {
      const list = Object.assign(tokens.slice(0), { links });
      return engine.parser(list);
    }

    function tokenRenderer(links) {
      const key = JSON.stringify(links || {});
      const previous = key === cacheLinks ? cache : new Map();
      cacheLinks = key;
      cache = new Map();
      return (token) => {
        const id = token.type + '\u0000' + (token.raw || '');
        let html = previous.get(id);
        if (html === undefined) html = cache.get(id);
        if (html === undefined) html = renderTokens([token], links);
        cache.set(id, html);
        return html;
      };
    }

    function blocksOf(source, tokens) {
      const blocks = [];
      const chunks = [];
      const renderToken = tokenRenderer(tokens.links);
      let safe = true;
      let pos = 0;
      for (const token of tokens) {
        const html = renderToken(token);
        chunks.push(html);
        const raw = token.raw || '';
        const at = raw ? source.indexOf(raw, pos) : pos;
        if (at < 0 || /\S/.test(source.slice(pos, at))) return { blocks: null, chunks, safe: false };
        pos = at + raw.length;
        if (!html) continue; // spaces, link definitions
        const tagOf = BLOCK_TAGS[token.type];
        const tag = tagOf ? tagOf(token) : '';
        if (!tag) {
          safe = false;
          continue;
        }
        let end = at + raw.length;
        while (end > at && /\s/.test(source[end - 1])) end--;
        const block = { start: at, end, tag, type: token.type, html };
        if (token.type === 'list' && listItemRanges) {
          block.items = listItemRanges(source, at, end).map((item) => ({
            start: item.start,
            end: item.end,
            indent: item.indent,
            parent: item.parent,
            task: item.task ? item.task.checked : null,
          }));
        }
        blocks.push(block);
      }
      return { blocks, chunks, safe };
    }

    function render(source) {
      const text = String(source);
      const tokens = engine.lexer(text);
      const found = blocksOf(text, tokens);
      const joined = found.chunks.join('');
      if (!found.blocks) return { blocks: [], incrementalSafe: false, htmlChunks: found.chunks };
      let safe = found.safe;
      let whole = null;
      if (safe && text.length <= MAX_CHECKED_LENGTH) {
        whole = renderTokens(tokens, tokens.links);
        safe = whole === joined;
      }
      if (safe) return { blocks: found.blocks, incrementalSafe: true };
      if (whole === null || whole === joined) {
        return { blocks: found.blocks, incrementalSafe: false, htmlChunks: found.chunks };
      }
      return { blocks: found.blocks, incrementalSafe: false, html: whole };
    }

    return Object.freeze({ render });
  }

  const TarnPreviewRender = Object.freeze({ MAX_CHECKED_LENGTH, createRenderer });
  global.TarnPreviewRender = TarnPreviewRender;
  if (typeof module === 'object' && module.exports) module.exports = TarnPreviewRender;
})(globalThis);
