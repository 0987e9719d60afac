// node --test web/js: the AI panel's write path into the editor: accepted text goes
// through the editor's own save, and a failed or overtaken save leaves the editor as it was.
'use strict';

const test = require('node:test');
const assert = require('node:assert');

const { TarnAIWiring } = require('../testing/load.js').load('ai/wiring.js');

function setup({ saves = true, openOther = false } = {}) {
  const inputs = [];
  const source = {
    value: 'before',
    selectionStart: 0,
    selectionEnd: 0,
    setSelectionRange(s, e) {
      this.selectionStart = s;
      this.selectionEnd = e;
    },
    dispatchEvent(event) {
      inputs.push(this.value);
      return event;
    },
  };
  const session = { noteID: 'n1', generation: 1, revision: 4 };
  const editor = {
    session,
    save: async ({ sync }) => {
      assert.strictEqual(sync, true);
      if (openOther) session.generation++;
      return saves;
    },
  };
  const wiring = TarnAIWiring.create({
    doc: {}, win: { Event: class { constructor(type) { this.type = type; } } },
    nav: { onLine: true }, button: {}, elements: { source }, editor: () => editor,
    prefs: () => ({ aiEnabled: true }), call: async () => ({ data: [] }), fetch: () => {},
    notify: () => {},
  });
  return { wiring, source, inputs };
}

test('apply writes through the editor save and undoes what a failed save wrote', async () => {
  const cases = [
    ['saved', {}, 'before', true, 'after', ['after']],
    ['save failed', { saves: false }, 'before', false, 'before', ['after', 'before']],
    ['another note opened meanwhile', { openOther: true }, 'before', false, 'after', ['after']],
    ['the text moved on before apply', {}, 'other', false, 'before', []],
  ];
  for (const [name, options, base, ok, text, inputs] of cases) {
    const t = setup(options);
    assert.strictEqual(await t.wiring.apply('after', base, 5), ok, name);
    assert.strictEqual(t.source.value, text, name);
    assert.deepStrictEqual(t.inputs, inputs, name);
  }
});
