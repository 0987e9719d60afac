// TarnSanitizer: makes rendered Markdown safe to put into the page, and turns "[[Title]]"
// text into internal note links.
//
// It does not filter the input in place: it reads the HTML as a stream of tags and text
// and writes a new document from scratch, so the output holds nothing but allow-listed
// elements with allow-listed, quoted and escaped attributes, and text that holds no
// markup. Whatever the input's quirks, the browser then parses only that plain output.
//
// What survives:
//  - only allow-listed elements; any other element disappears with all it contains;
//  - only allow-listed attributes, never an event handler ("on…");
//  - a numeric `start`, and only on OL;
//  - a link target only when, made absolute against the base address, it is http, https
//    or mailto (the absolute form is written);
//  - an image only with an http or https source, set to load lazily and decode off the
//    main thread;
//  - an INPUT only as a checkbox;
//  - "[[Title]]" in ordinary text (not in links, code or pre) turns into
//    <a class="internal-link" href="#" data-note-title="Title">Title</a>.
// Pure string code: it runs on the page, in a worker and under node alike.
(function (global) {
  'use strict';

  const ALLOWED_ELEMENTS = new Set([
    'a', 'blockquote', 'br', 'code', 'del', 'em', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr',
    'img', 'input', 'li', 'ol', 'p', 'pre', 's', 'strong', 'sub', 'sup', 'table', 'tbody',
    'td', 'th', 'thead', 'tr', 'ul',
  ]);
  const ALLOWED_ATTRIBUTES = new Set([
    'align', 'alt', 'checked', 'class', 'colspan', 'disabled', 'href', 'rowspan', 'src',
    'start', 'title', 'type',
  ]);
  const VOID_ELEMENTS = new Set([
    'area', 'base', 'br', 'col', 'embed', 'hr', 'img', 'input', 'keygen', 'link', 'meta',
    'param', 'source', 'track', 'wbr',
  ]);
  const LINK_PROTOCOLS = ['http:', 'https:', 'mailto:'];
  const IMAGE_PROTOCOLS = ['http:', 'https:'];
  // Text inside these never becomes an internal link.
  const NO_LINK_CONTEXT = new Set(['a', 'code', 'pre']);

  const NAMED_ENTITIES = {
    amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0', colon: ':',
    tab: '\t', newline: '\n', sol: '/', lpar: '(', rpar: ')', period: '.', comma: ',',
  };

  function decodeEntities(text) {
    return text.replace(/&(#[0-9]+|#[xX][0-9a-fA-F]+|[a-zA-Z]+);?/g, (whole, body) => {
      if (body[0] === '#') {
        const code = body[1] === 'x' || body[1] === 'X'
          ? parseInt(body.slice(2), 16)
          : parseInt(body.slice(1), 10);
        if (!Number.isFinite(code) || code <= 0 || code > 0x10ffff) return '\ufffd';
        if (code >= 0xd800 && code <= 0xdfff) return '\ufffd';
        return String.fromCodePoint(code);
      }
      const named = NAMED_ENTITIES[body.toLowerCase()];
      return named === undefined ? whole : named;
    });
  }

  function escapeAttribute(value) {
    return String(value)
      .replace(/&/g, '&amp;')
      .replace(/"/g, '&quot;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;');
  }

  function escapeText(value) {
    return String(value).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
  }

  // The resolved address when value resolves to one of protocols, else "".
  function resolvedURL(value, baseURL, protocols) {
    try {
      const url = new URL(value, baseURL);
      return protocols.includes(url.protocol) ? url.href : '';
    } catch {
      return '';
    }
  }

  // ---- Tokenizer -------------------------------------------------------------------

  const TAG_NAME = /[a-zA-Z][^\s/>]*/y;
  // One attribute with its optional value, or a lone "/" (a self-closing mark when it
  // comes right before ">"), after optional white space.
  const ATTRIBUTE = /\s*(?:(\/)|([^\s"'>/=]+)(?:\s*=\s*(?:"([^"]*)"?|'([^']*)'?|([^\s>]*)))?)/y;
  const TAG_END = /\s*>/y;

  // Reads a start tag at html[pos] (which is "<" followed by a letter).
  // Returns { name, attrs: [[name, value]], selfClosing, next }.
  function readStartTag(html, pos) {
    TAG_NAME.lastIndex = pos + 1;
    const name = TAG_NAME.exec(html)[0].toLowerCase();
    let i = TAG_NAME.lastIndex;
    const attrs = [];
    let selfClosing = false;
    while (i < html.length) {
      TAG_END.lastIndex = i;
      if (TAG_END.test(html)) return { name, attrs, selfClosing, next: TAG_END.lastIndex };
      ATTRIBUTE.lastIndex = i;
      const m = ATTRIBUTE.exec(html);
      if (!m || ATTRIBUTE.lastIndex === i) {
        i++; // a stray quote or "=": skip it, as a browser would
        continue;
      }
      i = ATTRIBUTE.lastIndex;
      if (m[1]) {
        selfClosing = html[i] === '>';
        continue;
      }
      const value = m[3] ?? m[4] ?? m[5] ?? '';
      attrs.push([m[2].toLowerCase(), decodeEntities(value)]);
    }
    // Unterminated tag: it swallows the rest, as a browser would.
    return { name, attrs, selfClosing, next: html.length };
  }

  // ---- Writer ----------------------------------------------------------------------

  function firstValue(attrs, name) {
    const found = attrs.find(([n]) => n === name);
    return found ? found[1] : null;
  }

  // The attributes to write for an allowed element, or null when the element itself
  // must go (an image without a safe source, an input that is not a checkbox).
  function keptAttributes(name, attrs, baseURL) {
    if (name === 'input') {
      const type = firstValue(attrs, 'type');
      if (!type || type.trim().toLowerCase() !== 'checkbox') return null;
    }
    if (name === 'img') {
      const src = firstValue(attrs, 'src');
      if (src === null || !resolvedURL(src, baseURL, IMAGE_PROTOCOLS)) return null;
    }
    const kept = [];
    const seen = new Set();
    for (const [attrName, value] of attrs) {
      if (seen.has(attrName)) continue; // the first of duplicated attributes wins
      seen.add(attrName);
      if (attrName.startsWith('on') || !ALLOWED_ATTRIBUTES.has(attrName)) continue;
      if (attrName === 'start') {
        if (name === 'ol' && /^-?\d{1,9}$/.test(value.trim())) kept.push(['start', value.trim()]);
        continue;
      }
      if (attrName === 'href') {
        const href = name === 'a' ? resolvedURL(value, baseURL, LINK_PROTOCOLS) : '';
        if (href) kept.push(['href', href]);
        continue;
      }
      if (attrName === 'src') {
        const src = name === 'img' ? resolvedURL(value, baseURL, IMAGE_PROTOCOLS) : '';
        if (src) kept.push(['src', src]);
        continue;
      }
      if (attrName === 'type') {
        if (name === 'input') kept.push(['type', 'checkbox']);
        continue;
      }
      kept.push([attrName, value]);
    }
    if (name === 'img') kept.push(['loading', 'lazy'], ['decoding', 'async']);
    return kept;
  }

  function startTag(name, attrs) {
    let out = '<' + name;
    for (const [attrName, value] of attrs) {
      out += value === '' && (attrName === 'checked' || attrName === 'disabled')
        ? ' ' + attrName
        : ' ' + attrName + '="' + escapeAttribute(value) + '"';
    }
    return out + '>';
  }

  function linkInternalTitles(text, findLinks) {
    const found = findLinks(text);
    if (found.length === 0) return text;
    let out = '';
    let pos = 0;
    for (const link of found) {
      const title = decodeEntities(link.title);
      out += text.slice(pos, link.start);
      out += '<a class="internal-link" href="#" data-note-title="' + escapeAttribute(title) + '">';
      out += escapeText(title) + '</a>';
      pos = link.end;
    }
    return out + text.slice(pos);
  }

  // sanitize(html, { baseURL, internalLinks }) → safe HTML text. internalLinks defaults
  // to true and needs TarnMarkdownLinks (or a `findInternalLinks` option).
  function sanitize(html, options = {}) {
    const baseURL = options.baseURL || 'http://localhost/';
    const findLinks =
      options.internalLinks === false
        ? null
        : options.findInternalLinks ||
          (global.TarnMarkdownLinks && global.TarnMarkdownLinks.findInternalLinks) ||
          null;
    const input = String(html);
    const open = []; // allowed elements written and not yet closed
    let noLinkDepth = 0;
    let out = '';
    let pos = 0;

    const writeText = (text) => {
      if (!text) return;
      out += findLinks && noLinkDepth === 0 ? linkInternalTitles(text, findLinks) : text;
    };

    while (pos < input.length) {
      const lt = input.indexOf('<', pos);
      if (lt < 0) {
        writeText(input.slice(pos));
        break;
      }
      writeText(input.slice(pos, lt));
      const rest = input.slice(lt, lt + 4);
      if (rest === '<!--') {
        const close = input.indexOf('-->', lt + 4);
        pos = close < 0 ? input.length : close + 3;
        continue;
      }
      if (rest[1] === '!' || rest[1] === '?') {
        const close = input.indexOf('>', lt);
        pos = close < 0 ? input.length : close + 1;
        continue;
      }
      if (rest[1] === '/') {
        TAG_NAME.lastIndex = lt + 2;
        const m = TAG_NAME.exec(input);
        const close = input.indexOf('>', lt);
        pos = close < 0 ? input.length : close + 1;
        if (!m) continue;
        const name = m[0].toLowerCase();
        const at = open.lastIndexOf(name);
        if (at < 0) continue;
        while (open.length > at) {
          const closed = open.pop();
          if (NO_LINK_CONTEXT.has(closed)) noLinkDepth--;
          out += '</' + closed + '>';
        }
        continue;
      }
      if (!/[a-zA-Z]/.test(rest[1] || '')) {
        out += '&lt;';
        pos = lt + 1;
        continue;
      }
      const tag = readStartTag(input, lt);
      pos = tag.next;
      if (!ALLOWED_ELEMENTS.has(tag.name)) {
        if (!tag.selfClosing && !VOID_ELEMENTS.has(tag.name)) pos = skipElement(input, pos, tag.name);
        continue;
      }
      const attrs = keptAttributes(tag.name, tag.attrs, baseURL);
      if (!attrs) continue;
      out += startTag(tag.name, attrs);
      if (VOID_ELEMENTS.has(tag.name)) continue;
      open.push(tag.name);
      if (NO_LINK_CONTEXT.has(tag.name)) noLinkDepth++;
    }
    while (open.length) out += '</' + open.pop() + '>';
    return out;
  }

  // The position after the end tag that closes an element named name whose start tag
  // ended at pos, counting nested elements of the same name; the input's end if none.
  function skipElement(input, pos, name) {
    const pattern = new RegExp('<(/?)' + name.replace(/[^a-z0-9-]/g, '') + '(?=[\\s/>])', 'gi');
    pattern.lastIndex = pos;
    let depth = 1;
    let m;
    while ((m = pattern.exec(input)) !== null) {
      depth += m[1] ? -1 : 1;
      if (depth === 0) {
        const close = input.indexOf('>', m.index);
        return close < 0 ? input.length : close + 1;
      }
    }
    return input.length;
  }

  // A sanitiser that remembers its last results (block renderings repeat from one
  // keystroke to the next). Forgets everything when the base address changes.
  function cached(limit = 4000) {
    const memo = new Map();
    let memoBase = null;
    return (html, options = {}) => {
      if (options.baseURL !== memoBase) {
        memo.clear();
        memoBase = options.baseURL;
      }
      let out = memo.get(html);
      if (out === undefined) {
        if (memo.size >= limit) memo.clear();
        out = sanitize(html, options);
        memo.set(html, out);
      }
      return out;
    };
  }

  // Sanitises every rendering of a preview reply (TarnPreviewRender) in place.
  function sanitizeReply(reply, clean, options) {
    for (const block of reply.blocks || []) block.html = clean(block.html, options);
    if (Array.isArray(reply.htmlChunks)) reply.htmlChunks = reply.htmlChunks.map((h) => clean(h, options));
    if (typeof reply.html === 'string') reply.html = clean(reply.html, options);
    reply.sanitized = true;
    return reply;
  }

  const TarnSanitizer = Object.freeze({ cached, sanitizeReply, sanitize });
  global.TarnSanitizer = TarnSanitizer;
  if (typeof module === 'object' && module.exports) module.exports = TarnSanitizer;
})(globalThis);
