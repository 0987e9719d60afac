// node --test web/js: request conventions, error kinds and sign-in generations.
'use strict';

const test = require('node:test');
const assert = require('node:assert');

const { TarnHTTP, TarnAPIClient } = require('../testing/load.js').load('core/http.js', 'core/api-client.js');

function reply(status, text, statusText = '') {
  return {
    status,
    ok: status >= 200 && status < 300,
    statusText,
    headers: new Map(),
    text: async () => text,
  };
}

test('replies become data or errors with messages, codes and kinds', async () => {
  const cases = [
    [reply(200, '{"a":1}'), { data: { a: 1 } }],
    [reply(204, ''), { data: null }],
    [reply(200, ''), { message: 'invalid server response', kind: 'protocol', retryable: false }],
    [reply(409, '{"error":"note changed","code":"note_revision_conflict"}'),
      { message: 'note changed', code: 'note_revision_conflict', status: 409, retryable: false }],
    [reply(502, 'Bad gateway text'), { message: 'Bad gateway text', retryable: true }],
    [reply(429, '', 'Too Many Requests'), { message: 'Too Many Requests', retryable: true }],
    [reply(408, ''), { message: 'request failed', retryable: true }],
    [reply(400, '{}', 'Bad Request'), { message: 'Bad Request', retryable: false }],
  ];
  for (const [response, want] of cases) {
    const http = TarnHTTP.create({ fetch: async () => response });
    try {
      const got = await http.request('GET', '/x');
      assert.deepStrictEqual(got.data, want.data);
    } catch (err) {
      assert.ok(!('data' in want), 'unexpected error ' + err.message);
      for (const key of Object.keys(want)) assert.strictEqual(err[key], want[key], key);
    }
  }
});

test('transport failures: network, time-out and abort', async () => {
  const network = TarnHTTP.create({ fetch: async () => { throw new TypeError('x'); } });
  await assert.rejects(network.request('GET', '/x'),
    { message: 'network request failed', kind: 'network', retryable: true });

  const hanging = (url, init) => new Promise((_, reject) => {
    init.signal.addEventListener('abort', () => reject(new Error('aborted')));
  });
  const slow = TarnHTTP.create({ fetch: hanging });
  await assert.rejects(slow.request('GET', '/x', { timeout: 5 }),
    { message: 'request timed out', kind: 'timeout', retryable: true });

  const controller = new AbortController();
  const pending = slow.request('GET', '/x', { signal: controller.signal });
  controller.abort();
  await assert.rejects(pending, { message: 'request aborted', kind: 'aborted', retryable: false });
});

test('bodies are JSON with the content type and the cookie travels', async () => {
  let seen;
  const http = TarnHTTP.create({ fetch: async (url, init) => { seen = init; return reply(204, ''); } });
  await http.request('POST', '/api/x', { body: { a: 1 } });
  assert.strictEqual(seen.credentials, 'same-origin');
  assert.strictEqual(seen.headers['Content-Type'], 'application/json');
  assert.strictEqual(seen.body, '{"a":1}');
});

test('a 401 of an older sign-in generation is superseded, a current one is reported', async () => {
  const gates = [];
  const http = { request: (method, url) => new Promise((resolve, reject) => gates.push({ url,
    resolve, reject })) };
  const unauthorized = [];
  const api = TarnAPIClient.create({ http, onUnauthorized: (err) => unauthorized.push(err) });
  const old = api.check();
  const login = api.login({ password: 'p' });
  gates[1].resolve({ status: 200, data: { ok: true } });
  await login;
  const fail401 = () => Object.assign(new Error('unauthorized'), { status: 401, code: '' });
  gates[0].reject(fail401());
  await assert.rejects(old, { code: 'authentication_superseded' });
  assert.strictEqual(unauthorized.length, 0);

  const current = api.check();
  gates[2].reject(fail401());
  await assert.rejects(current, { status: 401 });
  assert.strictEqual(unauthorized.length, 1);
});

test('sync requests carry the instance header and are aborted together', async () => {
  const seen = [];
  const http = { request: (method, url, options) => { seen.push(options); return new Promise(
    (_, reject) => options.signal.addEventListener('abort', () => reject(new Error('aborted')))); } };
  const counts = [];
  const api = TarnAPIClient.create({ http, instanceID: () => 'inst1',
    onSyncActivity: (n) => counts.push(n) });
  const a = api.push({ device_id: 'd', operations: [] });
  const b = api.syncChanges(0, 100, { sync: true });
  api.abortSync();
  await assert.rejects(a);
  await assert.rejects(b);
  assert.strictEqual(seen[0].headers['X-Tarn-Instance-ID'], 'inst1');
  assert.deepStrictEqual(counts, [1, 2, 1, 0]);
});
