// TarnPreview: the rendered preview beside the editor. It sends the source to the preview
// worker, applies only the newest useful reply, sanitises what it shows and replaces only
// the blocks whose rendering changed, so typing in a long note does not rebuild the page.
//
// How it stays right:
//  - the worker holds one request at most. A reply goes up only when it belongs to the
//    latest request, was made from the text the editor still holds, and the preview is on
//    screen; in any other case the current text is sent again;
//  - a reply is put up as soon as it arrives: it costs the page only the blocks that
//    changed (a worker's reply names the answer it builds on, see preview-worker.js), so
//    it never waits a frame or more for idle time;
//  - once the worker fails, or answers with something unusable, this page stops using it
//    and renders on the page itself, with identical options;
//  - all markup shown passed TarnSanitizer (in the worker, or here when rendering on the
//    page or when a reply does not say it was cleaned). Each block gets a wrapper of its
//    own (div.preview-block); `blocks()` maps every wrapper to its source range for as long
//    as the preview shows `renderedSource()`, which is empty when the ranges are unknown;
//  - wrappers sit in runs of up to CHUNK_SIZE (div.preview-chunk) that the browser skips
//    whole while off screen: a long note has thousands of blocks, and every frame of
//    typing would otherwise check each of them for visibility, hit testing and painting.
(function (global) {
  'use strict';

  const IDLE_TIMEOUT_MS = 200;
  const CHUNK_SIZE = 32;

  function defaultIdle(win) {
    if (win && typeof win.requestIdleCallback === 'function') {
      return (fn) => win.requestIdleCallback(fn, { timeout: IDLE_TIMEOUT_MS });
    }
    return (fn) => setTimeout(fn, 0);
  }

  function validDelta(delta) {
    return !!delta && typeof delta === 'object' && Number.isInteger(delta.head) &&
      delta.head >= 0 && Number.isInteger(delta.tail) && delta.tail >= 0 &&
      Number.isInteger(delta.shift) && Array.isArray(delta.blocks) &&
      delta.blocks.every((b) => b && typeof b.html === 'string');
  }

  function validReply(data) {
    if (!data || typeof data !== 'object') return false;
    if (data.delta !== undefined) return data.incrementalSafe === true && validDelta(data.delta);
    if (!Array.isArray(data.blocks)) return false;
    if (data.incrementalSafe) return data.blocks.every((b) => typeof b.html === 'string');
    return Array.isArray(data.htmlChunks) || typeof data.html === 'string';
  }

  // create({ element, getSource, createWorker, createRenderer, sanitizer, baseURL, doc,
  //          win, onApplied, perf })
  //  - createWorker(): a Worker speaking the preview protocol (may throw: no worker);
  //  - createRenderer(): { render(source) } for the on-page fallback;
  //  - sanitizer: TarnSanitizer;
  //  - onApplied({ source, blocks, incremental, added }): after the preview changed; added
  //    lists the wrappers that are new.
  function create(options) {
    const { element, getSource, createWorker, createRenderer, sanitizer } = options;
    const doc = options.doc || element.ownerDocument;
    const win = options.win || (doc && doc.defaultView) || global;
    const idle = options.idle || defaultIdle(win);
    const baseURL = options.baseURL || (() => (win.location ? win.location.href : 'http://localhost/'));
    const onApplied = options.onApplied || (() => {});
    const perf = options.perf || (win && win.performance) || null;
    const Delta = options.Delta || global.TarnPreviewDelta;

    let worker = null;
    let workerDisabled = false;
    let fallback = null;
    let visible = true;
    let sequence = 0;
    let inFlight = null; // { id, source }
    let shown = []; // [{ html, el, block }]
    let shownSource = '';
    let blocksKnown = false;
    let shownAnswer = 0; // the worker's id of the answer shown, 0 when not the worker's
    let mapped = null; // blocks(), until the next change
    const clean = sanitizer.cached();

    function wrapper(html, index) {
      const el = doc.createElement('div');
      el.className = 'preview-block';
      el.dataset.blockIndex = String(index);
      el.innerHTML = html;
      return el;
    }

    function newChunk(before) {
      const chunk = doc.createElement('div');
      chunk.className = 'preview-chunk';
      element.insertBefore(chunk, before);
      return chunk;
    }

    // Puts the new wrappers `els` where `anchor` (a shown wrapper, or null for the end)
    // is, keeping every run at CHUNK_SIZE wrappers or fewer.
    function place(els, anchor) {
      if (els.length === 0) return;
      let chunk = anchor ? anchor.parentNode : element.lastElementChild;
      if (!chunk || chunk.className !== 'preview-chunk') chunk = newChunk(null);
      for (const el of els) chunk.insertBefore(el, anchor);
      if (chunk.childElementCount <= CHUNK_SIZE) return;
      // Too long: cut the run into whole chunks, in order.
      const all = Array.from(chunk.children);
      const next = chunk.nextSibling;
      for (let i = CHUNK_SIZE; i < all.length; i += CHUNK_SIZE) {
        const part = newChunk(next);
        for (const el of all.slice(i, i + CHUNK_SIZE)) part.appendChild(el);
      }
    }

    function unplace(el) {
      const chunk = el.parentNode;
      el.remove();
      if (chunk && chunk !== element && chunk.childElementCount === 0) chunk.remove();
    }

    // Replaces the shown wrappers by `next` ([{ html, block }]), keeping the unchanged
    // ones at both ends in place. Returns the new wrappers.
    function patch(next) {
      let head = 0;
      while (head < shown.length && head < next.length && shown[head].html === next[head].html) head++;
      let tail = 0;
      while (
        tail < shown.length - head &&
        tail < next.length - head &&
        shown[shown.length - 1 - tail].html === next[next.length - 1 - tail].html
      ) {
        tail++;
      }
      const removed = shown.slice(head, shown.length - tail);
      const anchor = tail > 0 ? shown[shown.length - tail].el : null;
      for (const item of removed) unplace(item.el);
      const added = next.slice(head, next.length - tail).map((item, i) => ({
        html: item.html, el: wrapper(item.html, head + i), block: item.block,
      }));
      place(added.map((item) => item.el), anchor);
      const kept = shown.slice(0, head).concat(added, shown.slice(shown.length - tail));
      // Only the wrappers after a change in the number of blocks move to another index.
      const moved = added.length !== removed.length;
      for (let i = head; i < kept.length; i++) {
        const item = kept[i];
        item.block = next[i].block;
        if (moved && i >= head + added.length) item.el.dataset.blockIndex = String(i);
      }
      for (let i = 0; i < head; i++) kept[i].block = next[i].block;
      shown = kept;
      return added.map((item) => item.el);
    }

    // The reply's blocks, whole: a worker's delta applies to the answer shown.
    function replyBlocks(reply) {
      if (reply.delta === undefined) return reply.blocks;
      if (!blocksKnown || reply.base !== shownAnswer) return null;
      return Delta.expand(shown.map((item) => item.block), reply.delta);
    }

    // Shows a reply; false when it builds on an answer no longer shown.
    function show(source, reply, answer = 0) {
      const startedAt = perf && perf.now ? perf.now() : 0;
      const replied = replyBlocks(reply);
      if (!replied) return false;
      if (reply.sanitized !== true) sanitizer.sanitizeReply(reply, clean, { baseURL: baseURL() });
      const incremental = !!reply.incrementalSafe;
      let next;
      if (incremental) next = replied.map((block) => ({ html: block.html, block }));
      else if (Array.isArray(reply.htmlChunks)) next = reply.htmlChunks.map((html) => ({ html, block: null }));
      else next = [{ html: reply.html, block: null }];
      if (!blocksKnown && incremental) {
        // Switching from an unmapped rendering: nothing shown can be reused safely.
        for (const item of shown) unplace(item.el);
        shown = [];
      }
      const added = patch(next);
      blocksKnown = incremental;
      shownAnswer = incremental ? answer : 0;
      shownSource = source;
      mapped = null;
      if (perf && perf.mark) {
        perf.mark('tarn-preview-applied');
        if (perf.measure) perf.measure('tarn-preview-apply', { start: startedAt });
      }
      onApplied({ source, blocks: blocks(), incremental, added });
      return true;
    }

    function renderOnPage(source) {
      try {
        if (!fallback) fallback = createRenderer();
        show(source, fallback.render(source));
      } catch (err) {
        // A rendering error must never block editing: keep what is shown.
        if (win.console) win.console.warn('preview rendering failed:', err);
      }
    }

    function disableWorker() {
      workerDisabled = true;
      inFlight = null;
      if (worker) {
        try {
          worker.terminate();
        } catch {
          // already gone
        }
      }
      worker = null;
    }

    function ensureWorker() {
      if (worker || workerDisabled) return worker;
      try {
        worker = createWorker();
      } catch {
        disableWorker();
        return null;
      }
      worker.onmessage = (event) => onReply(event.data);
      worker.onerror = () => {
        disableWorker();
        requestRender();
      };
      return worker;
    }

    function onReply(data) {
      const request = inFlight;
      inFlight = null;
      if (!request || !data || data.id !== request.id) {
        if (!request) requestRender();
        return;
      }
      if (data.error || !validReply(data)) {
        disableWorker();
        requestRender();
        return;
      }
      if (request.id !== sequence || request.source !== getSource() || !visible) {
        requestRender();
        return;
      }
      if (!show(request.source, data, data.id)) {
        shownAnswer = 0; // ask for a whole answer
        requestRender(true);
      }
    }

    let fallbackQueued = false;
    function requestRender(force = false) {
      if (!visible) return;
      const source = getSource();
      if (!force && source === shownSource && shown.length > 0) return;
      if (perf && perf.mark) perf.mark('tarn-preview-request');
      if (ensureWorker()) {
        sequence++;
        if (inFlight) return; // sent when the current reply arrives
        inFlight = { id: sequence, source };
        worker.postMessage({ id: sequence, source, baseURL: baseURL(), have: shownAnswer });
        return;
      }
      if (fallbackQueued) return;
      fallbackQueued = true;
      idle(() => {
        fallbackQueued = false;
        if (visible) renderOnPage(getSource());
      });
    }

    function blocks() {
      if (!blocksKnown) return [];
      if (!mapped) mapped = shown.map((item, index) => Object.assign({ index, el: item.el }, item.block));
      return mapped;
    }

    function setVisible(value) {
      visible = !!value;
      if (visible) requestRender();
    }

    // After an edit whose rendering is already right on screen (a ticked box): treat the
    // preview as rendered from source without waiting for the worker.
    function adoptSource(source) {
      shownSource = source;
    }

    function destroy() {
      visible = false;
      if (worker) worker.terminate();
      worker = null;
    }

    return Object.freeze({
      update: requestRender,
      setVisible,
      isVisible: () => visible,
      renderedSource: () => (blocksKnown ? shownSource : ''),
      shownSource: () => shownSource,
      blocks,
      adoptSource,
      usesWorker: () => !workerDisabled,
      destroy,
    });
  }

  const TarnPreview = Object.freeze({ create });
  global.TarnPreview = TarnPreview;
  if (typeof module === 'object' && module.exports) module.exports = TarnPreview;
})(globalThis);
