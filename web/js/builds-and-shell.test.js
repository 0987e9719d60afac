// node --test web/js: the page's build revision, the service worker URL built from it, and
// the worker's shell list against the page.
'use strict';

const test = require('node:test');
const assert = require('node:assert');

require('./ui/builds.js');
const { pageRevision, serviceWorkerURL, registerServiceWorker } = globalThis.TarnBuilds;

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

// The service worker can only start the app offline if it cached every script the page
// and its workers load, and its install fails outright on a listed file that does not exist.
test('the worker shell list names every script of the page and nothing missing', () => {
  const fs = require('node:fs');
  const path = require('node:path');
  const web = path.join(__dirname, '..');
  const sw = fs.readFileSync(path.join(web, 'sw.js'), 'utf8');
  const listed = JSON.parse(/const SHELL_FILES = (\[[^\]]*\]);/.exec(sw)[1]
    .replace(/'/g, '"').replace(/,\s*\]/, ']'));
  const page = fs.readFileSync(path.join(web, 'index.html'), 'utf8');
  const scripts = Array.from(page.matchAll(/<script src="([^"]+)"/g), (m) => m[1]);
  assert.ok(scripts.length > 10);
  for (const src of scripts) assert.ok(listed.includes(src), src + ' is not in SHELL_FILES');
  const workers = fs.readdirSync(path.join(web, 'js', 'workers'))
    .filter((f) => f.endsWith('.js') && !f.endsWith('.test.js'));
  for (const worker of workers) {
    assert.ok(listed.includes('/js/workers/' + worker), worker + ' is not in SHELL_FILES');
  }
  for (const file of listed) {
    if (file === '/' || file.startsWith('/vendor/')) continue;
    assert.ok(fs.existsSync(path.join(web, file)), file + ' is listed but does not exist');
  }
});
