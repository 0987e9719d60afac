// node --test web/js: applying the saved theme class.
'use strict';

const test = require('node:test');
const assert = require('node:assert');

require('./themes.js');
const { themeClass, apply, bind } = globalThis.TarnThemes;

function fakeRoot(classes = []) {
  const set = new Set(classes);
  return {
    classList: {
      add: (c) => set.add(c),
      remove: (c) => set.delete(c),
      [Symbol.iterator]: () => set[Symbol.iterator](),
    },
    classes: () => Array.from(set).sort(),
  };
}

function memoryStorage(initial = {}) {
  const values = { ...initial };
  return {
    values,
    getItem: (k) => (k in values ? values[k] : null),
    setItem: (k, v) => { values[k] = String(v); },
    removeItem: (k) => { delete values[k]; },
  };
}

test('only plain theme names become classes', () => {
  assert.strictEqual(themeClass('dark'), 'theme-dark');
  assert.strictEqual(themeClass('solarized-2'), 'theme-solarized-2');
  for (const bad of ['', 'Dark', 'a b', 'x"y', 'x'.repeat(33), null, 7]) {
    assert.strictEqual(themeClass(bad), '', String(bad));
  }
});

test('applying replaces the previous theme and keeps other classes', () => {
  const root = fakeRoot(['theme-light', 'js']);
  assert.strictEqual(apply(root, 'dark'), 'theme-dark');
  assert.deepStrictEqual(root.classes(), ['js', 'theme-dark']);
  apply(root, 'bad name');
  assert.deepStrictEqual(root.classes(), ['js']);
});

test('bind applies the saved theme and remembers changes', () => {
  const root = fakeRoot();
  const storage = memoryStorage({ 'theme': 'dark' });
  const themes = bind({ root, storage });
  assert.deepStrictEqual(root.classes(), ['theme-dark']);
  themes.set('light');
  assert.deepStrictEqual(root.classes(), ['theme-light']);
  assert.strictEqual(storage.values['theme'], 'light');
  themes.set('');
  assert.deepStrictEqual(root.classes(), []);
  assert.ok(!('theme' in storage.values));
});

test('a blocked storage leaves the page unthemed', () => {
  const root = fakeRoot();
  const blocked = { getItem: () => { throw new Error('denied'); } };
  bind({ root, storage: blocked });
  assert.deepStrictEqual(root.classes(), []);
});
