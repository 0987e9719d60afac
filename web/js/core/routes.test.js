// node --test web/js: paths, screens and history states.
'use strict';

const test = require('node:test');
const assert = require('node:assert');

require('./routes.js');
const { parse, pathFor, stateFor, routeOfState } = globalThis.TarnRoutes;

test('parse maps every shell path and sends the rest to the dashboard', () => {
  const cases = [
    ['/', { screen: 'dashboard' }],
    ['/abc_DEF-123', { screen: 'note', noteID: 'abc_DEF-123' }],
    ['/%61bc', { screen: 'note', noteID: 'abc' }],
    ['/preferences', { screen: 'preferences', section: 'appearance', detail: '' }],
    ['/preferences/zen', { screen: 'preferences', section: 'zen', detail: '' }],
    ['/preferences/encryption/recovery',
      { screen: 'preferences', section: 'encryption', detail: 'recovery' }],
    ['/preferences/encryption/other', { screen: 'dashboard' }],
    ['/preferences/zen/setup', { screen: 'dashboard' }],
    ['/preferences/unknown', { screen: 'dashboard' }],
    ['/preferences/', { screen: 'dashboard' }],
    ['/a%20b', { screen: 'dashboard' }],
    ['/a b', { screen: 'dashboard' }],
    ['/%E0%A4%A', { screen: 'dashboard' }],
    ['/' + 'x'.repeat(65), { screen: 'dashboard' }],
    ['/a/b', { screen: 'dashboard' }],
    ['', { screen: 'dashboard' }],
  ];
  for (const [path, want] of cases) assert.deepStrictEqual(parse(path), want, path);
});

test('paths and states round-trip', () => {
  for (const path of ['/', '/n1', '/preferences/editor', '/preferences/encryption/setup']) {
    const route = parse(path);
    assert.strictEqual(pathFor(route), path);
    assert.deepStrictEqual(routeOfState(stateFor(route)), route);
  }
  const state = stateFor(parse('/preferences/about'), { returnRoute: stateFor(parse('/n1')),
    preferencesDepth: 2 });
  assert.deepStrictEqual(state, { app: 'tarn', screen: 'preferences', section: 'about',
    returnRoute: { app: 'tarn', screen: 'note', noteID: 'n1' }, preferencesDepth: 2 });
  assert.strictEqual(routeOfState({ screen: 'note', noteID: 'x' }), null);
  assert.strictEqual(routeOfState(null), null);
});
