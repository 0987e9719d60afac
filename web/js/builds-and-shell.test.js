// node --test web/js: the page's build revision, the service worker URL built from it, and
// the script list (web/scripts.json) that the build writes the page's script tags and the
// worker's shell list from.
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
// and its workers load, and its install fails outright on a listed file that does not
// exist; a script the list forgets never runs at all.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const Scripts = require('../../tools/web/scripts.cjs');

const webDir = path.join(__dirname, '..');

// What the build ships from web/ (the vendor bundles are built apart: taken as listed).
function shippedFromWeb(manifest) {
  const files = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(path.join(webDir, dir), { withFileTypes: true })) {
      const rel = dir ? dir + '/' + entry.name : entry.name;
      if (entry.name.startsWith('.') || rel === 'js/testing' || rel === Scripts.MANIFEST_NAME) continue;
      if (entry.isDirectory()) walk(rel);
      else if (!rel.endsWith('.test.js')) files.push(rel);
    }
  };
  walk('');
  const vendor = Object.values(manifest).flat().filter((src) => src.startsWith('/vendor/'));
  return files.concat(vendor.map((src) => src.slice(1)));
}

const arrayLiteral = (source, name) => JSON.parse(
  new RegExp('const ' + name + ' = (\\[[^\\]]*\\]);').exec(source)[1]
    .replace(/'/g, '"').replace(/,\s*\]/, ']'));

test('the script list matches web/, and the page and the worker are written from it', () => {
  const manifest = Scripts.readManifest(webDir);
  const read = (file) => fs.readFileSync(path.join(webDir, file), 'utf8');
  assert.deepStrictEqual(Scripts.checkManifest(manifest, shippedFromWeb(manifest), read), []);

  const page = Scripts.renderPage(read('index.html'), manifest);
  assert.ok(!page.includes('<!-- build:'));
  const head = page.slice(0, page.indexOf('</head>'));
  const tags = (html) => Array.from(html.matchAll(/<script src="([^"]+)"><\/script>/g), (m) => m[1]);
  assert.deepStrictEqual(tags(head), manifest.head);
  assert.deepStrictEqual(tags(page), Scripts.pageScripts(manifest));
  assert.match(page, /<script src="\/js\/app\.js"><\/script>\n<\/body>/);

  const worker = Scripts.renderWorker(read('sw.js'), manifest);
  const shell = arrayLiteral(worker, 'SHELL_FILES');
  for (const src of [...Scripts.pageScripts(manifest), ...manifest.workers, '/', '/index.html']) {
    assert.ok(shell.includes(src), src + ' is not in SHELL_FILES');
  }
  assert.deepStrictEqual(arrayLiteral(worker, 'OPTIONAL_FILES'), manifest.optional);
  for (const file of ['/js/workers/preview-worker.js', '/js/workers/argon2-worker.js']) {
    for (const imported of Scripts.workerImports(read(file.slice(1)))) {
      assert.ok(shell.includes(imported), file + ' imports ' + imported + ' from outside the shell');
    }
  }
});

test('a list and a tree that disagree are reported item by item', () => {
  const manifest = Scripts.parseManifest({
    head: ['/js/theme.js'],
    body: ['/vendor/lib.js', '/js/a.js'],
    workers: ['/js/workers/w.js'],
    files: ['/', '/style.css'],
    optional: ['/vendor/later.js'],
  });
  const shipped = ['index.html', 'style.css', 'js/theme.js', 'vendor/lib.js', 'vendor/later.js',
    'js/a.js', 'js/workers/w.js'];
  const fits = "importScripts('/vendor/lib.js', '/js/a.js');";
  const cases = [
    { name: 'agreeing', drop: [], add: [], worker: fits, problems: [] },
    { name: 'listed, not shipped', drop: ['js/a.js'], add: [], worker: fits, problems: [
      '/js/a.js is listed in "body" but js/a.js is not in the static tree'] },
    { name: 'the page and a library missing', drop: ['index.html', 'vendor/later.js'], add: [],
      worker: fits, problems: [
        '/ is listed in "files" but index.html is not in the static tree',
        '/vendor/later.js is listed in "optional" but vendor/later.js is not in the static tree'] },
    { name: 'shipped, not listed', drop: [], add: ['js/b.js', 'js/sub/c.js'], worker: fits,
      problems: [
        'js/b.js ships but is not listed in "head", "body" or "workers"',
        'js/sub/c.js ships but is not listed in "head", "body" or "workers"'] },
    { name: 'a worker importing outside the shell', drop: [], add: [],
      worker: fits + '\nimportScripts(\n  "/js/b.js",\n);', problems: [
        '/js/workers/w.js imports /js/b.js, which is not in the shell list'] },
  ];
  for (const c of cases) {
    const files = shipped.filter((f) => !c.drop.includes(f)).concat(c.add);
    const problems = Scripts.checkManifest(manifest, files, (file) => {
      assert.strictEqual(file, 'js/workers/w.js');
      return c.worker;
    });
    assert.deepStrictEqual(problems.sort(), c.problems.slice().sort(), c.name);
  }

  const lists = { head: [], body: [], workers: [], files: [], optional: [] };
  for (const [fault, bad, message] of [
    ['twice', { body: ['/js/a.js'], workers: ['/js/a.js'] }, /\/js\/a\.js is listed twice/],
    ['relative', { body: ['js/a.js'] }, /"body" holds "js\/a\.js"/],
    ['missing list', { optional: undefined }, /"optional" must be a list/],
  ]) {
    assert.throws(() => Scripts.parseManifest(Object.assign({}, lists, bad)), message, fault);
  }
});

test('the page and the worker need each marker line exactly once', () => {
  const manifest = Scripts.parseManifest({ head: ['/h.js'], body: ['/a.js', '/b.js'], workers: [],
    files: ['/'], optional: [] });
  const page = '<head>\n  <!-- build: head scripts -->\n</head>\n<body>\n    <!-- build: body scripts -->\n</body>\n';
  assert.strictEqual(Scripts.renderPage(page, manifest), '<head>\n  <script src="/h.js"></script>\n' +
    '</head>\n<body>\n    <script src="/a.js"></script>\n    <script src="/b.js"></script>\n</body>\n');
  for (const broken of [
    page.replace('  <!-- build: head scripts -->\n', ''),
    page + '<!-- build: body scripts -->\n',
    page.replace('  <!-- build: head', '  <p><!-- build: head'),
  ]) {
    assert.throws(() => Scripts.renderPage(broken, manifest), Scripts.ManifestError);
  }
  const worker = 'const SHELL_FILES = [\n  // build: shell files\n];\nconst OPTIONAL_FILES = [\n  // build: optional files\n];\n';
  assert.strictEqual(Scripts.renderWorker(worker, manifest), "const SHELL_FILES = [\n  '/',\n  '/h.js',\n" +
    "  '/a.js',\n  '/b.js',\n];\nconst OPTIONAL_FILES = [\n\n];\n");
  assert.throws(() => Scripts.renderWorker(worker.replace('// build: optional files', ''), manifest),
    /sw\.js must hold the line "\/\/ build: optional files" exactly once/);
});

// The build runs the tool as a command: a disagreement stops it with the problem named and
// leaves no half-written page behind.
test('the build step fails with the problems and writes nothing', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarn-scripts-'));
  try {
    const web = path.join(dir, 'web');
    const out = path.join(dir, 'static');
    fs.mkdirSync(path.join(web, 'js'), { recursive: true });
    fs.writeFileSync(path.join(web, Scripts.MANIFEST_NAME), JSON.stringify({ head: [],
      body: ['/js/a.js'], workers: [], files: ['/'], optional: [] }));
    fs.writeFileSync(path.join(web, 'index.html'), '<body>\n<!-- build: head scripts -->\n' +
      '<!-- build: body scripts -->\n</body>\n');
    fs.writeFileSync(path.join(web, 'sw.js'), '[\n// build: shell files\n];\n[\n// build: optional files\n];\n');
    const list = path.join(dir, 'embedded.txt');
    const tool = path.join(__dirname, '..', '..', 'tools', 'web', 'scripts.cjs');
    const run = (shipped) => {
      fs.writeFileSync(list, shipped.join('\n') + '\n');
      return spawnSync(process.execPath, [tool, web, list, out], { encoding: 'utf8' });
    };

    const failed = run(['index.html', 'sw.js', 'js/b.js']);
    assert.strictEqual(failed.status, 1);
    assert.match(failed.stderr, /\/js\/a\.js is listed in "body" but js\/a\.js is not in the static tree/);
    assert.match(failed.stderr, /js\/b\.js ships but is not listed/);
    assert.ok(!fs.existsSync(out));

    const built = run(['index.html', 'sw.js', 'js/a.js']);
    assert.strictEqual(built.status, 0, built.stderr);
    assert.strictEqual(fs.readFileSync(path.join(out, 'index.html'), 'utf8'),
      '<body>\n\n<script src="/js/a.js"></script>\n</body>\n');
    assert.strictEqual(fs.readFileSync(path.join(out, 'sw.js'), 'utf8'),
      "[\n'/',\n'/js/a.js',\n];\n[\n\n];\n");
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the node loader adds what a script reads off the global object, in page order', () => {
  const { scripts } = require('./testing/load.js');
  const order = Scripts.pageScripts(Scripts.readManifest(webDir));
  const wiring = scripts('sync/wiring.js');
  // Read through an alias of the global object (T.TarnMerge), and one step further: the
  // preferences controller reads the shortcuts.
  for (const src of ['/js/sync/merge.js', '/js/core/offline-store.js', '/js/sync/coordinator.js',
    '/js/app/prefs-controller.js', '/js/ui/shortcuts.js', '/js/sync/wiring.js']) {
    assert.ok(wiring.includes(src), src);
  }
  assert.ok(!wiring.includes('/js/app.js'));
  const positions = wiring.map((src) => order.indexOf(src));
  assert.deepStrictEqual(positions, positions.slice().sort((a, b) => a - b));
  for (const name of ['sync/missing.js', 'sync/sync.test.js', 'workers/preview-worker.js']) {
    assert.throws(() => scripts(name), /is not a page script/, name);
  }
});
