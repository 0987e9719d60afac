// node --test web/js: default bindings, the prefix, stored overrides, key matching and the
// time a sequence has to be finished in.
'use strict';

const test = require('node:test');
const assert = require('node:assert');

require('./shortcuts.js');
const { bindings, withBinding, stepMatches, takenBy, recorder, bind, COMMANDS,
  SEQUENCE_WINDOW_MS } = globalThis.TarnShortcuts;

test('defaults follow the prefix; stored bindings replace them and null removes them', () => {
  const defaults = bindings({});
  assert.deepStrictEqual(defaults['note.save'], { steps: [{ key: 's', modifiers: ['Mod'] }] });
  assert.deepStrictEqual(defaults['note.new'], { steps: [{ key: 'e', modifiers: ['Mod'] },
    { key: 'n', modifiers: [] }] });
  assert.strictEqual(defaults['format.strike'], null);
  const prefixed = bindings({ shortcutPrefix: { steps: [{ key: 'k', modifiers: ['Mod', 'Shift'] }] } });
  assert.deepStrictEqual(prefixed['preferences.open'].steps[0],
    { key: 'k', modifiers: ['Mod', 'Shift'] });
  const custom = bindings({ keyboardShortcuts: { 'note.save': null,
    'format.strike': { steps: [{ key: 'x', modifiers: ['Mod', 'Shift'] }] } } });
  assert.strictEqual(custom['note.save'], null);
  assert.deepStrictEqual(custom['format.strike'].steps[0].key, 'x');
});

// What the server accepts in the preference record (names, keys, modifiers, map size): a
// map binding every command must still be accepted.
test('every command and default binding fits the stored preference rules', () => {
  const validStep = (step, first) => /^[A-Za-z0-9/;]$/.test(step.key) &&
    (first ? ['Mod', 'Mod,Shift'].includes((step.modifiers || []).join(','))
      : (step.modifiers || []).length === 0);
  assert.ok(COMMANDS.length <= 64, 'a map of every command exceeds the server limit');
  for (const command of COMMANDS) {
    assert.match(command.name, /^[a-z][a-z0-9.-]{0,63}$/);
    const binding = bindings({})[command.name];
    if (binding) binding.steps.forEach((step, i) => assert.ok(validStep(step, i === 0), command.name));
  }
});

test('a stored sequence follows the prefix, also for a command without a default one', () => {
  const prefs = { shortcutPrefix: { steps: [{ key: 'k', modifiers: ['Mod'] }] },
    keyboardShortcuts: { 'format.table': { steps: [{ key: 'e', modifiers: ['Mod'] },
      { key: 'y', modifiers: [] }] } } };
  assert.deepStrictEqual(bindings(prefs)['format.table'], { steps: [
    { key: 'k', modifiers: ['Mod'] }, { key: 'y', modifiers: [] }] });
  assert.strictEqual(takenBy(prefs, 'note.new', bindings(prefs)['format.table']).name,
    'format.table');
  assert.strictEqual(takenBy(prefs, 'format.table', bindings(prefs)['format.table']), null);
});

