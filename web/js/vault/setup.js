// TarnVaultSetup: the key material of a vault this browser brings into being: a new vault
// (encryption turned on, or an empty vault replacing a lost one) and a setup begun earlier
// that is taken up again.
//
// Rules it keeps:
//  - the vault key is drawn here, wrapped under both credentials, each wrap proven to open
//    again, and its raw bytes wiped; what stays is a non-extractable key;
//  - a resumed setup is trusted only when the password and the recovery key both open
//    the stored wraps to the same key, so neither secret can be a typo that locks the
//    vault later;
//  - the wire fields are the same for the migration's start and the reset: the callers
//    add the server password under their own name.
(function (global) {
  'use strict';

  const VAULT_ID_BYTES = 16;
  const MESSAGES = Object.freeze({
    incorrect: 'That password or recovery key is incorrect.',
    otherVault: 'The vault being set up changed. Reload and try again.',
  });

  const Bytes = () => global.TarnVaultBytes;
  const fail = (message, code) => new (Bytes().TarnVaultError)(message, code);

  // create({session (TarnVaultSession: keys, envelopes, deriveRoot), crypto, bip39()}).
  function create({ session, crypto, bip39 }) {
    const { keys, envelopes } = session;
    const verifiedWrap = (credential, vaultID, raw) =>
      global.TarnVaultCredentials.verifiedWrap(envelopes, credential, vaultID, raw);

    function wire(vaultID, kdf, password, recovery, wrapped) {
      return {
        vault_id: vaultID,
        kdf_salt: kdf.salt,
        kdf_memory_kib: kdf.memoryKiB,
        kdf_iterations: kdf.iterations,
        auth_proof: password.proof,
        recovery_proof: recovery.proof,
        wrapped_key: wrapped.key,
        wrapped_recovery_key: wrapped.recovery,
      };
    }

    // A new vault under password and the 32 recovery-key bytes (wiped here). Resolves to
    // {request, material: {vaultKey, vaultID, proof}}.
    async function fresh(password, recoveryBytes) {
      const vaultID = Bytes().toBase64url(Bytes().random(crypto, VAULT_ID_BYTES));
      const kdf = global.TarnVaultKDF.newParams(crypto);
      const recovery = await keys.credential(recoveryBytes, vaultID, { recovery: true });
      const credential = await keys.credential(await session.deriveRoot(password, kdf),
        vaultID);
      const raw = Bytes().random(crypto, global.TarnVaultEnvelope.VAULT_KEY_BYTES);
      let wrapped;
      try {
        wrapped = { key: await verifiedWrap(credential, vaultID, raw),
          recovery: await verifiedWrap(recovery, vaultID, raw) };
      } catch (err) {
        Bytes().wipe(raw);
        throw err;
      }
      const vaultKey = await keys.importSecret(raw);
      return { request: wire(vaultID, kdf, credential, recovery, wrapped),
        material: { vaultKey, vaultID, proof: credential.proof } };
    }

    // A setup begun earlier (mode "preparing"): boot is the bootstrap, reply the keys
    // route's answer. Resolves like fresh(), with the stored values.
    async function resumed(password, recoveryText, boot, reply) {
      if (!reply || reply.vault_id !== boot.vault_id) {
        throw fail(MESSAGES.otherVault, 'vault_keys_changed');
      }
      const vaultID = boot.vault_id;
      const recoveryBytes = global.TarnVaultRecovery.parse(await bip39(), recoveryText);
      const recovery = await keys.credential(recoveryBytes, vaultID, { recovery: true });
      const credential = await keys.credential(await session.deriveRoot(password, boot.kdf),
        vaultID);
      let byPassword = null;
      let byRecovery = null;
      try {
        byPassword = await envelopes.unwrap(credential.wrapKey, vaultID, reply.wrapped_key);
        byRecovery = await envelopes.unwrap(recovery.wrapKey, vaultID,
          reply.wrapped_recovery_key);
      } catch (err) {
        Bytes().wipe(byPassword);
        if (err.code === 'vault_authentication') {
          throw fail(MESSAGES.incorrect, 'invalid_credentials');
        }
        throw err;
      }
      const same = Bytes().equal(byPassword, byRecovery);
      Bytes().wipe(byRecovery);
      if (!same) {
        Bytes().wipe(byPassword);
        throw fail(MESSAGES.incorrect, 'invalid_credentials');
      }
      const vaultKey = await keys.importSecret(byPassword);
      const wrapped = { key: reply.wrapped_key, recovery: reply.wrapped_recovery_key };
      return { request: wire(vaultID, boot.kdf, credential, recovery, wrapped),
        material: { vaultKey, vaultID, proof: credential.proof } };
    }

    return Object.freeze({ fresh, resumed });
  }

  const TarnVaultSetup = Object.freeze({ MESSAGES, create });
  global.TarnVaultSetup = TarnVaultSetup;
})(globalThis);
