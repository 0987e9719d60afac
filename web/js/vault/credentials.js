// TarnVaultCredentials: replacing the encryption password or the recovery key of an
// unlocked vault, this browser's half of the change.
//
// The server cannot tell a good wrap from a bad one, so everything that protects the
// vault key happens here, before anything is sent: the current credential must unwrap the
// very key this tab holds (compared through a derived value, never the keys themselves),
// and the new wrap must unwrap again to the same bytes. Only then is the change posted.
// The server ends this browser's session with the change, so it signs in again at once.
(function (global) {
  'use strict';

  const MESSAGES = Object.freeze({
    locked: 'unlock the encrypted vault before changing credentials',
    keysChanged: 'vault keys changed while updating credentials',
    keyChanged: 'vault key changed while updating credentials',
    notVerified: 'new vault credential did not verify',
    incorrect: 'That password or recovery key is incorrect.',
    mayHaveSaved: 'The server may have saved the new credential. Reconnect, then try ' +
      'signing in with it before repeating this change.',
    signInUnfinished: 'Credential saved, but sign-in did not finish. Reload and use the new ' +
      'credential.',
    cancelled: 'The new recovery key was not confirmed. Nothing was changed.',
  });

  const Bytes = () => global.TarnVaultBytes;
  const fail = (message, code) => new (Bytes().TarnVaultError)(message, code);

  // Wraps the raw vault key under a credential and proves the wrap opens to it again: the
  // server cannot tell a good wrap from a bad one, so a wrap is checked before it is sent.
  async function verifiedWrap(envelopes, credential, vaultID, raw) {
    const wrapped = await envelopes.wrap(credential.wrapKey, vaultID, raw);
    let back = null;
    try {
      back = await envelopes.unwrap(credential.wrapKey, vaultID, wrapped);
    } catch {
      back = null;
    }
    const ok = Bytes().equal(back, raw);
    Bytes().wipe(back);
    if (!ok) throw fail(MESSAGES.notVerified, 'vault_wrap_unverified');
    return wrapped;
  }

  // create({api, session (TarnVaultSession), crypto, bip39() → Promise}).
  function create({ api, session, crypto, bip39 }) {
    const { keys, envelopes } = session;

    // The current credential: {proof, wrapKey} and whether it is the recovery key.
    async function currentCredential(current, boot) {
      if (current.type === 'recovery') {
        const bytes = global.TarnVaultRecovery.parse(await bip39(), current.secret);
        return Object.assign(await keys.credential(bytes, boot.vault_id, { recovery: true }),
          { recovery: true });
      }
      const root = await session.deriveRoot(current.secret, boot.kdf);
      return Object.assign(await keys.credential(root, boot.vault_id), { recovery: false });
    }

    // The raw vault key as the current credential unwraps it, once it is proven to be the
    // key this tab already holds.
    async function sameKey(credential, boot, held) {
      const reply = await api.vaultKeys();
      if (!reply || reply.vault_id !== boot.vault_id || reply.epoch !== boot.epoch) {
        throw fail(MESSAGES.keysChanged, 'vault_keys_changed');
      }
      let raw;
      try {
        raw = await envelopes.unwrap(credential.wrapKey, boot.vault_id,
          credential.recovery ? reply.wrapped_recovery_key : reply.wrapped_key);
      } catch (err) {
        if (err.code === 'vault_authentication') throw fail(MESSAGES.incorrect, 'invalid_credentials');
        throw err;
      }
      const candidate = await keys.importSecret(raw.slice());
      const mine = await keys.checkValue(held.vaultKey, boot.vault_id);
      const theirs = await keys.checkValue(candidate, boot.vault_id);
      const same = Bytes().equal(mine, theirs);
      Bytes().wipe(mine, theirs);
      if (!same) {
        Bytes().wipe(raw);
        throw fail(MESSAGES.keyChanged, 'vault_key_changed');
      }
      return raw;
    }

    // change({kind: "master"|"recovery", current: {type: "password"|"recovery", secret},
    //   newPassword (master), signOutOthers (master; recovery always signs out others),
    //   confirmRecovery(words) → Promise<boolean> (recovery: show and confirm the new key)}).
    // Resolves once the browser is signed in again with the vault unchanged.
    async function change(request) {
      const boot = session.bootstrap();
      const held = session.material();
      if (!held || !boot || boot.mode !== 'encrypted') throw fail(MESSAGES.locked, 'vault_locked');
      const master = request.kind === 'master';
      const current = await currentCredential(request.current, boot);
      const raw = await sameKey(current, boot, held);
      let next;
      let kdf = null;
      let recoveryBytes = null;
      try {
        if (master) {
          kdf = global.TarnVaultKDF.newParams(crypto);
          next = await keys.credential(await session.deriveRoot(request.newPassword, kdf),
            boot.vault_id);
        } else {
          recoveryBytes = global.TarnVaultRecovery.generate(crypto);
          const words = global.TarnVaultRecovery.words(await bip39(), recoveryBytes);
          if (!(await request.confirmRecovery(words))) throw fail(MESSAGES.cancelled, 'cancelled');
          next = await keys.credential(recoveryBytes, boot.vault_id, { recovery: true });
        }
        const body = {
          kind: master ? 'master' : 'recovery',
          current_proof: current.proof,
          current_recovery: current.recovery,
          new_proof: next.proof,
          wrapped_key: await verifiedWrap(envelopes, next, boot.vault_id, raw),
          sign_out_other_devices: master ? request.signOutOthers !== false : true,
        };
        if (master) {
          Object.assign(body, { kdf_salt: kdf.salt, kdf_memory_kib: kdf.memoryKiB,
            kdf_iterations: kdf.iterations });
        }
        await post(body);
      } finally {
        Bytes().wipe(raw, recoveryBytes);
      }
      await signInAgain(master ? { proof: next.proof } : current.recovery
        ? { recovery_proof: next.proof } : { proof: current.proof });
    }

    async function post(body) {
      try {
        await api.changeVaultCredentials(body);
      } catch (err) {
        if (global.TarnVaultSession.unreachable(err)) {
          throw fail(MESSAGES.mayHaveSaved, 'vault_change_unconfirmed');
        }
        if (err && err.code === 'invalid_credentials') {
          throw fail(MESSAGES.incorrect, 'invalid_credentials');
        }
        throw err;
      }
    }

    async function signInAgain(credentials) {
      try {
        const info = await api.login(credentials);
        const boot = await api.bootstrap({ timeout: 15000 });
        const reply = await api.vaultKeys();
        session.noteBootstrap(boot);
        await session.cacheAfterSignIn(boot, reply);
        return info;
      } catch {
        throw fail(MESSAGES.signInUnfinished, 'vault_signin_unfinished');
      }
    }

    return Object.freeze({ change });
  }

  const TarnVaultCredentials = Object.freeze({ MESSAGES, verifiedWrap, create });
  global.TarnVaultCredentials = TarnVaultCredentials;
})(globalThis);
