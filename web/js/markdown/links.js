// TarnMarkdownLinks: which link targets Tarn accepts, how a destination is written into
// Markdown, and the "[[Title]]" internal links between notes. Pure functions (URL is the
// only platform object used), shared by the editor, the preview and the worker.
//
//  - safeHref: links found in a note's source: http, https, mailto, tel or no scheme.
//  - inputHref: a link typed into the link dialog: stricter, absolute or clearly relative.
//  - internal links: "[[" title "]]" with no brackets or line feeds in the title; the
//    title is matched against notes by titleKey (trimmed, white space collapsed,
//    lower-cased).
(function (global) {
  'use strict';

  const UNSAFE_CHARS = /[\u0000-\u001f\u007f <>]/;
  const SCHEME = /^([a-zA-Z][a-zA-Z0-9+.-]*):/;
  const SAFE_SCHEMES = ['http', 'https', 'mailto', 'tel'];

  function safeHref(value) {
    if (typeof value !== 'string') return false;
    const href = value.trim();
    if (!href || UNSAFE_CHARS.test(href)) return false;
    const scheme = SCHEME.exec(href);
    return !scheme || SAFE_SCHEMES.includes(scheme[1].toLowerCase());
  }

  const PLACEHOLDER_BASE = 'https://tarn.invalid/base/';
  const MAIL_ADDRESS = /^[^\s@/?#,]+@[^\s@/?#,]+$/;
  const TEL_NUMBER = /^[0-9+().-]*[0-9][0-9+().-]*$/;
  const TEL_PARAMETER = /^[A-Za-z0-9-]+=[^;=\s]+$/;

  function validMailto(rest) {
    let decoded;
    try {
      decoded = decodeURIComponent(rest);
    } catch {
      return false;
    }
    const query = decoded.indexOf('?');
    if (query >= 0) return false; // no headers: a plain address list only
    const addresses = decoded.split(',');
    return addresses.length > 0 && addresses.every((a) => MAIL_ADDRESS.test(a));
  }

  function validTel(rest) {
    const [number, ...params] = rest.split(';');
    return TEL_NUMBER.test(number) && params.every((p) => TEL_PARAMETER.test(p));
  }

  function validRelative(href) {
    const relative =
      href.startsWith('/') || href.startsWith('./') || href.startsWith('../') ||
      href.startsWith('#') || href.startsWith('?');
    if (!relative || href.startsWith('///')) return false;
    try {
      // "//host" would leave the placeholder's origin: that is not a relative reference.
      return new URL(href, PLACEHOLDER_BASE).origin === new URL(PLACEHOLDER_BASE).origin;
    } catch {
      return false;
    }
  }

  function inputHref(value) {
    if (!safeHref(value)) return false;
    const href = value.trim();
    if (/[\s\\]/.test(href)) return false;
    const scheme = SCHEME.exec(href);
    if (!scheme) return validRelative(href);
    const name = scheme[1].toLowerCase();
    const rest = href.slice(scheme[0].length);
    if (name === 'http' || name === 'https') {
      try {
        const url = new URL(href);
        return url.hostname !== '' && rest.startsWith('//');
      } catch {
        return false;
      }
    }
    if (name === 'mailto') return validMailto(rest);
    if (name === 'tel') return validTel(rest);
    return false;
  }

  // A destination as written between "(" and ")" of a Markdown link.
  function linkDestination(href) {
    return String(href).replace(/\\/g, '%5C').replace(/[()]/g, (p) => '\\' + p);
  }

  const INTERNAL_LINK = /\[\[([^[\]\n]+)\]\]/g;

  function collapseTitle(title) {
    return String(title).trim().replace(/\s+/g, ' ');
  }

  function titleKey(title) {
    return collapseTitle(title).toLowerCase();
  }

  // Internal links in plain text: [{ start, end, title }] with the title collapsed.
  function findInternalLinks(text) {
    const found = [];
    INTERNAL_LINK.lastIndex = 0;
    let m;
    while ((m = INTERNAL_LINK.exec(text)) !== null) {
      const title = collapseTitle(m[1]);
      if (title) found.push({ start: m.index, end: m.index + m[0].length, title });
    }
    return found;
  }

  const TarnMarkdownLinks = Object.freeze({
    safeHref,
    inputHref,
    linkDestination,
    collapseTitle,
    titleKey,
    findInternalLinks,
  });
  global.TarnMarkdownLinks = TarnMarkdownLinks;
  if (typeof module === 'object' && module.exports) module.exports = TarnMarkdownLinks;
})(globalThis);
