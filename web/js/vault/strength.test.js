// node --test web/js: the judgement of a new encryption password.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const zxcvbn = require('zxcvbn');

require('./strength.js');
const { TarnVaultStrength: Strength } = globalThis;

const STRONG = 'correct-horse-battery-staple-orbit-7';

test('ratings: score 4 is strong; below it the estimator\'s own advice, else "Easy to guess"',
  () => {
    assert.deepStrictEqual(Strength.rate(zxcvbn, STRONG), { score: 4, strong: true,
      message: 'Strong password' });
    const weak = Strength.rate(zxcvbn, 'password1');
    assert.strictEqual(weak.strong, false);
    assert.strictEqual(weak.message, zxcvbn('password1').feedback.warning);
    const silent = () => ({ score: 2, feedback: { warning: '', suggestions: [] } });
    assert.strictEqual(Strength.rate(silent, 'x').message, 'Easy to guess');
    // The replaced secret and "tarn" are known to the estimator.
    const inputs = [];
    Strength.rate((pw, given) => {
      inputs.push(...given);
      return { score: 4 };
    }, 'x', 'old secret');
    assert.deepStrictEqual(inputs, ['tarn', 'old secret']);
    assert.ok(Strength.rate(zxcvbn, 'my old secret phrase!', 'my old secret phrase').score <
      Strength.rate(zxcvbn, 'my old secret phrase!').score);
  });

test('what stops a new password, in order', () => {
  const cases = [
    [{ password: '' }, 'Enter a new password.'],
    [{ password: STRONG, confirmation: STRONG + 'x' }, 'The two passwords are not the same.'],
    [{ password: STRONG, confirmation: STRONG, serverPassword: STRONG },
      'Choose a strong password different from your Tarn sign-in password.'],
    [{ password: STRONG, confirmation: STRONG, replaced: STRONG },
      'Confirm a strong password different from the current one.'],
    [{ password: 'tarn2024', confirmation: 'tarn2024', requireStrong: true, acceptedWeak: true },
      'This server accepts only strong passwords.'],
    [{ password: 'tarn2024', confirmation: 'tarn2024' },
      'Confirm that you understand this password is easy to guess.'],
    [{ password: 'tarn2024', confirmation: 'tarn2024', acceptedWeak: true }, ''],
    [{ password: STRONG, confirmation: STRONG, requireStrong: true, replaced: 'old' }, ''],
  ];
  for (const [options, want] of cases) {
    assert.strictEqual(Strength.problem(zxcvbn, options), want, JSON.stringify(options));
  }
});
