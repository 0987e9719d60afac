// node --test web/js: the user's way through the unsynced notes of a replaced vault: export
// then go on, discard after a confirmation, or open a copy without a key by its password,
// with a scripted dialog and a recording exporter.
'use strict';

const test = require('node:test');
const assert = require('node:assert');

require('./replaced-controller.js');
const { TarnVaultReplacedController: Controller } = globalThis;
const { MESSAGES } = Controller;

// A copy as the vault session hands it over. open: whether its key is at hand; password:
// the one that opens it otherwise (none: no cached wraps).
function fakeCopy({ open = true, password = null, notes = [{ id: 'a', title: 'Shopping',
  content: 'eggs' }, { id: 'b', title: '', content: 'an idea' }] } = {}) {
  let isOpen = open;
  const wrong = () => Object.assign(new Error('wrong'), { code: 'invalid_credentials' });
  return {
    isOpen: () => isOpen,
    count: () => (isOpen ? notes.length : 3),
    titles: () => (isOpen ? notes.map((n) => n.title) : null),
    notes: () => (isOpen ? notes : []),
    canUnlock: () => !isOpen && password !== null,
    unlockWithPassword: async (given) => {
      if (given !== password) throw wrong();
      isOpen = true;
    },
    unlockWithRecovery: async () => {
      throw Object.assign(new Error('Enter the 24 words from your recovery key.'),
        { code: 'vault_recovery_format' });
    },
  };
}

// A dialog that answers with the scripted actions and records what it showed.
function run(copy, actions, { exported = { exported: 2 }, confirms = [] } = {}) {
  const shown = [];
  const log = [];
  const script = actions.slice();
  const answers = confirms.slice();
  const view = {
    show: (state, error) => shown.push(Object.assign({ error }, state)),
    next: async () => {
      const [action, values] = [].concat(script.shift());
      return { action, values };
    },
    busy: (on) => log.push('busy ' + on),
    close: () => log.push('close'),
  };
  const controller = Controller.create({
    view,
    confirm: async (options) => {
      log.push('confirm ' + options.message);
      return answers.shift();
    },
    exportNotes: async (notes) => {
      log.push('export ' + notes.map((n) => n.id).join(','));
      if (exported instanceof Error) throw exported;
      return exported;
    },
  });
  return controller.settle(copy).then((result) => ({ result, shown, log }));
}

test('an export that went through lets the user go on without another question', async () => {
  const { result, shown, log } = await run(fakeCopy(), ['export', 'continue']);
  assert.strictEqual(result, true);
  assert.deepStrictEqual(shown[0], { error: '', summary: MESSAGES.open(2),
    titles: ['Shopping', 'Untitled'], unlock: false, actions: ['cancel', 'discard', 'export'],
    status: '' });
  assert.deepStrictEqual(shown[1].actions, ['cancel', 'discard', 'export', 'continue']);
  assert.strictEqual(shown[1].status, MESSAGES.exported(2));
  assert.deepStrictEqual(log, ['busy true', 'export a,b', 'busy false', 'close']);

  // "Continue" means nothing before an export succeeded: failed, or the picker closed.
  const cases = [
    ['failed', new Error('disk full'), MESSAGES.exportFailed(new Error('disk full'))],
    ['picker closed', null, ''],
  ];
  for (const [name, outcome, error] of cases) {
    const stopped = await run(fakeCopy(), ['export', 'continue', 'cancel'],
      { exported: outcome });
    assert.strictEqual(stopped.result, false, name);
    assert.deepStrictEqual(stopped.shown.map((s) => [s.error, s.actions.includes('continue')]),
      [['', false], [error, false], ['', false]], name);
  }
});

test('discarding asks once more, naming the count; declined, the dialog stays', async () => {
  const { result, shown, log } = await run(fakeCopy(), ['discard', 'discard'],
    { confirms: [false, true] });
  assert.strictEqual(result, true);
  assert.strictEqual(shown.length, 2);
  assert.deepStrictEqual(log, ['confirm ' + MESSAGES.discardMessage(2),
    'confirm ' + MESSAGES.discardMessage(2), 'close']);
  assert.ok(MESSAGES.discardMessage(2).includes('2 notes'));
  assert.strictEqual((await run(fakeCopy(), ['cancel'])).result, false);
});

test('a copy without a key opens with its password; without cached wraps only discards',
  async () => {
    const { result, shown } = await run(fakeCopy({ open: false, password: 'old secret' }), [
      ['unlock', { password: '', recovery: ' ' }],
      ['unlock', { password: 'guess', recovery: '' }],
      ['unlock', { password: '', recovery: 'not words' }],
      ['unlock', { password: 'old secret', recovery: '' }],
      'export', 'continue']);
    assert.strictEqual(result, true);
    assert.deepStrictEqual(shown.map((s) => [s.summary, s.unlock, s.error]), [
      [MESSAGES.locked(3), true, ''],
      [MESSAGES.locked(3), true, MESSAGES.enterSecret],
      [MESSAGES.locked(3), true, MESSAGES.wrongSecret],
      [MESSAGES.locked(3), true, 'Enter the 24 words from your recovery key.'],
      [MESSAGES.open(2), false, ''],
      [MESSAGES.open(2), false, ''],
    ]);
    assert.deepStrictEqual(shown[0].actions, ['cancel', 'discard']);

    // Opened, it held only what the clear fields cannot tell from work: nothing to ask.
    const empty = await run(fakeCopy({ open: false, password: 'old secret', notes: [] }),
      [['unlock', { password: 'old secret', recovery: '' }]]);
    assert.deepStrictEqual([empty.result, empty.shown.length], [true, 1]);

    const bare = await run(fakeCopy({ open: false }), ['export', 'discard'],
      { confirms: [true] });
    assert.strictEqual(bare.result, true);
    assert.deepStrictEqual(bare.shown.map((s) => [s.summary, s.unlock, s.titles, s.actions]), [
      [MESSAGES.noKey(3), false, [], ['cancel', 'discard']],
      [MESSAGES.noKey(3), false, [], ['cancel', 'discard']],
    ]);
    assert.ok(!bare.log.some((entry) => entry.startsWith('export')));
  });
