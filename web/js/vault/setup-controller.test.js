// node --test web/js: the new empty vault's controller against scripted dialogs and a fake
// server: what each answer of the reset leads to (a form to correct, a final word, a
// reload), and that a reset whose answer went missing is never sent twice.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const { webcrypto } = require('node:crypto');
const sodium = require('libsodium-wrappers-sumo');
const zxcvbn = require('zxcvbn');

const { TarnVaultKDF: KDF, TarnVaultKeys, TarnVaultEnvelope, TarnVaultSetupController,
  TarnVaultStrength } = require('../testing/load.js').load('vault/setup-controller.js');
const { MESSAGES } = TarnVaultSetupController;

const SERVER_PASSWORD = 'the tarn server password';
const NEW_PASSWORD = 'amber lantern drifts past 4 sleepy herons';
const httpError = (status, code, message = code) => Object.assign(new Error(message),
  { status, code, kind: 'http' });

async function bip39() {
  const lib = await import('@scure/bip39');
  const { wordlist } = await import('@scure/bip39/wordlists/english.js');
  return Object.assign({ wordlist }, lib);
}

// The session's key material on node's WebCrypto and libsodium's Argon2id.
function cryptoSession() {
  return {
    keys: TarnVaultKeys.create(webcrypto.subtle),
    envelopes: TarnVaultEnvelope.create({ subtle: webcrypto.subtle, crypto: webcrypto }),
    deriveRoot: async (password, kdf) => {
      await sodium.ready;
      return KDF.deriveRoot(sodium, password, kdf);
    },
    noteBootstrap() {},
  };
}

// resetReply(body) → the reset's answer (or throws); after: what bootstrap and keys say
// once it succeeded ("same" names the new vault, "other" another one, "down" fails).
function harness({ available = true, resetReply, after = 'same', answers }) {
  const log = [];
  let posted = null;
  const vaultNamed = (which) => (which === 'other' ? 'BBBBBBBBBBBBBBBBBBBBBB' : posted.vault_id);
  const api = {
    bootstrap: async () => {
      if (!posted) return { mode: 'encrypted', vault_id: 'AAAAAAAAAAAAAAAAAAAAAA', epoch: 1,
        reset_available: available, instance_id: 'i1' };
      if (after === 'down') throw Object.assign(new Error('network'), { kind: 'network' });
      return { mode: 'encrypted', vault_id: vaultNamed(after), epoch: 2, instance_id: 'i1' };
    },
    vaultKeys: async () => ({ vault_id: vaultNamed(after), epoch: 2 }),
    resetVault: async (body) => {
      log.push('post');
      const reply = await resetReply(body);
      posted = body;
      return reply;
    },
  };
  const session = Object.assign(cryptoSession(), {
    lock: async () => log.push('lock'),
    adopt: async (key, boot) => log.push('adopt ' + boot.epoch),
  });
  const formErrors = [];
  const dialogs = {
    askReset: async (submit) => {
      for (const values of answers) {
        const failure = await submit(Object.assign({ server: SERVER_PASSWORD, new: NEW_PASSWORD,
          repeat: NEW_PASSWORD, weak: false, understood: true }, values));
        if (!failure) return values;
        formErrors.push(failure);
      }
      return null;
    },
    resetMessage: async (text) => log.push('message ' + text),
    closeReset: () => log.push('close'),
    steadyReset: () => {},
  };
  const controller = TarnVaultSetupController.create({
    win: { crypto: webcrypto }, api, session, dialogs, notify: () => {},
    presentRecoveryKey: async (words) => words.length === 24,
    zxcvbn: async () => zxcvbn, bip39,
    discardLocal: async () => log.push('discard'),
    hooks: {
      pauseSync: () => log.push('pause'),
      resumeSync: () => log.push('resume'),
      unlocked: async () => log.push('unlocked'),
      reload: () => log.push('reload'),
    },
  });
  return { controller, log, formErrors, posted: () => posted };
}

const ok = async (body) => ({ ok: true, vault_id: body.vault_id, epoch: 2 });

test('reset: each answer of the server, and what the device does next', async () => {
  const cases = [
    { name: 'done', resetReply: ok, answers: [{}],
      log: ['pause', 'post', 'lock', 'discard', 'adopt 2', 'unlocked',
        'message ' + MESSAGES.resetDone] },
    { name: 'wrong server password, then right', answers: [{}, {}],
      resetReply: (() => {
        let first = true;
        return async (body) => {
          if (first) {
            first = false;
            throw httpError(401, 'invalid_credentials', 'wrong Tarn password');
          }
          return ok(body);
        };
      })(),
      errors: ['Wrong password. Try again.'],
      log: ['pause', 'post', 'resume', 'pause', 'post', 'lock', 'discard', 'adopt 2',
        'unlocked', 'message ' + MESSAGES.resetDone] },
    { name: 'no answer: never sent again', answers: [{}, {}],
      resetReply: async () => {
        throw Object.assign(new Error('request timed out'), { kind: 'timeout' });
      },
      log: ['pause', 'post', 'message ' + MESSAGES.lostContact] },
    { name: 'new credentials refused', answers: [{}],
      resetReply: async () => {
        throw httpError(400, 'invalid_vault_reset', 'invalid new vault credentials');
      },
      log: ['pause', 'post', 'message ' + MESSAGES.refused] },
    { name: 'the server names another vault afterwards', resetReply: ok, after: 'other',
      answers: [{}],
      log: ['pause', 'post', 'lock', 'discard', 'message ' + MESSAGES.notVerified, 'reload'] },
    { name: 'a later step fails', resetReply: ok, after: 'down', answers: [{}],
      log: ['pause', 'post', 'lock', 'discard', 'message ' + MESSAGES.unfinished, 'reload'] },
  ];
  for (const c of cases) {
    const { controller, log, formErrors } = harness(c);
    await controller.reset();
    assert.deepStrictEqual(log, c.log, c.name);
    assert.deepStrictEqual(formErrors, c.errors || [], c.name);
  }
});

