// The preview worker: renders a note's Markdown and sanitises the result off the page's
// main thread.
//
// In: { id, source, baseURL, have }. Out: { id, blocks, incrementalSafe, htmlChunks | html,
// sanitized: true } (see TarnPreviewRender; every rendering already went through
// TarnSanitizer against baseURL, the page's address) or { id, error }. Requests are
// answered in order; the page decides which answer is still worth applying.
// `have` is the id of the answer the page shows. When this worker still knows that
// answer's blocks, an incremental answer carries only the change from them: `base: have`
// and `delta` (TarnPreviewDelta) instead of `blocks`, so the page copies in one block or
// two instead of the whole note.
/* global importScripts, TarnPreviewRender, TarnPreviewDelta, TarnMarkdownLists, TarnSanitizer,
   marked */
'use strict';

importScripts(
  '/vendor/marked.min.js',
  '/js/markdown/lists.js',
  '/js/markdown/links.js',
  '/js/preview/sanitize.js',
  '/js/preview/render.js',
  '/js/preview/delta.js',
);

const renderer = TarnPreviewRender.createRenderer({
  marked,
  listItemRanges: TarnMarkdownLists.listItemRanges,
});
const clean = TarnSanitizer.cached();
// The blocks of the answer the page shows and of the latest one, by id: the page next
// shows one of the two (it may drop the latest, made from text already out of date).
let answered = new Map();

function remember(id, have, result) {
  const kept = new Map();
  if (answered.has(have)) kept.set(have, answered.get(have));
  if (result.incrementalSafe) kept.set(id, result.blocks);
  answered = kept;
}

function asDelta(id, have, result) {
  const before = result.incrementalSafe && have ? answered.get(have) : undefined;
  const delta = before ? TarnPreviewDelta.diff(before, result.blocks) : null;
  if (!delta) return Object.assign({ id }, result);
  return { id, base: have, delta, incrementalSafe: true, sanitized: true };
}

self.addEventListener('message', (event) => {
  const data = event.data || {};
  const id = data.id;
  try {
    if (typeof data.source !== 'string') throw new Error('source must be text');
    if (typeof data.baseURL !== 'string') throw new Error('baseURL must be text');
    const result = renderer.render(data.source);
    TarnSanitizer.sanitizeReply(result, clean, { baseURL: data.baseURL });
    const reply = asDelta(id, data.have, result);
    remember(id, data.have, result);
    self.postMessage(reply);
  } catch (err) {
    self.postMessage({ id, error: String((err && err.message) || err) });
  }
});
