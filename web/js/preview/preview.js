// TarnPreview: the rendered preview beside the editor. It sends the source to the preview
// worker, applies only the newest useful reply, sanitises what it shows and replaces only
// the blocks whose rendering changed, so typing in a long note does not rebuild the page.
//
// How it stays right:
//  - the worker holds one request at most. A reply goes up only when it belongs to the
//    latest request, was made from the text the editor still holds, and the preview is on
//    screen; in any other case the current text is sent again;
//  - a reply is put up during the browser's idle time, after 200 ms at the latest;
//  - once the worker fails, or answers with something unusable, this page stops using it
//    and renders on the page itself, with identical options;
//  - all markup shown passed TarnSanitizer (in the worker, or here when rendering on the
//    page or when a reply does not say it was cleaned). Each block gets a wrapper of its
//    own (div.preview-block); `blocks()` maps every wrapper to its source range for as long
//    as the preview shows `renderedSource()`, which is empty when the ranges are unknown.
(function (global) {
  'use strict';

  const IDLE_TIMEOUT_MS = 200;

  function defaultIdle(win) {
    if (win && typeof win.requestIdleCallback === 'function') {
      return (fn) => win.requestIdleCallback(fn, { timeout: IDLE_TIMEOUT_MS });
    }
    return (fn) => setTimeout(fn, 0);
  }

  function validReply(data) {
    if (!data || typeof data !== 'object' || !Array.isArray(data.blocks)) return false;
    if (data.incrementalSafe) return data.blocks.every((b) => typeof b.html === 'string');
    return Array.isArray(data.htmlChunks) || typeof data.html === 'string';
  }

  // create({ element, getSource, createWorker, createRenderer, sanitizer, baseURL, doc,
  //          win, onApplied, perf })
  //  - createWorker(): a Worker speaking the preview protocol (may throw: no worker);
  //  - createRenderer(): { render(source) } for the on-page fallback;
  //  - sanitizer: TarnSanitizer;
  //  - onApplied({ source, blocks, incremental }): after the preview changed.
  function create(options) {
    const { element, getSource, createWorker, createRenderer, sanitizer } = options;
    const doc = options.doc || element.ownerDocument;
    const win = options.win || (doc && doc.defaultView) || global;
    const idle = options.idle || defaultIdle(win);
    const baseURL = options.baseURL || (() => (win.location ? win.location.href : 'http://localhost/'));
    const onApplied = options.onApplied || (() => {});
    const perf = options.perf || (win && win.performance) || null;

    let worker = null;
    let workerDisabled = false;
    let fallback = null;
    let visible = true;
    let sequence = 0;
    let inFlight = null; // { id, source }
    let applyPending = false;
    let shown = []; // [{ html, el, block }]
    let shownSource = '';
    let blocksKnown = false;
    const clean = sanitizer.cached();

    function wrapper(html, index) {
      const el = doc.createElement('div');
      el.className = 'preview-block';
      el.dataset.blockIndex = String(index);
      el.innerHTML = html;
      return el;
    }

    // Replaces the shown wrappers by `next` ([{ html, block }]), keeping the unchanged
    // ones at both ends in place.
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
      for (const item of removed) item.el.remove();
      const added = next.slice(head, next.length - tail).map((item) => {
        const el = wrapper(item.html, 0);
        element.insertBefore(el, anchor);
        return { html: item.html, el, block: item.block };
      });
      const kept = shown.slice(0, head).concat(added, shown.slice(shown.length - tail));
      kept.forEach((item, i) => {
        item.block = next[i].block;
        item.el.dataset.blockIndex = String(i);
      });
      shown = kept;
    }

    function show(source, reply) {
      const startedAt = perf && perf.now ? perf.now() : 0;
      if (reply.sanitized !== true) sanitizer.sanitizeReply(reply, clean, { baseURL: baseURL() });
      const incremental = !!reply.incrementalSafe;
      let next;
      if (incremental) next = reply.blocks.map((block) => ({ html: block.html, block }));
      else if (Array.isArray(reply.htmlChunks)) next = reply.htmlChunks.map((html) => ({ html, block: null }));
      else next = [{ html: reply.html, block: null }];
      if (!blocksKnown && incremental) {
        // Switching from an unmapped rendering: nothing shown can be reused safely.
        for (const item of shown) item.el.remove();
        shown = [];
      }
      patch(next);
      blocksKnown = incremental;
      shownSource = source;
      if (perf && perf.mark) {
        perf.mark('tarn-preview-applied');
        if (perf.measure) perf.measure('tarn-preview-apply', { start: startedAt });
      }
      onApplied({ source, blocks: blocks(), incremental });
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
      applyPending = true;
      idle(() => {
        applyPending = false;
        // The text may have changed while waiting for idle time.
        if (request.id === sequence && request.source === getSource() && visible) {
          show(request.source, data);
        } else {
          requestRender();
        }
      });
    }

    let fallbackQueued = false;
    function requestRender() {
      if (!visible) return;
      const source = getSource();
      if (source === shownSource && shown.length > 0 && !applyPending) return;
      if (perf && perf.mark) perf.mark('tarn-preview-request');
      if (ensureWorker()) {
        sequence++;
        if (inFlight) return; // sent when the current reply arrives
        inFlight = { id: sequence, source };
        worker.postMessage({ id: sequence, source, baseURL: baseURL() });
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
      return shown.map((item, index) => Object.assign({ index, el: item.el }, item.block));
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
