// TarnVaultStrength: how a new encryption password is judged. The server never sees an
// encryption password, so this is the only place the rule can be kept.
//
// The estimator (the page's `zxcvbn`, loaded on demand) scores 0 to 4 and is told the
// secret being replaced and the word "tarn", so neither counts as a fresh idea. Score 4
// is strong; below it the password is accepted only where the server allows weak ones and
// the user ticked that they understand.
(function (global) {
  'use strict';

  const STRONG = 4;
  const MESSAGES = Object.freeze({
    strong: 'Strong password',
    easy: 'Easy to guess',
    confirmWeak: 'Confirm that you understand this password is easy to guess.',
    sameAsCurrent: 'Confirm a strong password different from the current one.',
    sameAsServer: 'Choose a strong password different from your Tarn sign-in password.',
    mismatch: 'The two passwords are not the same.',
    empty: 'Enter a new password.',
    requireStrong: 'This server accepts only strong passwords.',
  });

  // rate(zxcvbn, password, replaced) → {score, strong, message}.
  function rate(zxcvbn, password, replaced = '') {
    const inputs = ['tarn'];
    if (replaced) inputs.push(replaced);
    const result = zxcvbn(password, inputs);
    const score = result.score;
    if (score >= STRONG) return { score, strong: true, message: MESSAGES.strong };
    const feedback = result.feedback || {};
    const message = feedback.warning || (feedback.suggestions || [])[0] || MESSAGES.easy;
    return { score, strong: false, message };
  }

  // The reason a new password cannot be used, or "" when it can. options: password,
  // confirmation, replaced (the secret it replaces), serverPassword (for a new vault),
  // requireStrong (the bootstrap's require_strong_passwords), acceptedWeak (the box).
  function problem(zxcvbn, options) {
    const { password, confirmation, replaced = '', serverPassword = '' } = options;
    if (!password) return MESSAGES.empty;
    if (password !== confirmation) return MESSAGES.mismatch;
    if (serverPassword && password === serverPassword) return MESSAGES.sameAsServer;
    if (replaced && password === replaced) return MESSAGES.sameAsCurrent;
    const rating = rate(zxcvbn, password, replaced || serverPassword);
    if (rating.strong) return '';
    if (options.requireStrong) return MESSAGES.requireStrong;
    return options.acceptedWeak ? '' : MESSAGES.confirmWeak;
  }

  const TarnVaultStrength = Object.freeze({ STRONG, MESSAGES, rate, problem });
  global.TarnVaultStrength = TarnVaultStrength;
})(globalThis);
