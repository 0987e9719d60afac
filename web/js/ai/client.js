// TarnAIClient: the AI routes the panel uses, as functions over the app's API helper.
// Each resolves to the reply's JSON (nothing for 204) or fails with the helper's error,
// whose message is the server's own. A job poll waits up to 25 s on the server, so it
// gets a 30-second limit; a configuration's test or check may take the server's whole
// ten minutes, so it waits a little longer than that; everything else keeps the helper's
// default.
(function (global) {
  'use strict';

  const POLL_TIMEOUT_MS = 30000;
  const TEST_TIMEOUT_MS = 620000;

  // create({call(method, url, {body, timeout}) → {data}, fetch}) — fetch sends the closing
  // DELETE, which must survive the page going away.
  function create({ call, fetch }) {
    const data = (promise) => promise.then((reply) => (reply ? reply.data : null));
    const session = (sid) => '/api/ai/sessions/' + encodeURIComponent(sid);
    const post = (url, body, options = {}) => data(call('POST', url, Object.assign({ body },
      options)));
    const action = (name) => (sid, body) => post(session(sid) + '/' + name, body);
    const configuration = (id) => '/api/ai/configurations/' + encodeURIComponent(id);
    const slow = { timeout: TEST_TIMEOUT_MS };

    function close(sid) {
      if (!sid) return;
      try {
        const sent = fetch(session(sid), { method: 'DELETE', credentials: 'same-origin',
          keepalive: true });
        if (sent && sent.catch) sent.catch(() => {});
      } catch {
        // The page is going away or offline; the server's idle timer ends the session.
      }
    }

    return Object.freeze({
      configurations: () => data(call('GET', '/api/ai/configurations')),
      makeDefault: (id) => post(configuration(id) + '/default', undefined),
      saveConfiguration: (id, body) => (id ? data(call('PUT', configuration(id), { body }))
        : post('/api/ai/configurations', body)),
      deleteConfiguration: (id) => data(call('DELETE', configuration(id))),
      testConfiguration: (body) => post('/api/ai/configurations/test', body, slow),
      checkConfiguration: (id) => post(configuration(id) + '/check', {}, slow),
      capabilities: () => data(call('GET', '/api/ai/capabilities')),
      create: (body) => post('/api/ai/sessions', body),
      view: (sid) => data(call('GET', session(sid))),
      job: (sid) => data(call('GET', session(sid) + '?job=1&wait=1',
        { timeout: POLL_TIMEOUT_MS })),
      context: action('context'),
      configuration: action('configuration'),
      plan: action('plan'),
      start: action('start'),
      cancel: (sid) => post(session(sid) + '/cancel', {}),
      review: action('review'),
      rebase: action('rebase'),
      close,
    });
  }

  const TarnAIClient = Object.freeze({ create });
  global.TarnAIClient = TarnAIClient;
})(globalThis);
