// TarnSyncCoordinator: decides when this tab syncs and runs one sync cycle at a time.
//
// A request starts a cycle 75 ms later; requests in between, or during a cycle, add up to
// one more cycle. A hidden page starts none. Only the tab holding TarnSyncLeader's lock
// syncs; another tab passes the request to the holder over the tab channel and tries
// again after 500 ms. A cycle saves the open editor, pulls, reconciles when asked to,
// pushes, pulls once more when something went out, and goes round again while work is
// left; a round that leaves queue and cursor exactly as they were stops everything
// ("sync_no_progress").
//
// The 30-second timer also syncs when operations held back for a note the server could
// not write are due to go out again.
//
// After a cycle: on success the profile counts as ready offline, the event stream is
// opened if needed and the other tabs hear of it. "server_instance_changed" and
// "sync_no_progress" stop syncing until retry(); a 401 is left to the sign-in flow; any
// other 4xx is shown once per message and not retried; all else is treated as being
// offline, with retries after 1 s, 5 s, 15 s, 60 s and then every 300 s.
(function (global) {
  'use strict';

  const DEBOUNCE_MS = 75;
  const TICK_MS = 30000;
  const STALE_HEALTHY_MS = 5 * 60000;
  const STALE_UNHEALTHY_MS = 30000;
  const BACKOFF_MS = Object.freeze([1000, 5000, 15000, 60000, 300000]);
  const MESSAGES = Object.freeze({
    noProgress: 'Sync paused because no progress was made. Your local changes are kept. ' +
      'Reload or use Retry to try again.',
    backOnline: 'Back online. Changes synced.',
    offline: 'Working offline. Your changes are saved on this device.',
    attention: 'Sync needs attention: ',
  });
  const PAUSING_CODES = Object.freeze(['server_instance_changed', 'sync_no_progress']);

  function syncError(message, code) {
    const err = new Error(message);
    err.code = code;
    err.status = 0;
    return err;
  }

  // create({store, push, pull, leader, channel, notify, isVisible, storage, abortActive,
  // hooks, setTimeout, clearTimeout, now}). hooks (optional): saveOpenEditor(),
  // onState(state), onPaused(err), onSynced(), reloadPrefs(hint), refreshAI().
  function create({ store, push, pull, leader, channel, notify = () => {},
    isVisible = () => true, storage = null, abortActive = () => {}, hooks = {},
    setTimeout: startTimer = global.setTimeout, clearTimeout: stopTimer = global.clearTimeout,
    now = () => Date.now() }) {
    let events = null;
    let timer = null;
    let timerIsBackoff = false;
    let running = false;
    let rerun = false;
    let wantReconcile = false;
    let wantedWhileHidden = false;
    let paused = null;
    let offline = false;
    let backoffStep = 0;
    let lastSuccessAt = 0;
    let hintSequence = 0;
    let stopped = false;
    const shownAttention = new Set();

    function state() {
      if (paused) return 'paused';
      if (running) return 'running';
      if (offline) return 'offline';
      return timer !== null ? 'scheduled' : 'idle';
    }

    function report() {
      if (hooks.onState) hooks.onState(state());
    }

    function clearTimer() {
      if (timer !== null) stopTimer(timer);
      timer = null;
      timerIsBackoff = false;
    }

    function schedule(delay, backoff = false) {
      clearTimer();
      timerIsBackoff = backoff;
      timer = startTimer(() => {
        timer = null;
        timerIsBackoff = false;
        run();
      }, delay);
      report();
    }

    // request({reconcile, now: skip a running back-off}): asks for a sync soon.
    function request(options = {}) {
      if (options.reconcile) wantReconcile = true;
      if (stopped || paused) return;
      if (!isVisible()) {
        wantedWhileHidden = true;
        return;
      }
      if (running) {
        rerun = true;
        return;
      }
      if (timerIsBackoff && !options.now) return;
      schedule(DEBOUNCE_MS);
    }

    async function cycle(reconcileFirst) {
      if (hooks.saveOpenEditor) await hooks.saveOpenEditor();
      let reconcileNow = reconcileFirst;
      let previous = '';
      for (;;) {
        await pull.pull();
        if (reconcileNow) {
          await pull.reconcile(await store.getState('serverInstanceID'));
          reconcileNow = false;
        }
        if (await push.flush()) await pull.pull();
        if (wantReconcile) {
          wantReconcile = false;
          reconcileNow = true;
        }
        const queue = await store.listQueue();
        const cursor = (await store.getState('syncSequence')) || 0;
        if (!queue.length && !reconcileNow && hintSequence <= cursor) return;
        const identity = JSON.stringify([queue.map((op) => [op.op_id, op.client_sequence]),
          cursor]);
        if (identity === previous) throw syncError(MESSAGES.noProgress, 'sync_no_progress');
        previous = identity;
      }
    }

    function succeeded() {
      lastSuccessAt = now();
      backoffStep = 0;
      shownAttention.clear();
      try {
        if (storage) storage.setItem('tarn-offline-ready', '1');
      } catch {
        // Only a hint for later starts.
      }
      if (events && !events.isOpen()) events.open();
      if (channel) channel.post('sync-complete');
      if (offline) notify(MESSAGES.backOnline);
      offline = false;
      if (hooks.onSynced) hooks.onSynced();
    }

    function failed(err) {
      if (err && err.kind === 'aborted') return;
      if (err && PAUSING_CODES.includes(err.code)) {
        paused = err;
        if (hooks.onPaused) hooks.onPaused(err);
        return;
      }
      if (err && err.status === 401) return;
      // A refusal, or local data that retrying will not mend (a vault failure).
      if (err && (err.attention || (err.status >= 400 && err.status < 500))) {
        const message = MESSAGES.attention + err.message;
        if (!shownAttention.has(message)) notify(message);
        shownAttention.add(message);
        return;
      }
      if (!offline) notify(MESSAGES.offline);
      offline = true;
      const delay = BACKOFF_MS[Math.min(backoffStep, BACKOFF_MS.length - 1)];
      backoffStep++;
      schedule(delay, true);
    }

    async function run() {
      if (stopped || paused || running) return;
      if (!isVisible()) {
        wantedWhileHidden = true;
        return;
      }
      running = true;
      rerun = false;
      const reconcile = wantReconcile;
      wantReconcile = false;
      report();
      let notLeader = false;
      try {
        const result = await leader.run(() => cycle(reconcile));
        if (result === global.TarnSyncLeader.NOT_LEADER) {
          notLeader = true;
          if (reconcile) wantReconcile = true;
        } else {
          succeeded();
        }
      } catch (err) {
        if (reconcile) wantReconcile = true;
        failed(err);
      } finally {
        running = false;
      }
      if (notLeader) {
        if (channel) channel.post('sync-request');
        schedule(global.TarnSyncLeader.RETRY_MS);
      } else if (rerun && !paused && timer === null) {
        rerun = false;
        schedule(DEBOUNCE_MS);
      }
      report();
    }

    // A live hint of the event stream.
    async function onHint(hint) {
      if (!hint || typeof hint !== 'object') return;
      if (hint.type === 'notes') {
        const cursor = (await store.getState('syncSequence')) || 0;
        if (!Number.isSafeInteger(hint.sequence)) {
          request();
        } else if (hint.sequence > cursor) {
          hintSequence = Math.max(hintSequence, hint.sequence);
          request();
        }
        return;
      }
      if (hint.type === 'preferences') {
        if (hooks.reloadPrefs) hooks.reloadPrefs(hint);
        return;
      }
      if (hint.type === 'ai') {
        if (hooks.refreshAI) hooks.refreshAI();
        return;
      }
      request();
    }

    // Operations held back for a blocked note whose back-off has passed (the push puts
    // them back in the queue).
    async function heldDue() {
      if (!store.nextHeldRetry) return false;
      const due = await store.nextHeldRetry();
      return due !== null && due <= now();
    }

    // The 30-second timer's check.
    async function tick() {
      if (stopped || paused || running || !isVisible()) return;
      const healthy = events ? events.healthy() : false;
      const queued = (await store.hasQueued()) || (await heldDue());
      const age = now() - lastSuccessAt;
      if (queued || age > (healthy ? STALE_HEALTHY_MS : STALE_UNHEALTHY_MS)) {
        request({ reconcile: !healthy });
      }
    }

    function retry() {
      paused = null;
      stopped = false;
      backoffStep = 0;
      clearTimer();
      request({ reconcile: true, now: true });
    }

    // Hidden tab, sign-out, database switch: cancel what is scheduled and running.
    function stop({ forever = false } = {}) {
      clearTimer();
      abortActive();
      if (forever) stopped = true;
      report();
    }

    function resume() {
      stopped = false;
      if (wantedWhileHidden) {
        wantedWhileHidden = false;
        request({ now: true });
      }
    }

    return Object.freeze({
      request,
      run,
      onHint,
      tick,
      retry,
      stop,
      resume,
      attachEvents(stream) {
        events = stream;
      },
      state,
      paused: () => paused,
      offline: () => offline,
      lastSuccessAt: () => lastSuccessAt,
    });
  }

  const TarnSyncCoordinator = Object.freeze({ DEBOUNCE_MS, TICK_MS, MESSAGES, create });
  global.TarnSyncCoordinator = TarnSyncCoordinator;
})(globalThis);
