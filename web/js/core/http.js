// TarnHTTP: one JSON request over the browser's fetch, with a time-out, caller aborts and
// errors that say what went wrong.
//
// Invariants: every request sends the session cookie (credentials "same-origin"); a body
// is sent as JSON with "Content-Type: application/json"; a request ends after 15 s unless
// the caller sets another limit. A 204 is success without data; any other success must
// carry a body ("invalid server response" otherwise). Failures are TarnHTTPError values:
// `status` (0 without a reply), `code` (the body's code), `kind` ("http", "timeout",
// "aborted", "network" or "protocol"), `retryable` (no status, 408, 429 or >= 500, but
// never an abort) and `body` (the parsed reply, when there was one).
(function (global) {
  'use strict';

  const DEFAULT_TIMEOUT_MS = 15000;

  class TarnHTTPError extends Error {
    constructor(message, { status = 0, code = '', kind = 'http', body = null } = {}) {
      super(message);
      this.name = 'TarnHTTPError';
      this.status = status;
      this.code = code;
      this.kind = kind;
      this.body = body;
      this.retryable = kind !== 'aborted' && (status === 0 || status === 408 || status === 429 ||
        status >= 500);
    }
  }

  function parseBody(text) {
    if (!text) return { parsed: false, value: null };
    try {
      return { parsed: true, value: JSON.parse(text) };
    } catch {
      return { parsed: false, value: null };
    }
  }

  function failureOf(response, text) {
    const { parsed, value } = parseBody(text);
    const body = parsed && value && typeof value === 'object' ? value : null;
    let message = '';
    if (body && typeof body.error === 'string' && body.error) message = body.error;
    else if (!parsed && text && text.trim()) message = text.trim();
    else if (response.statusText) message = response.statusText;
    else message = 'request failed';
    const code = body && typeof body.code === 'string' ? body.code : '';
    const failure = new TarnHTTPError(message, { status: response.status, code, kind: 'http',
      body });
    // A refusal that says how long to wait (429): the whole seconds of "Retry-After".
    const wait = response.headers && typeof response.headers.get === 'function'
      ? Number.parseInt(response.headers.get('Retry-After') || '', 10) : NaN;
    if (Number.isFinite(wait) && wait >= 0) failure.retryAfter = wait;
    return failure;
  }

  // create({fetch, setTimeout, clearTimeout}) → {request(method, url, options)}.
  // options: body (JSON-encoded when present), headers, timeout (ms), signal (AbortSignal).
  // Resolves to {status, data, headers}.
  function create({ fetch, setTimeout: setTimer, clearTimeout: clearTimer }) {
    const startTimer = setTimer || global.setTimeout.bind(global);
    const stopTimer = clearTimer || global.clearTimeout.bind(global);

    async function request(method, url, options = {}) {
      const controller = new AbortController();
      let timedOut = false;
      const limit = options.timeout === undefined ? DEFAULT_TIMEOUT_MS : options.timeout;
      const timer = limit > 0 ? startTimer(() => {
        timedOut = true;
        controller.abort();
      }, limit) : null;
      const callerSignal = options.signal;
      const onCallerAbort = () => controller.abort();
      if (callerSignal) {
        if (callerSignal.aborted) controller.abort();
        else callerSignal.addEventListener('abort', onCallerAbort, { once: true });
      }
      const headers = Object.assign({}, options.headers || {});
      const init = { method, credentials: 'same-origin', headers, signal: controller.signal };
      if (options.body !== undefined) {
        headers['Content-Type'] = 'application/json';
        init.body = JSON.stringify(options.body);
      }
      try {
        let response;
        try {
          response = await fetch(url, init);
        } catch (err) {
          if (timedOut) throw new TarnHTTPError('request timed out', { kind: 'timeout' });
          if (controller.signal.aborted) {
            throw new TarnHTTPError('request aborted', { kind: 'aborted' });
          }
          throw new TarnHTTPError('network request failed', { kind: 'network' });
        }
        let text;
        try {
          text = response.status === 204 ? '' : await response.text();
        } catch {
          if (timedOut) throw new TarnHTTPError('request timed out', { kind: 'timeout' });
          if (controller.signal.aborted) {
            throw new TarnHTTPError('request aborted', { kind: 'aborted' });
          }
          throw new TarnHTTPError('network request failed', { kind: 'network' });
        }
        if (!response.ok) throw failureOf(response, text);
        if (response.status === 204) return { status: 204, data: null, headers: response.headers };
        if (!text) {
          throw new TarnHTTPError('invalid server response', {
            status: response.status,
            kind: 'protocol',
          });
        }
        const { parsed, value } = parseBody(text);
        return { status: response.status, data: parsed ? value : text, headers: response.headers };
      } finally {
        if (timer !== null) stopTimer(timer);
        if (callerSignal) callerSignal.removeEventListener('abort', onCallerAbort);
      }
    }

    return Object.freeze({ request });
  }

  const TarnHTTP = Object.freeze({ create });
  global.TarnHTTP = TarnHTTP;
})(globalThis);
