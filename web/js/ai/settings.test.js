// node --test web/js: what the AI configuration form sends and how server errors are placed.
'use strict';

const test = require('node:test');
const assert = require('node:assert');

require('./settings.js');
const S = globalThis.TarnAISettings;

const form = (extra = {}) => Object.assign({ name: ' Local ', url: ' http://127.0.0.1:8080/v1 ',
  model: 'llama', key: '', removeKey: false, output_profile: '', context_tokens: '',
  concurrency: '' }, extra);
const stored = { id: 'c1', name: 'Local', url: 'http://127.0.0.1:8080/v1', model: 'llama',
  has_key: true, revision: 7, output_profile: '', context_tokens: 0, concurrency: 0 };

test('requestBody: the key travels only when typed or removed on purpose', () => {
  const cases = [
    // [what, values, existing, key member expected ('absent' when not sent)]
    ['new, no key', form(), null, 'absent'],
    ['new, typed key', form({ key: 'sk-1' }), null, 'sk-1'],
    ['new, "remove" without a saved key sends nothing', form({ removeKey: true }), null,
      'absent'],
    ['edit, key left empty keeps the saved one', form(), stored, 'absent'],
    ['edit, retyped key replaces it', form({ key: ' sk 2 ' }), stored, ' sk 2 '],
    ['edit, remove the saved key', form({ removeKey: true }), stored, ''],
    ['edit, a typed key wins over remove', form({ key: 'sk-3', removeKey: true }), stored,
      'sk-3'],
  ];
  for (const [what, values, existing, key] of cases) {
    const { body, error } = S.requestBody(values, existing);
    assert.equal(error, undefined, what);
    if (key === 'absent') assert.ok(!('key' in body), what);
    else assert.strictEqual(body.key, key, what);
    assert.ok(!('id' in body) && !('test_token' in body), what);
  }
});

test('requestBody: trimmed texts, the revision edited, numbers blank as 0 or refused', () => {
  const { body } = S.requestBody(form({ context_tokens: ' 4096 ', concurrency: '2',
    output_profile: 'json_schema' }), stored);
  assert.deepStrictEqual(body, { output_profile: 'json_schema', name: 'Local',
    url: 'http://127.0.0.1:8080/v1', model: 'llama', revision: 7, context_tokens: 4096,
    concurrency: 2 });
  assert.strictEqual(S.requestBody(form(), null).body.revision, 0);
  assert.strictEqual(S.requestBody(form(), null).body.context_tokens, 0);
  for (const [field, text] of [['context_tokens', '4k'], ['context_tokens', '-1'],
    ['concurrency', '1.5'], ['concurrency', '1e3']]) {
    const { body: none, error } = S.requestBody(form({ [field]: text }), null);
    assert.equal(none, undefined, text);
    assert.strictEqual(error.field, field, text);
  }
});

test('testBody and saveBody: the ID for a stored one, the token only for the settings tested',
  () => {
    const { body } = S.requestBody(form({ key: 'sk-1' }), stored);
    assert.strictEqual(S.testBody(body, null).id, '');
    assert.strictEqual(S.testBody(body, stored).id, 'c1');
    assert.strictEqual(S.testBody(body, stored).key, 'sk-1');

    const tested = { token: 'tok', signature: S.signature(body) };
    assert.strictEqual(S.saveBody(body, tested).test_token, 'tok');
    assert.ok(!('test_token' in body), 'the body itself is left alone');
    // The same members in another order still match; any changed value does not.
    const reordered = Object.fromEntries(Object.entries(body).reverse());
    assert.strictEqual(S.saveBody(reordered, tested).test_token, 'tok');
    for (const change of [{ model: 'other' }, { key: 'sk-2' }, { url: 'http://h/v2' }]) {
      assert.ok(!('test_token' in S.saveBody(Object.assign({}, body, change), tested)));
    }
    const withoutKey = S.requestBody(form(), stored).body;
    assert.ok(!('test_token' in S.saveBody(withoutKey, tested)), 'a key dropped after the test');
    assert.ok(!('test_token' in S.saveBody(body, null)));
  });

test('errorField: each server message goes next to the field it concerns', () => {
  const cases = [
    ['unsupported output profile', 'output_profile'],
    ['context window must be from 2048 to 16777216 tokens', 'context_tokens'],
    ['parallel requests must be from 1 to 8', 'concurrency'],
    ['invalid API key', 'key'],
    ['enter an HTTP or HTTPS API base URL without credentials, query, or fragment', 'url'],
    ['name, URL, and model must be non-empty and contain no control characters', 'form'],
    ['configuration changed or its test expired; test it again before saving', 'form'],
    ['configuration could not be saved; reload before editing', 'form'],
    ['', 'form'],
    [undefined, 'form'],
  ];
  for (const [message, field] of cases) assert.strictEqual(S.errorField(message), field, message);
});

test('saveErrorText names the limit only for a create with 32 configurations held', () => {
  const message = 'configuration could not be saved; reload before editing';
  assert.strictEqual(S.saveErrorText(message, { creating: true, count: 32 }),
    message + ' ' + S.LIMIT_TEXT);
  assert.strictEqual(S.saveErrorText(message, { creating: true, count: 31 }), message);
  assert.strictEqual(S.saveErrorText(message, { creating: false, count: 32 }), message);
});

test('endpointHost and passedText', () => {
  assert.strictEqual(S.endpointHost('https://api.example.com:8443/v1'), 'api.example.com:8443');
  assert.strictEqual(S.endpointHost('not a url'), 'not a url');
  assert.match(S.passedText({ reported_context_tokens: 131072 }, 'Test'), /131,072 tokens\.$/);
  assert.strictEqual(S.passedText({ reported_context_tokens: 0 }, 'Check'),
    'Check passed: the model answered as expected.');
});
