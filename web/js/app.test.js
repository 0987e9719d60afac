// node --test web/js: the page revision and the service worker URL built from it.
'use strict';

const test = require('node:test');
const assert = require('node:assert');

require('./app.js');
const { pageRevision, serviceWorkerURL, registerServiceWorker } = globalThis.TarnApp;

function fakeDocument(content) {
  return {
    querySelector: (selector) =>
      content === null || selector !== 'meta[name="tarn-revision"]'
        ? null
        : { getAttribute: () => content },
  };
}

function fakeStorage(values) {
  return { getItem: (key) => (key in values ? values[key] : null) };
}

test('the page revision comes from the meta element, else from storage', () => {
  const storage = fakeStorage({ 'tarn-revision': 'stored0123456789' });
  assert.strictEqual(pageRevision(fakeDocument('0123456789abcdef'), storage), '0123456789abcdef');
  assert.strictEqual(pageRevision(fakeDocument('__TARN_APP_REVISION__'), storage), 'stored0123456789');
  assert.strictEqual(pageRevision(fakeDocument(null), storage), 'stored0123456789');
  assert.strictEqual(pageRevision(fakeDocument(''), fakeStorage({})), '');
  const throwing = { getItem: () => { throw new Error('blocked'); } };
  assert.strictEqual(pageRevision(fakeDocument(null), throwing), '');
});

test('the worker URL carries a safe revision or "legacy"', () => {
  assert.strictEqual(serviceWorkerURL('0123456789abcdef'), '/sw.js?revision=0123456789abcdef');
  assert.strictEqual(serviceWorkerURL('unknown'), '/sw.js?revision=unknown');
  assert.strictEqual(serviceWorkerURL('v1.2_3-rc'), '/sw.js?revision=v1.2_3-rc');
  for (const bad of ['', 'a b', 'a/b', '<x>', 'x'.repeat(129), undefined]) {
    assert.strictEqual(serviceWorkerURL(bad), '/sw.js?revision=legacy', String(bad));
  }
});

test('registration bypasses the HTTP cache and tolerates missing support', async () => {
  const calls = [];
  const nav = { serviceWorker: { register: async (url, options) => calls.push([url, options]) } };
  await registerServiceWorker(nav, 'abc');
  assert.deepStrictEqual(calls, [['/sw.js?revision=abc', { scope: '/', updateViaCache: 'none' }]]);
  assert.strictEqual(await registerServiceWorker({}, 'abc'), null);
});