test('reset: the form is corrected before anything is sent', async () => {
  const weak = 'tarn2024';
  const { controller, log, formErrors, posted } = harness({ resetReply: ok, answers: [
    { server: '' },
    { new: SERVER_PASSWORD, repeat: SERVER_PASSWORD },
    { new: weak, repeat: weak },
    { understood: false },
    {},
  ] });
  await controller.reset();
  assert.deepStrictEqual(formErrors, [
    MESSAGES.enterServerPassword,
    TarnVaultStrength.MESSAGES.sameAsServer,
    TarnVaultStrength.MESSAGES.confirmWeak,
    MESSAGES.understand,
  ]);
  assert.strictEqual(log.filter((x) => x === 'post').length, 1);
  assert.strictEqual(posted().password, SERVER_PASSWORD);
  assert.deepStrictEqual(Object.keys(posted()).sort(), ['auth_proof', 'kdf_iterations',
    'kdf_memory_kib', 'kdf_salt', 'password', 'recovery_proof', 'vault_id', 'wrapped_key',
    'wrapped_recovery_key']);

  const closed = harness({ available: false, resetReply: ok, answers: [{}] });
  await closed.controller.reset();
  assert.deepStrictEqual(closed.log, ['message ' + MESSAGES.unavailable]);
});

// Turning encryption on, as far as the controller decides: the Tarn password authorises,
// the new password must differ from it, the key must be typed back, and a start refused
// for notes too large names them and changes nothing.
test('setup: authorise, choose, confirm, then a refusal that names the notes', async () => {
  const log = [];
  const formErrors = [];
  let verified = 0;
  const api = {
    bootstrap: async () => ({ mode: 'legacy', instance_id: 'i1' }),
    verifySetupPassword: async (password) => {
      verified++;
      if (password !== SERVER_PASSWORD) throw httpError(403, 'invalid_credentials', 'wrong password');
      return { ok: true };
    },
    migrationStart: async (body) => {
      log.push('start ' + (body.old_password === SERVER_PASSWORD));
      throw Object.assign(httpError(409, 'notes_too_large_for_vault',
        'some notes are too large to encrypt'), { body: { note_ids: ['big'] } });
    },
    getNoteOrNull: async (id) => ({ id, title: 'A very long report' }),
  };
  const script = {
    password: [{ server: 'guess' }, { server: SERVER_PASSWORD }],
    choose: [{ new: SERVER_PASSWORD, repeat: SERVER_PASSWORD },
      { new: NEW_PASSWORD, repeat: NEW_PASSWORD }, { new: NEW_PASSWORD, repeat: NEW_PASSWORD }],
  };
  let confirmations = 0;
  const controller = TarnVaultSetupController.create({
    win: { crypto: webcrypto }, api, notify: (m) => log.push('notify ' + m),
    session: cryptoSession(),
    dialogs: {
      askSetup: async (name, submit) => {
        for (const values of script[name]) {
          const failure = await submit(Object.assign({ weak: false }, values));
          if (!failure) return values;
          formErrors.push(failure);
        }
        return null;
      },
      progress: {
        start: () => log.push('progress'),
        phase: (text) => log.push('phase ' + text),
        count: () => {},
        failed: async (message, names) => {
          log.push('failed ' + message + ' ' + JSON.stringify(names));
          return 'cancel';
        },
      },
      closeSetup: () => log.push('close'),
      finished: async () => log.push('finished'),
    },
    // The first key is not typed back; the second is.
    presentRecoveryKey: async () => ++confirmations > 1,
    zxcvbn: async () => zxcvbn, bip39,
    hooks: {
      pauseSync: () => log.push('pause'),
      resumeSync: () => log.push('resume'),
      saveOpenNote: async () => true,
      unlocked: async () => log.push('unlocked'),
      reload: () => log.push('reload'),
    },
  });
  await controller.setup();
  assert.strictEqual(verified, 2);
  assert.deepStrictEqual(formErrors, ['Wrong password. Try again.',
    TarnVaultStrength.MESSAGES.sameAsServer, MESSAGES.notConfirmed]);
  assert.deepStrictEqual(log, ['pause', 'progress',
    'phase ' + globalThis.TarnVaultMigration.PHASES.copy, 'start true',
    'failed ' + globalThis.TarnVaultMigration.MESSAGES.tooLarge + ' ["A very long report"]',
    'close', 'resume']);
});
