// TarnAIController: the AI panel's state and conversation with the server, free of the
// page. The panel view renders `state()` after every change and forwards the user's
// actions here.
//
// Rules it keeps:
//  - every request is planned, started as a job and polled; a start or poll that fails
//    for any reason but a stop is reconciled (the server's start is idempotent for a plan
//    and version), and when even that cannot reach the server the outcome stays unknown
//    until the user checks it;
//  - `run` numbers requests: a stopped or superseded request's late replies are ignored;
//  - accepted text reaches the note only through the shell's apply (the normal save),
//    merged with any synced edit that arrived meanwhile; a synced edit between requests
//    rebases the open suggestions on the server;
//  - in an encrypted vault the note's text leaves the browser only after the user agreed,
//    once per panel and endpoint host;
//  - the prompt limit counts UTF-8 bytes, as the server does.
(function (global) {
  'use strict';

  const MESSAGES = Object.freeze({
    conversationLimit: 'Conversation limit reached. Close AI and start again.',
    promptTooLong: 'Shorten the request: it can hold at most 16 KiB of text.',
    noteChanged: 'The note changed. Close AI and start again.',
    failed: 'AI request failed.',
    unfinished: 'AI request did not finish.',
    unknown: 'Request status is unknown. Check status before continuing.',
    reconnectToStop: 'Reconnect to stop or check this request.',
    stopping: 'Stopping…',
    unconfirmed: 'Cancellation could not be confirmed. Check status or try stopping again.',
    completed: 'Request completed.',
    requestFailed: 'Request failed.',
    cancelled: 'Request cancelled.',
    conflict: 'Another device changed the same text. Undo this change, then review the ' +
      'suggestions again.',
    saveFailed: 'Could not save this change. Choose Retry save to try again.',
    offline: 'AI is unavailable offline. Your conversation is kept.',
    reviewFirst: 'Review pending changes before changing shared text.',
    waitForSave: 'Wait for this change to finish saving before leaving AI.',
    declined: 'Nothing was sent: the note stays on this device.',
    working: 'Working',
  });

  // An error of the server's own (an HTTP reply) keeps its message; anything else is ours.
  const messageOf = (err) => (err && err.kind === 'http' && err.message) ||
    (err && err.userMessage) || MESSAGES.failed;
  const userError = (message) => Object.assign(new Error(message), { userMessage: message });
  // Failures whose outcome on the server is unknown: no reply, a time-out, a server error.
  const unreachable = (err) => !err || err.kind !== 'http' || err.status >= 500;

  // create(options):
  //  client (TarnAIClient), snapshot() → {noteId, generation, revision, value, start, end,
  //  direction}, apply(value, base, caret) → promise of boolean, notify(message),
  //  ask: {discard(message) → promise of boolean, consent(host) → promise of boolean},
  //  encrypted() → boolean, narrow() → boolean, render(state), onClose(),
  //  now(), setInterval, clearInterval.
  function create(options) {
    const Text = global.TarnAIText;
    const { client, snapshot, apply } = options;
    const notify = options.notify || (() => {});
    const render = options.render || (() => {});
    const now = options.now || (() => Date.now());
    const startTimer = options.setInterval || global.setInterval.bind(global);
    const stopTimer = options.clearInterval || global.clearInterval.bind(global);
    const narrow = options.narrow || (() => false);
    const encrypted = options.encrypted || (() => false);

    const opened = snapshot();
    const state = {
      original: Object.assign({}, opened),
      scope: opened.end > opened.start ? 'selection' : 'none',
      session: null,
      entries: [],
      historyBytes: 0,
      input: '',
      busy: false,
      savePending: false,
      recovery: null,
      activePlan: null,
      answeredJob: '',
      remotePending: false,
      contextDirty: false,
      unsaved: false,
      stopping: false,
      closed: false,
      online: true,
      providers: [],
      chosen: '',
      changingProvider: false,
      thinkingAvailable: false,
      thinking: false,
      status: { text: '', kind: '', action: '' },
      startedAt: 0,
      elapsed: '',
    };
    let run = 0;
    let clock = null;
    let rebasing = false;
    let consentedHost = '';
    let lastPrompt = '';

    const sid = () => (state.session ? state.session.id : '');
    const alive = (mine) => mine === run && !state.closed;
    const pending = () => (state.session ? state.session.hunks.filter((h) => !h.decision) : []);
    const show = () => render(state);

    function setStatus(text, kind = '', action = '') {
      state.status = { text, kind, action };
    }

    function addEntry(role, text) {
      state.entries.push({ role, text });
      state.historyBytes += text.length;
    }

    function startClock() {
      stopClock();
      state.startedAt = now();
      state.elapsed = Text.formatElapsed(0);
      clock = startTimer(() => {
        state.elapsed = Text.formatElapsed(now() - state.startedAt);
        show();
      }, 1000);
    }

    function stopClock() {
      if (clock !== null) stopTimer(clock);
      clock = null;
    }

    // The editor still shows the note the panel opened on. The same text at another
    // revision is the same note (an acknowledged save): the revision is adopted.
    function sameNote(snap = snapshot()) {
      const o = state.original;
      if (snap.noteId !== o.noteId || snap.generation !== o.generation || snap.value !== o.value) {
        return false;
      }
      o.revision = snap.revision;
      return true;
    }

    const sameEditor = (snap) => snap.noteId === state.original.noteId &&
      snap.generation === state.original.generation;

    function chosenProvider() {
      return state.providers.find((p) => p.id === state.chosen) || null;
    }

    // ---- providers ------------------------------------------------------------------

    async function refreshProviders() {
      try {
        const list = await client.configurations();
        state.providers = (Array.isArray(list) ? list : []).filter((c) => c.checked);
        const fallback = state.providers.find((c) => c.is_default) || null;
        if (!chosenProvider()) state.chosen = fallback ? fallback.id : '';
        const caps = await client.capabilities().catch(() => null);
        state.thinkingAvailable = state.session ? !!state.session.thinking_controllable
          : !!(caps && caps.thinking_controllable);
      } catch (err) {
        setStatus(messageOf(err), 'error');
      }
      show();
    }

    async function chooseProvider(id) {
      if (id === state.chosen || state.busy || state.recovery || state.changingProvider) return;
      state.changingProvider = true;
      show();
      try {
        await client.makeDefault(id);
        state.chosen = id;
        await refreshProviders();
      } catch (err) {
        setStatus(messageOf(err), 'error');
      } finally {
        state.changingProvider = false;
        show();
      }
    }

    // ---- consent (encrypted vault) ----------------------------------------------------

    async function consent() {
      if (!encrypted() || state.scope === 'none') return true;
      const provider = chosenProvider();
      const host = Text.endpointHost(provider ? provider.url : '');
      if (host && host === consentedHost) return true;
      const ok = options.ask && options.ask.consent ? await options.ask.consent(host) : false;
      if (ok) consentedHost = host;
      return ok;
    }

    // ---- requests ---------------------------------------------------------------------

    function setInput(text) {
      state.input = text;
    }

    async function send() {
      const prompt = state.input;
      if (state.busy || state.recovery || state.savePending || state.changingProvider ||
          !state.chosen || !state.online || !prompt.trim()) return;
      if (Text.utf8Length(prompt) > Text.PROMPT_LIMIT_BYTES) {
        setStatus(MESSAGES.promptTooLong, 'error');
        return show();
      }
      if (state.historyBytes + prompt.length > Text.HISTORY_LIMIT) {
        setStatus(MESSAGES.conversationLimit, 'error');
        return show();
      }
      if (!(await consent())) {
        setStatus(MESSAGES.declined, 'warning');
        return show();
      }
      await request(prompt, true);
    }

    // Sends prompt again after a failure; the user's entry is already shown.
    function retry() {
      if (!lastPrompt || state.busy || state.recovery || !state.online) return Promise.resolve();
      return request(lastPrompt, false);
    }

    async function request(prompt, fresh) {
      const mine = ++run;
      state.busy = true;
      // Until this request's plan arrives, a stop must not take the last request's job for it.
      state.activePlan = null;
      lastPrompt = prompt;
      setStatus(MESSAGES.working, 'busy');
      startClock();
      show();
      try {
        if (!sameNote()) throw userError(MESSAGES.noteChanged);
        if (fresh) {
          addEntry('user', prompt);
          state.input = '';
          show();
        }
        await prepareSession(mine);
        if (!alive(mine)) return;
        const s = state.session;
        const plan = await client.plan(s.id, { prompt, version: s.version,
          thinking: state.thinkingAvailable && state.thinking });
        if (!alive(mine)) return;
        state.activePlan = { id: plan.id, version: plan.version };
        await runJob(mine);
      } catch (err) {
        if (alive(mine)) fail(err);
      } finally {
        if (mine === run) settle();
      }
    }

    // A session that shares the right text with the chosen provider.
    async function prepareSession(mine) {
      if (!state.session) {
        const view = await client.create({ note_id: state.original.noteId, scope: state.scope,
          text: Text.sharedText(state.original, state.scope) });
        if (state.closed) {
          client.close(view.id);
          return;
        }
        state.session = view;
        state.thinkingAvailable = !!view.thinking_controllable;
      }
      if (!alive(mine)) return;
      if (state.contextDirty) {
        state.session = await client.context(sid(), { scope: state.scope,
          text: Text.sharedText(state.original, state.scope), version: state.session.version });
        state.contextDirty = false;
      }
      if (alive(mine) && state.chosen && state.chosen !== state.session.configuration_id) {
        state.session = await client.configuration(sid(), { configuration_id: state.chosen,
          version: state.session.version });
        state.thinkingAvailable = !!state.session.thinking_controllable;
      }
    }

    async function runJob(mine) {
      let job;
      try {
        job = await client.start(sid(), { plan_id: state.activePlan.id,
          version: state.activePlan.version });
        job = await poll(mine, job);
      } catch (err) {
        if (!alive(mine)) return;
        job = await reconcileOrWait(mine);
      }
      if (job) await finishJob(mine, job);
    }

    async function poll(mine, job) {
      let current = job;
      while (current && current.status === 'running') {
        if (!alive(mine)) return null;
        current = await client.job(sid());
      }
      return alive(mine) ? current : null;
    }

    // Finds out what became of the active plan: fetches the session, starts the plan again
    // when its job is not the current one, and polls. Unreachable → the outcome is unknown.
    async function reconcile(mine) {
      const view = await client.view(sid());
      if (!alive(mine)) return null;
      state.session = view;
      let job = view.job;
      if (!job || job.snapshot_id !== state.activePlan.id) {
        job = await client.start(sid(), { plan_id: state.activePlan.id,
          version: state.activePlan.version });
      }
      return poll(mine, job);
    }

    async function reconcileOrWait(mine) {
      try {
        return await reconcile(mine);
      } catch (err) {
        if (!alive(mine)) return null;
        if (!unreachable(err)) throw err;
        state.recovery = () => checkStatus();
        setStatus(MESSAGES.unknown, 'warning', 'check');
        return null;
      }
    }

    async function finishJob(mine, job) {
      if (job.status !== 'completed') throw userError(job.error || MESSAGES.unfinished);
      const view = await client.view(sid());
      if (!alive(mine)) return;
      state.session = view;
      showAnswer(view, job.id);
      setStatus('Took ' + Text.formatElapsed(now() - state.startedAt), 'done');
    }

    function showAnswer(view, jobID) {
      if (!view.answer || state.answeredJob === jobID) return;
      state.answeredJob = jobID;
      addEntry('assistant', view.answer);
    }

    function fail(err) {
      const message = messageOf(err);
      setStatus(message, 'error', sameNote() && lastPrompt ? 'retry' : '');
    }

    // The "Check status" button: reconciles the request whose outcome is unknown.
    async function checkStatus() {
      if (!state.recovery || state.busy || !state.online) return;
      state.recovery = null;
      const mine = ++run;
      state.busy = true;
      setStatus(MESSAGES.working, 'busy');
      if (!clock) startClock();
      show();
      try {
        const job = await reconcileOrWait(mine);
        if (job) await finishJob(mine, job);
      } catch (err) {
        if (alive(mine)) fail(err);
      } finally {
        if (mine === run) settle();
      }
    }

    async function stop() {
      if (!state.busy && !state.recovery) return;
      if (!state.online) {
        notify(MESSAGES.reconnectToStop);
        return;
      }
      const plan = state.activePlan;
      run++;
      state.stopping = true;
      setStatus(MESSAGES.stopping, 'busy');
      show();
      if (!state.session) {
        finishStop(MESSAGES.cancelled);
        return;
      }
      let acknowledged = false;
      try {
        await client.cancel(sid());
        acknowledged = true;
      } catch {
        acknowledged = false;
      }
      let view = null;
      try {
        view = await client.view(sid());
      } catch {
        view = null;
      }
      if (view) state.session = view;
      const job = view && view.job;
      const ours = !!job && !!plan && job.snapshot_id === plan.id;
      if (!view || job && job.status === 'running' || !acknowledged && !ours) {
        state.stopping = false;
        state.busy = false;
        stopClock();
        state.recovery = plan ? () => checkStatus() : null;
        setStatus(MESSAGES.unconfirmed, 'warning', plan ? 'check' : '');
        show();
        return;
      }
      if (ours && job.status === 'completed') showAnswer(view, job.id);
      const message = !ours ? MESSAGES.cancelled : job.status === 'completed' ? MESSAGES.completed
        : job.status === 'failed' ? MESSAGES.requestFailed : MESSAGES.cancelled;
      finishStop(message);
    }

    function finishStop(message) {
      state.stopping = false;
      state.recovery = null;
      setStatus(message, 'done');
      settle();
    }

    // A request is over: a synced edit that waited for it is rebased now.
    function settle() {
      state.busy = false;
      stopClock();
      show();
      if (state.remotePending && !state.recovery) rebase();
    }

    // ---- review and saving ------------------------------------------------------------

    async function review(action, hunkID = '') {
      const s = state.session;
      if (!s || state.busy || state.recovery || state.savePending || !state.online) return;
      const version = s.version;
      try {
        state.session = await client.review(s.id, { action, hunk_id: hunkID, version });
      } catch (err) {
        // The reply may be what was lost: a session that moved on took the action.
        const view = await client.view(s.id).catch(() => null);
        if (view) state.session = view;
        if (!view || view.version <= version) {
          setStatus(messageOf(err), 'error');
          return show();
        }
      }
      if (action === 'reject') {
        setStatus(Text.reviewStatus(pending().length, !!state.session.changed));
        return show();
      }
      await saveDraft();
    }

    // Writes the session's draft into the note through the normal save, merged with any
    // edit that reached the note since the panel last wrote it.
    async function saveDraft() {
      const snap = snapshot();
      if (!sameEditor(snap)) {
        setStatus(MESSAGES.noteChanged, 'error');
        return show();
      }
      const ours = Text.withShared(state.original, state.scope, state.session.draft);
      let target = ours.value;
      if (snap.value !== state.original.value) {
        target = Text.mergeEdits(state.original.value, ours.value, snap.value);
        if (target === null) {
          state.unsaved = true;
          setStatus(MESSAGES.conflict, 'error');
          return show();
        }
      }
      const change = Text.changedSpan(ours.value, target);
      const start = Text.mapOffset(ours.start, change, false);
      const end = Text.mapOffset(ours.end, change, true);
      if (target !== snap.value) {
        state.savePending = true;
        show();
        let ok = false;
        try {
          ok = await apply(target, snap.value, end);
        } catch {
          ok = false;
        }
        state.savePending = false;
        if (!ok) {
          state.unsaved = true;
          setStatus(MESSAGES.saveFailed, 'error', 'retrySave');
          return show();
        }
      }
      state.unsaved = false;
      const saved = snapshot();
      state.original = Object.assign({}, state.original, { value: target,
        revision: saved.value === target ? saved.revision : state.original.revision, start, end });
      setStatus(Text.reviewStatus(pending().length, !!state.session.changed));
      show();
      if (target !== ours.value || state.remotePending) await rebase();
    }

    // The note's text changed under the panel (sync): the shared range follows the change
    // and the open suggestions are rebased. Runs only between requests.
    async function rebase() {
      if (state.closed) return;
      if (state.busy || state.savePending || state.recovery || !state.online || rebasing) {
        state.remotePending = true;
        return;
      }
      state.remotePending = false;
      const snap = snapshot();
      if (!sameEditor(snap)) return;
      const o = state.original;
      const change = Text.changedSpan(o.value, snap.value);
      state.original = Object.assign({}, o, { value: snap.value, revision: snap.revision,
        start: Text.mapOffset(o.start, change, false), end: Text.mapOffset(o.end, change, true) });
      // Also with the same text: a merged save leaves the note ahead of the draft.
      const s = state.session;
      const text = Text.sharedText(state.original, state.scope);
      if (!s || state.scope === 'none' || text === s.draft) return show();
      const wasPending = new Set(pending().map((h) => h.id));
      rebasing = true;
      try {
        state.session = await client.rebase(s.id, { version: s.version, text });
        const outdated = state.session.hunks.filter((h) => h.decision === 'outdated' &&
          wasPending.has(h.id)).length;
        if (outdated > 0) {
          const warning = Text.outdatedWarning(outdated);
          notify(warning);
          setStatus(warning, 'warning');
        }
      } catch (err) {
        const view = await client.view(s.id).catch(() => null);
        if (view) state.session = view;
        setStatus(messageOf(err), 'error');
      } finally {
        rebasing = false;
      }
      show();
      if (state.remotePending) await rebase();
    }

    // ---- scope, leaving and the network ---------------------------------------------

    function hasWork() {
      return state.entries.length > 0 || !!state.input.trim() || state.busy || !!state.recovery ||
        state.unsaved || state.savePending || pending().length > 0;
    }

    // Asks before work is lost; resolves to whether it may be.
    async function confirmDiscard({ keepPrompt = false } = {}) {
      if (state.savePending) {
        setStatus(MESSAGES.waitForSave, 'warning');
        show();
        return false;
      }
      if (!hasWork()) return true;
      const message = Text.discardMessage({ keepPrompt, pending: pending().length,
        active: state.busy || !!state.recovery, online: state.online, unsaved: state.unsaved });
      return options.ask && options.ask.discard ? options.ask.discard(message) : false;
    }

    function dropSession() {
      run++;
      if (state.session) client.close(sid());
      state.session = null;
      state.busy = false;
      state.recovery = null;
      state.activePlan = null;
      state.contextDirty = false;
      stopClock();
    }

    // Shares another part of the note: "none", "note", or "selection" with its range.
    async function setScope(scope, range) {
      if (state.busy || state.savePending || state.recovery) return;
      const sameRange = !range || range.start === state.original.start &&
        range.end === state.original.end;
      if (scope === state.scope && sameRange) return;
      if (narrow()) {
        if (pending().length > 0) {
          setStatus(MESSAGES.reviewFirst, 'warning');
          return show();
        }
        applyScope(scope, range);
        state.contextDirty = !!state.session;
        return show();
      }
      if (!(await confirmDiscard({ keepPrompt: true }))) return;
      dropSession();
      state.entries = [];
      state.historyBytes = 0;
      state.answeredJob = '';
      state.unsaved = false;
      applyScope(scope, range);
      setStatus('');
      show();
    }

    function applyScope(scope, range) {
      state.scope = scope;
      if (!range) return;
      state.original = Object.assign({}, state.original, { start: range.start, end: range.end });
    }

    // Closes the panel; asks first unless told not to. Resolves to whether it closed.
    async function close({ ask = true } = {}) {
      if (state.closed) return true;
      if (ask && !(await confirmDiscard())) return false;
      if (!ask && state.savePending) return false;
      dropSession();
      state.closed = true;
      if (options.onClose) options.onClose();
      return true;
    }

    async function invalidate(message) {
      if (state.closed) return;
      state.savePending = false;
      await close({ ask: false });
      notify(message);
    }

    function setOnline(online) {
      state.online = !!online;
      show();
      if (state.online && state.remotePending) rebase();
    }

    function syncRevision(revision) {
      if (snapshot().value === state.original.value) state.original.revision = revision;
    }

    return Object.freeze({
      state: () => state,
      setInput,
      send,
      retry,
      stop,
      checkStatus,
      review,
      retrySave: () => saveDraft(),
      rebase,
      syncRevision,
      setScope,
      setThinking: (on) => {
        state.thinking = !!on;
      },
      refreshProviders,
      chooseProvider,
      configurationID: () => state.chosen,
      hasWork,
      confirmDiscard,
      close,
      invalidate,
      setOnline,
    });
  }

  const TarnAIController = Object.freeze({ MESSAGES, create });
  global.TarnAIController = TarnAIController;
})(globalThis);
