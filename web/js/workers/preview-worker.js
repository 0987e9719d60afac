// The preview worker: renders a note's Markdown off the page's main thread.
//
// In: { id, source }. Out: { id, blocks, incrementalSafe, htmlChunks | html } (see
// TarnPreviewRender) or { id, error }. Requests are answered in order; the page decides
// which answer is still worth applying.
/* global importScripts, TarnPreviewRender, TarnMarkdownLists, marked */
'use strict';

importScripts('/vendor/marked.min.js', '/js/markdown/lists.js', '/js/preview/render.js');

const renderer = TarnPreviewRender.createRenderer({
  marked,
  listItemRanges: TarnMarkdownLists.listItemRanges,
});

self.addEventListener('message', (event) => {
  const data = event.data || {};
  const id = data.id;
  try {
    if (typeof data.source !== 'string') throw new Error('source must be text');
    const result = renderer.render(data.source);
    self.postMessage(Object.assign({ id }, result));
  } catch (err) {
    self.postMessage({ id, error: String((err && err.message) || err) });
  }
});
