// TarnEventStream: the live hints of GET /api/events.
//
// The browser's EventSource reconnects by itself after a dropped connection. A stream
// that has not delivered a "heartbeat", "change" or "server" event for 70 s is dead:
// it is closed and onDead runs (the coordinator reconciles and reopens it after a
// successful sync). "session-expired" closes the stream for good and reports it.
(function (global) {
  'use strict';

  const DEAD_AFTER_MS = 70000;

  function parse(data) {
    try {
      return JSON.parse(data);
    } catch {
      return null;
    }
  }

  // create({EventSource, url, onHint, onServer, onSessionExpired, onDead, setTimeout,
  // clearTimeout, now}) → {open(), close(), isOpen(), healthy()}.
  function create({ EventSource: Source, url = '/api/events', onHint = () => {},
    onServer = () => {}, onSessionExpired = () => {}, onDead = () => {},
    setTimeout: startTimer = global.setTimeout, clearTimeout: stopTimer = global.clearTimeout,
    now = () => Date.now() }) {
    let source = null;
    let watchdog = null;
    let lastEventAt = 0;

    function arm() {
      if (watchdog !== null) stopTimer(watchdog);
      watchdog = startTimer(() => {
        watchdog = null;
        close();
        onDead();
      }, DEAD_AFTER_MS);
    }

    function alive() {
      lastEventAt = now();
      arm();
    }

    function open() {
      if (!Source || (source && source.readyState !== 2)) return;
      if (source) close();
      source = new Source(url, { withCredentials: true });
      lastEventAt = now();
      arm();
      source.addEventListener('server', (event) => {
        alive();
        const info = parse(event.data);
        if (info) onServer(info);
      });
      source.addEventListener('heartbeat', alive);
      source.addEventListener('change', (event) => {
        alive();
        const hint = parse(event.data);
        if (hint) onHint(hint);
      });
      source.addEventListener('session-expired', () => {
        close();
        onSessionExpired();
      });
    }

    function close() {
      if (watchdog !== null) stopTimer(watchdog);
      watchdog = null;
      if (source) source.close();
      source = null;
    }

    // Open, and heard from within the dead-stream limit.
    function healthy() {
      if (!source || source.readyState === 2) return false;
      return now() - lastEventAt < DEAD_AFTER_MS;
    }

    return Object.freeze({ open, close, isOpen: () => source !== null && source.readyState !== 2, healthy });
  }

  const TarnEventStream = Object.freeze({ create });
  global.TarnEventStream = TarnEventStream;
})(globalThis);
