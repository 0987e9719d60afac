// The preview worker: renders a note's Markdown and sanitises the result off the page's
// main thread.
//
// In: { id, source, baseURL }. Out: { id, blocks, incrementalSafe, htmlChunks | html,
// sanitized: true } (see TarnPreviewRender; every rendering already went through
// TarnSanitizer against baseURL, the page's address) or { id, error }. Requests are
// answered in order; the page decides which answer is still worth applying.
/* global importScripts, TarnPreviewRender, TarnMarkdownLists, TarnSanitizer, marked */
'use strict';

importScripts(
  '/vendor/marked.min.js',
  '/js/markdown/lists.js',
  '/js/markdown/links.js',
  '/js/preview/sanitize.js',
  '/js/preview/render.js',
);

const renderer = TarnPreviewRender.createRenderer({
  marked,
  listItemRanges: TarnMarkdownLists.listItemRanges,
});
const clean = TarnSanitizer.cached();

self.addEventListener('message', (event) => {
  const data = event.data || {};
  const id = data.id;
  try {
    if (typeof data.source !== 'string') throw new Error('source must be text');
    if (typeof data.baseURL !== 'string') throw new Error('baseURL must be text');
    const result = renderer.render(data.source);
    TarnSanitizer.sanitizeReply(result, clean, { baseURL: data.baseURL });
    self.postMessage(Object.assign({ id }, result));
  } catch (err) {
    self.postMessage({ id, error: String((err && err.message) || err) });
  }
});