test('recording a binding from key presses', () => {
  const key = (k, extra = {}) => Object.assign({ key: k, code: '', ctrlKey: false,
    metaKey: false, shiftKey: false, altKey: false }, extra);
  const mod = (binding) => ({ steps: [binding] });
  const cases = [
    ['Ctrl+B', false, [key('b', { ctrlKey: true })], 'done', mod({ key: 'b', modifiers: ['Mod'] })],
    ['Ctrl+Shift+1 reports "!"', false, [key('!', { code: 'Digit1', ctrlKey: true,
      shiftKey: true })], 'done', mod({ key: '1', modifiers: ['Mod', 'Shift'] })],
    ['⌘+; on Apple', true, [key(';', { metaKey: true })], 'done',
      mod({ key: ';', modifiers: ['Mod'] })],
    ['Ctrl on Apple is not Mod', true, [key('b', { ctrlKey: true })], 'invalid'],
    ['prefix then a key', false, [key('e', { ctrlKey: true }), key('x')], 'done',
      { steps: [{ key: 'e', modifiers: ['Mod'] }, { key: 'x', modifiers: [] }] }],
    ['prefix then a modified key', false, [key('e', { ctrlKey: true }),
      key('x', { ctrlKey: true })], 'invalid'],
    ['a key alone', false, [key('x')], 'invalid'],
    ['Alt with Ctrl', false, [key('b', { ctrlKey: true, altKey: true })], 'invalid'],
    ['a key the server cannot store', false, [key('[', { code: 'BracketLeft', ctrlKey: true })],
      'invalid'],
    ['a modifier alone, then Escape', false, [key('Control', { ctrlKey: true }),
      key('Escape')], 'cancelled'],
  ];
  for (const [name, isApple, events, state, binding] of cases) {
    const r = recorder({ prefs: {}, isApple });
    let answer;
    for (const event of events) answer = r.feed(event);
    assert.strictEqual(answer.state, state, name);
    if (binding) assert.deepStrictEqual(answer.binding, binding, name);
  }
  const prefixOnly = recorder({ prefs: {}, isApple: false, allowSequence: false });
  assert.deepStrictEqual(prefixOnly.feed(key('e', { ctrlKey: true })).binding,
    mod({ key: 'e', modifiers: ['Mod'] }), 'recording the prefix itself takes it as a key');
});

test('a binding equal to the default is not stored', () => {
  const prefs = { keyboardShortcuts: { 'note.save': null } };
  assert.deepStrictEqual(withBinding(prefs, 'note.save', { steps: [{ key: 's',
    modifiers: ['Mod'] }] }), {});
  assert.deepStrictEqual(withBinding({}, 'format.code', null), {},
    'null equals the absent default of a command without one');
  assert.deepStrictEqual(withBinding({}, 'note.save', null), { 'note.save': null });
});

test('Mod is Command on Apple systems and Control elsewhere', () => {
  const step = { key: 's', modifiers: ['Mod'] };
  const key = (extra) => Object.assign({ key: 's', ctrlKey: false, metaKey: false,
    shiftKey: false, altKey: false }, extra);
  assert.ok(stepMatches(step, key({ ctrlKey: true }), false));
  assert.ok(!stepMatches(step, key({ metaKey: true }), false));
  assert.ok(stepMatches(step, key({ metaKey: true }), true));
  assert.ok(!stepMatches(step, key({ ctrlKey: true, shiftKey: true }), false));
  assert.ok(stepMatches({ key: 'n', modifiers: [] }, key({ key: 'N' }), false));
});

test('a sequence completes only within its window; the prefix itself is kept from the page',
  () => {
    let clock = 1700000000000;
    let handler = null;
    const ran = [];
    bind({
      target: { addEventListener: (type, fn) => { handler = fn; } },
      isApple: false,
      prefs: () => ({}),
      run: (name) => ran.push(name) > 0,
      now: () => clock,
    });
    const press = (key, extra = {}) => {
      const event = Object.assign({ key, code: '', ctrlKey: false, metaKey: false,
        shiftKey: false, altKey: false, defaultPrevented: false,
        preventDefault() { this.defaultPrevented = true; } }, extra);
      handler(event);
      return event.defaultPrevented;
    };
    // [gap between the prefix and "n" (New note, by default), whether it runs]
    const cases = [[0, true], [SEQUENCE_WINDOW_MS - 1, true], [SEQUENCE_WINDOW_MS, false]];
    for (const [gap, runs] of cases) {
      ran.length = 0;
      assert.strictEqual(press('e', { ctrlKey: true }), true, 'the prefix is consumed');
      clock += gap;
      assert.strictEqual(press('n'), runs, `gap ${gap}`);
      assert.deepStrictEqual(ran, runs ? ['note.new'] : [], `gap ${gap}`);
      clock += SEQUENCE_WINDOW_MS;
    }
    // A key after a completed sequence starts afresh.
    ran.length = 0;
    press('e', { ctrlKey: true });
    press('n');
    assert.strictEqual(press('n'), false);
    assert.deepStrictEqual(ran, ['note.new']);
  });
