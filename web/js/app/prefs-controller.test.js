// node --test web/js: where the preference record comes from and where a change goes.
'use strict';

const test = require('node:test');
const assert = require('node:assert');

const { TarnPrefsController, TarnShortcuts } = require('../testing/load.js').load('app/prefs-controller.js');

function memoryStorage(values = {}) {
  return { values, getItem: (k) => (k in values ? values[k] : null),
    setItem: (k, v) => { values[k] = String(v); }, removeItem: (k) => { delete values[k]; } };
}

function fakeRoot() {
  const classes = new Set();
  return { classList: { toggle: (c, on) => (on ? classes.add(c) : classes.delete(c)) },
    style: { setProperty() {} } };
}

function setup({ stored, remote = { revision: 3, autoSave: false }, queuedPrefs = false,
  confirms = true } = {}) {
  const storage = memoryStorage(stored === undefined ? {} : { 'tarn-prefs': stored });
  const queued = [];
  let fetched = 0;
  const prefs = TarnPrefsController.create({
    storage,
    root: fakeRoot(),
    themes: { current: () => '', set: () => '' },
    api: { getPrefs: async () => {
      fetched++;
      return remote;
    } },
    queued: async () => queuedPrefs,
    queue: async (record, patch, base) => queued.push({ patch, base }),
  });
  const confirm = async () => confirms;
  return { prefs, storage, queued, fetches: () => fetched, confirm };
}

test('the stored record is the start; an unreadable one falls back to the defaults', () => {
  assert.strictEqual(setup({ stored: JSON.stringify({ autoSave: false }) }).prefs.current()
    .autoSave, false);
  for (const broken of ['{', '[1]', 'null', '"text"']) {
    assert.strictEqual(setup({ stored: broken }).prefs.current().autoSave, true, broken);
  }
});

test('the server record replaces ours unless ours is queued or newer', async () => {
  const cases = [
    ['nothing of ours waits', {}, true],
    ['a change of ours is still queued', { queuedPrefs: true }, false],
    ['ours is newer', { stored: JSON.stringify({ revision: 4 }) }, false],
  ];
  for (const [name, options, replaced] of cases) {
    const { prefs, storage } = setup(options);
    assert.strictEqual(await prefs.loadFromServer(), replaced, name);
    assert.strictEqual(prefs.current().autoSave, !replaced, name);
    assert.strictEqual(JSON.parse(storage.values['tarn-prefs'] || '{}').autoSave === false,
      replaced, name + ': kept for the next start');
  }
});

test('a server record read across a change of ours, or before it reached the queue, is older',
  async () => {
    // [case, whether the change comes while the record is read (else before the read)]
    const cases = [['changed while the record is read', true],
      ['changed before, still being written to the queue', false]];
    for (const [name, during] of cases) {
      let answer;
      let queueDone;
      const prefs = TarnPrefsController.create({
        storage: memoryStorage(),
        root: fakeRoot(),
        themes: { current: () => '', set: () => '' },
        api: { getPrefs: () => new Promise((resolve) => { answer = resolve; }) },
        // The queue does not show the change yet: the check came before its write.
        queued: async () => false,
        queue: () => (during ? Promise.resolve()
          : new Promise((resolve) => { queueDone = resolve; })),
      });
      let changed = during ? null : prefs.change('fontSize', '1.2rem');
      const loading = prefs.loadFromServer();
      if (during) changed = prefs.change('fontSize', '1.2rem');
      answer({ revision: 3, fontSize: '1rem' });
      assert.strictEqual(await loading, false, name);
      assert.strictEqual(prefs.current().fontSize, '1.2rem', name);
      if (queueDone) queueDone();
      await changed;
      // Once the change is queued, the queue check takes over; with nothing waiting, the
      // next read replaces the record again.
      const next = prefs.loadFromServer();
      answer({ revision: 4, fontSize: '1.3rem' });
      assert.strictEqual(await next, true, name);
      assert.strictEqual(prefs.current().fontSize, '1.3rem', name);
    }
  });

test('a live hint that names a revision we have is not fetched', async () => {
  const { prefs, fetches } = setup({ stored: JSON.stringify({ revision: 3 }) });
  await prefs.hinted({ type: 'preferences', revision: 3 });
  assert.strictEqual(fetches(), 0);
  await prefs.hinted({ type: 'preferences', revision: 4 });
  await prefs.hinted({ type: 'preferences' });
  assert.strictEqual(fetches(), 2);
});

test('a change is queued with the value it replaced as its base', async () => {
  const { prefs, queued } = setup();
  await prefs.change('theme', 'dark');
  await prefs.change('autoSave', false);
  assert.deepStrictEqual(queued, [
    { patch: { theme: 'dark' }, base: { theme: '' } },
    { patch: { autoSave: false }, base: { autoSave: true } },
  ]);
});

test('keys taken from another command move only when confirmed', async () => {
  const bold = TarnShortcuts.bindings({})['format.bold'];
  for (const confirms of [true, false]) {
    const env = setup({ confirms });
    assert.strictEqual(await env.prefs.setShortcut('format.strike', bold, env.confirm), confirms);
    const table = TarnShortcuts.bindings(env.prefs.current());
    assert.deepStrictEqual(table['format.strike'], confirms ? bold : null);
    assert.deepStrictEqual(table['format.bold'], confirms ? null : bold);
  }
  // A new prefix equal to a command's keys would hide that command.
  const env = setup();
  await env.prefs.setPrefix(bold, env.confirm);
  const table = TarnShortcuts.bindings(env.prefs.current());
  assert.strictEqual(table['format.bold'], null);
  assert.deepStrictEqual(table['note.new'].steps[0], bold.steps[0]);
});
