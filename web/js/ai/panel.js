// TarnAIPanel: the AI panel beside the note editor, and the inline review that takes the
// text area's place while suggestions wait for a decision. It draws what the controller
// (TarnAIController) holds and hands it the user's actions; it owns no state of the
// conversation itself.
//
// While the panel is open the note is read-only: the text area keeps the note (saves and
// sync still write through it) and typing into it only earns a hint. The panel's width is
// the user's and stays in local storage (and on the page's body, where the toasts read it
// to stay clear of the panel); on a narrow screen the panel is a sheet along the bottom.
(function (global) {
  'use strict';

  const WIDTH_KEY = 'tarn-ai-panel-width';
  const MIN_WIDTH = 240;
  const NARROW = '(max-width: 640px)';
  const EDIT_HINT = 'Close AI to edit the note directly.';
  const EDIT_HINT_MS = 3200;
  const SCOPES = Object.freeze([['none', 'No note text'], ['note', 'Entire note'],
    ['selection', 'Selected text']]);

  // The nodes of text with its [start, end) ranges wrapped in <mark>.
  function markedNodes(doc, text, ranges) {
    const nodes = [];
    let at = 0;
    for (const [start, end] of ranges) {
      if (start > at) nodes.push(doc.createTextNode(text.slice(at, start)));
      const mark = doc.createElement('mark');
      mark.textContent = text.slice(start, end);
      nodes.push(mark);
      at = end;
    }
    if (at < text.length) nodes.push(doc.createTextNode(text.slice(at)));
    return nodes;
  }

  // create(options):
  //  doc, win, root (the editor screen), body (the editor's body), source (its text area),
  //  client (TarnAIClient), snapshot(), apply(value, base, caret), notify(message),
  //  encrypted(), countWords(text), storage, onClose().
  function create(options) {
    const { doc, win, root, body, source, storage } = options;
    const Text = global.TarnAIText;
    const { el, clear } = global.TarnDOM;
    const narrow = () => !!(win.matchMedia && win.matchMedia(NARROW).matches);
    const highlights = new Map(); // hunk ID → ranges, while the hunk is pending
    let lastHint = -Infinity;
    let closed = false;

    // ---- the panel's elements -----------------------------------------------------

    const on = (event, fn) => ({ [event]: fn });
    const button = (text, cls, handler, extra = {}) => el(doc, 'button', Object.assign({
      type: 'button', className: 'button button-small ' + cls, text, on: on('click', handler) },
    extra));

    const provider = el(doc, 'select', { className: 'ai-provider', 'aria-label': 'Provider',
      on: on('change', () => controller.chooseProvider(provider.value)) });
    const providerName = el(doc, 'span', { className: 'ai-provider-name small' });
    const scope = el(doc, 'select', { className: 'ai-scope', 'aria-label': 'Shared text',
      on: on('change', () => changeScope(scope.value)) });
    const chip = el(doc, 'p', { className: 'ai-chip small' });
    const useSelection = button('Select this text', 'ai-use-selection', () => shareSelection());
    const entries = el(doc, 'ol', { className: 'ai-entries', 'aria-live': 'polite',
      'aria-label': 'Conversation' });
    const outdated = el(doc, 'div', { className: 'ai-outdated' });
    const statusText = el(doc, 'span', { className: 'ai-status-text' });
    const statusAction = button('', 'ai-status-action', () => runStatusAction());
    const undo = button('Undo', 'ai-undo', () => controller.review('undo'), {
      title: 'Undo the last accepted change' });
    const status = el(doc, 'div', { className: 'ai-status', role: 'status' },
      [statusText, statusAction, undo]);
    const offline = el(doc, 'p', { className: 'ai-offline small', role: 'status',
      text: 'AI is unavailable offline. Your conversation is kept.' });
    const prompt = el(doc, 'textarea', { className: 'ai-prompt', rows: '3',
      'aria-label': 'Request', placeholder: 'Ask about this note…',
      on: Object.assign(on('input', () => controller.setInput(prompt.value)),
        on('keydown', onPromptKey)) });
    const thinkingBox = el(doc, 'input', { type: 'checkbox',
      on: on('change', () => controller.setThinking(thinkingBox.checked)) });
    const thinking = el(doc, 'label', { className: 'ai-thinking small' },
      [thinkingBox, doc.createTextNode(' Think first')]);
    const send = el(doc, 'button', { type: 'submit', className: 'button button-small ' +
      'button-primary ai-send', text: 'Send' });
    const compose = el(doc, 'form', { className: 'ai-compose', on: on('submit', (event) => {
      event.preventDefault();
      const state = controller.state();
      if (state.busy || state.recovery) controller.stop();
      else controller.send();
    }) }, [prompt, el(doc, 'div', { className: 'ai-compose-row' }, [thinking, send])]);
    const closeButton = el(doc, 'button', { type: 'button', className: 'button button-icon ' +
      'ai-close', 'aria-label': 'Close AI', title: 'Close AI', text: '×',
    on: on('click', () => close()) });
    const grip = el(doc, 'div', { className: 'ai-grip', role: 'separator',
      'aria-orientation': 'vertical', 'aria-label': 'Resize AI panel', tabIndex: 0 });
    const panel = el(doc, 'aside', { className: 'ai-panel', 'aria-label': 'AI assistant' }, [
      grip,
      el(doc, 'header', { className: 'ai-head' }, [el(doc, 'h2', { text: 'AI' }), providerName,
        provider, closeButton]),
      offline,
      el(doc, 'div', { className: 'ai-context' }, [scope, chip, useSelection]),
      entries,
      outdated,
      status,
      compose,
    ]);
    const review = el(doc, 'div', { className: 'ai-review', 'aria-label': 'Suggested changes' });

    // ---- the controller -----------------------------------------------------------

    const controller = global.TarnAIController.create({
      client: options.client,
      snapshot: options.snapshot,
      apply: options.apply,
      notify: options.notify,
      encrypted: options.encrypted,
      narrow,
      ask: { discard: askDiscard, consent: askConsent },
      render,
      onClose: teardown,
    });

    // ---- drawing ------------------------------------------------------------------

    function render(state) {
      if (closed) return;
      const locked = !state.online || state.changingProvider;
      root.classList.toggle('ai-offline-state', !state.online);
      offline.hidden = state.online;
      drawProviders(state);
      drawScope(state);
      drawEntries(state);
      drawStatus(state);
      drawReview(state);
      // While a request runs, or its outcome is unknown, the send button stops it.
      const waiting = state.busy || !!state.recovery;
      send.textContent = waiting ? 'Stop' : 'Send';
      send.classList.toggle('button-danger', waiting);
      send.classList.toggle('button-primary', !waiting);
      send.disabled = !state.online || state.stopping || !waiting && (state.savePending ||
        !state.chosen || locked);
      prompt.disabled = !state.online;
      if (prompt.value !== state.input) prompt.value = state.input;
      thinking.hidden = !state.thinkingAvailable;
      thinkingBox.checked = state.thinking;
      thinkingBox.disabled = waiting || !state.online;
      provider.disabled = waiting || locked || state.savePending;
      scope.disabled = waiting || !state.online || state.savePending;
    }

    function drawProviders(state) {
      const wanted = state.providers.map((p) => p.id + '\u0000' + p.name).join('\n');
      if (provider.dataset.list !== wanted) {
        provider.dataset.list = wanted;
        clear(provider);
        for (const p of state.providers) {
          provider.append(el(doc, 'option', { value: p.id, text: p.name }));
        }
      }
      provider.value = state.chosen;
      provider.hidden = state.providers.length < 2;
      const chosen = state.providers.find((p) => p.id === state.chosen);
      providerName.textContent = provider.hidden && chosen ? chosen.name : '';
    }

    function drawScope(state) {
      const snap = options.snapshot();
      const hasSelection = state.original.end > state.original.start;
      const offered = SCOPES.filter(([value]) => value !== 'selection' || hasSelection ||
        state.scope === 'selection');
      const key = offered.map(([value]) => value).join(' ');
      if (scope.dataset.offered !== key) {
        scope.dataset.offered = key;
        clear(scope);
        for (const [value, label] of offered) {
          scope.append(el(doc, 'option', { value, text: label }));
        }
      }
      scope.value = state.scope;
      const shared = Text.sharedText(state.original, state.scope);
      if (state.scope === 'none') chip.textContent = 'The assistant sees only your request.';
      else {
        const words = options.countWords ? options.countWords(shared) : 0;
        chip.textContent = '“' + Text.excerpt(shared) + '” · ' + words +
          (words === 1 ? ' word' : ' words');
      }
      const selected = snap.end > snap.start && (snap.start !== state.original.start ||
        snap.end !== state.original.end || state.scope !== 'selection');
      useSelection.hidden = !selected || !state.online || state.busy;
      useSelection.textContent = narrow() ? 'Ask AI' : 'Select this text';
    }

    function drawEntries(state) {
      if (entries.childElementCount === state.entries.length) return;
      clear(entries);
      for (const entry of state.entries) {
        entries.append(el(doc, 'li', { className: 'ai-entry ai-entry-' + entry.role }, [
          el(doc, 'span', { className: 'ai-entry-role small', text: entry.role === 'user' ? 'You'
            : 'AI' }),
          el(doc, 'p', { text: entry.text }),
        ]));
      }
      entries.scrollTop = entries.scrollHeight;
    }

    const ACTIONS = Object.freeze({ retry: 'Retry', check: 'Check status',
      retrySave: 'Retry save' });

    function drawStatus(state) {
      let text = state.status.text;
      if (state.status.kind === 'busy' && text === global.TarnAIController.MESSAGES.working) {
        text += ' ' + state.elapsed;
      }
      statusText.textContent = text;
      status.dataset.kind = state.status.kind || '';
      status.hidden = !text;
      const action = state.status.action;
      statusAction.hidden = !action || !state.online || state.busy;
      statusAction.textContent = ACTIONS[action] || '';
      const session = state.session;
      undo.hidden = !session || !session.can_undo;
      undo.disabled = !state.online || state.busy || !!state.recovery || state.savePending;
      if (!undo.hidden) status.hidden = false;
    }

    function runStatusAction() {
      const action = controller.state().status.action;
      if (action === 'retry') controller.retry();
      else if (action === 'check') controller.checkStatus();
      else if (action === 'retrySave') controller.retrySave();
    }

    // ---- inline review --------------------------------------------------------------

    function rangesOf(hunk, budget) {
      if (!highlights.has(hunk.id)) {
        highlights.set(hunk.id, Text.changedRanges(hunk.before, hunk.after, budget));
      }
      return highlights.get(hunk.id);
    }

    function hunkNode(hunk, budget, actionable) {
      const ranges = rangesOf(hunk, budget);
      return el(doc, 'span', { className: 'ai-hunk', 'data-hunk': hunk.id }, [
        hunk.before ? el(doc, 'del', {}, markedNodes(doc, hunk.before, ranges.before)) : null,
        hunk.after ? el(doc, 'ins', {}, markedNodes(doc, hunk.after, ranges.after)) : null,
        el(doc, 'span', { className: 'ai-hunk-actions' }, [
          el(doc, 'span', { className: 'ai-ref small', text: hunk.ref || '' }),
          button('Reject', 'ai-reject', () => controller.review('reject', hunk.id), {
            'aria-label': 'Reject change', title: 'Reject change', disabled: !actionable }),
          button('Accept', 'ai-accept', () => controller.review('accept', hunk.id), {
            'aria-label': 'Accept change', title: 'Accept change', disabled: !actionable }),
        ]),
      ].filter(Boolean));
    }

    // The review is drawn again only when something it shows changed, not on every tick
    // of the elapsed-time clock.
    let drawn = { session: null, original: null, scope: '', actionable: false };

    function drawReview(state) {
      const session = state.session;
      const actionable = state.online && !state.busy && !state.recovery && !state.savePending;
      if (drawn.session === session && drawn.original === state.original &&
          drawn.scope === state.scope && drawn.actionable === actionable) return;
      drawn = { session, original: state.original, scope: state.scope, actionable };
      const hunks = session ? session.hunks : [];
      const open = hunks.filter((h) => !h.decision);
      for (const id of Array.from(highlights.keys())) {
        if (!open.some((h) => h.id === id)) highlights.delete(id);
      }
      drawOutdated(hunks.filter((h) => h.decision === 'outdated'), actionable);
      const showing = open.length > 0;
      root.classList.toggle('ai-reviewing', showing);
      clear(review);
      review.hidden = !showing;
      if (!showing) return;
      const o = state.original;
      const range = state.scope === 'note' ? { start: 0, end: o.value.length }
        : { start: o.start, end: o.end };
      const bar = el(doc, 'div', { className: 'ai-review-bar' }, [
        el(doc, 'span', { className: 'small', text: Text.reviewStatus(open.length, false) }),
        button('Accept all', 'button-primary ai-accept-all', () =>
          controller.review('accept_all'), { disabled: !actionable }),
      ].filter(Boolean));
      const text = el(doc, 'div', { className: 'ai-review-text' });
      const budget = Text.newBudget();
      text.append(doc.createTextNode(o.value.slice(0, range.start)));
      for (const part of Text.segments(session.draft, open)) {
        text.append(part.hunk ? hunkNode(part.hunk, budget, actionable)
          : doc.createTextNode(part.text));
      }
      text.append(doc.createTextNode(o.value.slice(range.end)));
      review.append(bar, text);
    }

    function drawOutdated(list, actionable) {
      clear(outdated);
      outdated.hidden = list.length === 0;
      if (!list.length) return;
      outdated.append(el(doc, 'p', { className: 'small', text: list.length === 1
        ? 'Outdated suggestion' : 'Outdated suggestions' }));
      for (const hunk of list) {
        outdated.append(el(doc, 'div', { className: 'ai-outdated-item' }, [
          el(doc, 'span', { className: 'ai-ref small', text: hunk.ref || '' }),
          el(doc, 'span', { className: 'ai-outdated-text small', text: Text.excerpt(hunk.after ||
            hunk.before, 80) }),
          button('Dismiss', 'ai-dismiss', () => controller.review('reject', hunk.id), {
            'aria-label': 'Dismiss outdated change', title: 'Dismiss outdated change',
            disabled: !actionable }),
        ]));
      }
    }

    // ---- questions --------------------------------------------------------------------

    function ask({ title, message, keep, go, danger }) {
      const dialog = el(doc, 'dialog', { className: 'dialog ai-dialog' });
      const form = el(doc, 'form', { method: 'dialog' }, [
        el(doc, 'h2', { text: title }),
        el(doc, 'p', { text: message }),
        el(doc, 'div', { className: 'dialog-actions' }, [
          el(doc, 'button', { type: 'submit', value: 'keep', className: 'button', text: keep }),
          el(doc, 'button', { type: 'submit', value: 'go', className: 'button ' +
            (danger ? 'button-danger' : 'button-primary'), text: go }),
        ]),
      ]);
      dialog.append(form);
      doc.body.append(dialog);
      return new Promise((resolve) => {
        dialog.addEventListener('close', () => {
          resolve(dialog.returnValue === 'go');
          dialog.remove();
        }, { once: true });
        if (typeof dialog.showModal === 'function') dialog.showModal();
        else dialog.setAttribute('open', '');
      });
    }

    function askDiscard(message) {
      return ask({ title: 'Discard AI conversation?', message, keep: 'Keep conversation',
        go: 'Discard conversation', danger: true });
    }

    function askConsent(host) {
      return ask({ title: 'Send note text to ' + host + '?', message: 'This note is in your ' +
        'encrypted vault. To answer, the text you share is decrypted on this device and sent ' +
        'through your Tarn server to ' + host + '. Nothing is sent unless you allow it; you ' +
        'are asked once while this AI panel stays open.', keep: 'Don’t send',
      go: 'Send to ' + host });
    }

    // ---- user actions -----------------------------------------------------------------

    function onPromptKey(event) {
      if (event.key !== 'Enter' || event.isComposing) return;
      if (event.shiftKey || event.ctrlKey || event.metaKey) {
        if (event.ctrlKey || event.metaKey) {
          event.preventDefault();
          const { selectionStart: s, selectionEnd: e, value } = prompt;
          prompt.value = value.slice(0, s) + '\n' + value.slice(e);
          prompt.setSelectionRange(s + 1, s + 1);
          controller.setInput(prompt.value);
        }
        return;
      }
      event.preventDefault();
      const state = controller.state();
      if (!state.busy && !state.recovery) controller.send();
    }

    function changeScope(next) {
      const snap = options.snapshot();
      const range = next === 'selection' && snap.end > snap.start &&
        controller.state().scope !== 'selection' ? { start: snap.start, end: snap.end } : null;
      controller.setScope(next, range).then(() => render(controller.state()));
    }

    function shareSelection() {
      const snap = options.snapshot();
      if (snap.end <= snap.start) return;
      controller.setScope('selection', { start: snap.start, end: snap.end })
        .then(() => render(controller.state()));
    }

    function onSourceKey(event) {
      if (event.key.length !== 1 && event.key !== 'Enter' && event.key !== 'Backspace' &&
          event.key !== 'Delete') return;
      if (event.ctrlKey || event.metaKey) return;
      const at = win.performance.now();
      if (at - lastHint < EDIT_HINT_MS) return;
      lastHint = at;
      options.notify(EDIT_HINT);
    }

    function onSourceSelect() {
      render(controller.state());
    }

    // ---- width --------------------------------------------------------------------------

    function savedWidth() {
      let value = NaN;
      try {
        value = Number(storage && storage.getItem(WIDTH_KEY));
      } catch {
        value = NaN;
      }
      const fallback = Math.min(400, Math.round(win.innerWidth * 0.3));
      return Math.max(MIN_WIDTH, Number.isFinite(value) && value > 0 ? value : fallback);
    }

    function setWidth(px, keep) {
      const width = Math.max(MIN_WIDTH, Math.min(Math.round(px), win.innerWidth - MIN_WIDTH));
      doc.body.style.setProperty('--ai-panel-width', width + 'px');
      if (!keep) return;
      try {
        storage.setItem(WIDTH_KEY, String(width));
      } catch {
        // A full or blocked storage only forgets the width.
      }
    }

    grip.addEventListener('pointerdown', (event) => {
      if (narrow()) return;
      event.preventDefault();
      grip.setPointerCapture(event.pointerId);
      const move = (e) => setWidth(win.innerWidth - e.clientX, false);
      const up = (e) => {
        grip.removeEventListener('pointermove', move);
        grip.removeEventListener('pointerup', up);
        setWidth(win.innerWidth - e.clientX, true);
      };
      grip.addEventListener('pointermove', move);
      grip.addEventListener('pointerup', up);
    });
    grip.addEventListener('keydown', (event) => {
      if (event.key !== 'ArrowLeft' && event.key !== 'ArrowRight') return;
      event.preventDefault();
      setWidth(savedWidth() + (event.key === 'ArrowLeft' ? 24 : -24), true);
    });

    // ---- opening and closing ----------------------------------------------------------

    const before = { readOnly: source.readOnly, scroll: source.scrollTop,
      start: source.selectionStart, end: source.selectionEnd, focus: doc.activeElement };
    const onPageHide = () => {
      controller.close({ ask: false });
    };
    const onBeforeUnload = (event) => {
      if (!controller.hasWork()) return;
      event.preventDefault();
      event.returnValue = '';
    };

    function mount() {
      setWidth(savedWidth(), false);
      source.readOnly = true;
      body.prepend(review);
      root.append(panel);
      root.classList.add('ai-open');
      doc.body.classList.add('ai-panel-open');
      source.addEventListener('keydown', onSourceKey);
      source.addEventListener('select', onSourceSelect);
      win.addEventListener('pagehide', onPageHide);
      win.addEventListener('beforeunload', onBeforeUnload);
      render(controller.state());
      prompt.focus();
    }

    function teardown() {
      if (closed) return;
      closed = true;
      source.removeEventListener('keydown', onSourceKey);
      source.removeEventListener('select', onSourceSelect);
      win.removeEventListener('pagehide', onPageHide);
      win.removeEventListener('beforeunload', onBeforeUnload);
      panel.remove();
      review.remove();
      root.classList.remove('ai-open', 'ai-reviewing', 'ai-offline-state');
      doc.body.classList.remove('ai-panel-open');
      doc.body.style.removeProperty('--ai-panel-width');
      source.readOnly = before.readOnly;
      source.scrollTop = before.scroll;
      try {
        source.setSelectionRange(Math.min(before.start, source.value.length),
          Math.min(before.end, source.value.length));
      } catch {
        // A detached text area has no selection to restore.
      }
      const target = before.focus && before.focus.isConnected ? before.focus : source;
      if (target.focus) target.focus({ preventScroll: true });
      if (options.onClose) options.onClose();
    }

    function close(opts) {
      return controller.close(opts);
    }

    mount();
    controller.refreshProviders();

    return Object.freeze({
      close,
      confirmDiscard: () => controller.confirmDiscard(),
      hasWork: controller.hasWork,
      configurationID: controller.configurationID,
      setOnline: controller.setOnline,
      refreshProviders: controller.refreshProviders,
      syncRevision: controller.syncRevision,
      invalidate: controller.invalidate,
      rebase: controller.rebase,
      element: panel,
    });
  }

  const TarnAIPanel = Object.freeze({ markedNodes, create });
  global.TarnAIPanel = TarnAIPanel;
})(globalThis);
