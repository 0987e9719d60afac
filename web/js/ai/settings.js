// TarnAISettings: the pure side of the AI configurations form in Preferences: what a
// filled-in form sends to the server, when a test's token may go with a save, which field
// a server error belongs to, and the short texts the list shows.
//
// The stored API key never comes back from the server (only `has_key`), so a body carries
// `key` only when the user typed a new one or asked to remove the saved one; an absent
// `key` keeps what is stored.
(function (global) {
  'use strict';

  const LIMIT = 32;
  const LIMIT_TEXT = 'At most 32 AI configurations are supported.';

  // Server messages that concern one field of the form; anything else belongs to the form.
  const FIELD_ERRORS = Object.freeze([
    ['unsupported output profile', 'output_profile'],
    ['context window must be', 'context_tokens'],
    ['parallel requests must be', 'concurrency'],
    ['invalid API key', 'key'],
    ['enter an HTTP or HTTPS API base URL', 'url'],
  ]);

  // A number field: blank means "not set" (0). Anything but a whole number is refused here,
  // because the server would only answer that the body could not be read.
  function wholeNumber(text) {
    const trimmed = String(text === undefined || text === null ? '' : text).trim();
    if (!trimmed) return 0;
    return /^\d{1,9}$/.test(trimmed) ? Number(trimmed) : null;
  }

  // values: {name, url, model, key, removeKey, output_profile, context_tokens, concurrency}
  // as the form holds them; existing: the configuration being edited (null for a new one).
  // → {body} or {error: {field, message}}. The body has no `id` and no `test_token`.
  function requestBody(values, existing) {
    const contextTokens = wholeNumber(values.context_tokens);
    if (contextTokens === null) {
      return { error: { field: 'context_tokens', message: 'enter a whole number of tokens' } };
    }
    const concurrency = wholeNumber(values.concurrency);
    if (concurrency === null) {
      return { error: { field: 'concurrency', message: 'enter a whole number of requests' } };
    }
    const body = {
      output_profile: values.output_profile || '',
      name: String(values.name || '').trim(),
      url: String(values.url || '').trim(),
      model: String(values.model || '').trim(),
      revision: existing ? existing.revision : 0,
      context_tokens: contextTokens,
      concurrency,
    };
    const typed = String(values.key || '');
    if (typed) body.key = typed;
    else if (values.removeKey && existing && existing.has_key) body.key = '';
    return { body };
  }

  // The test route takes the configuration's ID too: a stored one is tested with its saved
  // key unless a new key was typed.
  function testBody(body, existing) {
    return Object.assign({ id: existing ? existing.id : '' }, body);
  }

  // What a save sends: the body, with the token of a passed test when the test was of
  // exactly these settings (the server refuses a token for anything else).
  function saveBody(body, tested) {
    if (!tested || !tested.token || tested.signature !== signature(body)) return body;
    return Object.assign({}, body, { test_token: tested.token });
  }

  function signature(body) {
    return JSON.stringify(Object.keys(body).sort().map((name) => [name, body[name]]));
  }

  // The field a server message concerns ('form' when it is about the whole configuration).
  function errorField(message) {
    const text = String(message || '');
    const found = FIELD_ERRORS.find(([start]) => text.startsWith(start));
    return found ? found[1] : 'form';
  }

  // A save's failure as the user reads it. The server answers a 33rd configuration like any
  // other failed save; the list we hold tells which one it was.
  function saveErrorText(message, { creating, count }) {
    const text = String(message || 'configuration could not be saved');
    return creating && count >= LIMIT ? text + ' ' + LIMIT_TEXT : text;
  }

  // The endpoint's host for the list ("api.example.com:8443"), or the text as stored.
  function endpointHost(url) {
    try {
      return new URL(url).host || String(url);
    } catch {
      return String(url || '');
    }
  }

  // A passed test or check, in words.
  function passedText(reply, what) {
    const tokens = reply && Number.isSafeInteger(reply.reported_context_tokens) ?
      reply.reported_context_tokens : 0;
    const base = what + ' passed: the model answered as expected.';
    return tokens > 0 ? base + ' It reports a context window of ' +
      tokens.toLocaleString('en-US') + ' tokens.' : base;
  }

  function stateText(configuration) {
    if (configuration.checked) return '✓ Checked';
    return 'Not checked yet: check it before the assistant can use it';
  }

  const TarnAISettings = Object.freeze({
    LIMIT_TEXT, requestBody, testBody, saveBody, signature, errorField, saveErrorText,
    endpointHost, passedText, stateText,
  });
  global.TarnAISettings = TarnAISettings;
})(globalThis);
