// node --test web/js: default bindings, the prefix, stored overrides and key matching.
'use strict';

const test = require('node:test');
const assert = require('node:assert');

require('./shortcuts.js');
const { bindings, withBinding, stepMatches, COMMANDS } = globalThis.TarnShortcuts;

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
  assert.strictEqual(COMMANDS.length, 20);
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
