// TarnVaultKeys: the key hierarchy below the master root, the recovery key and the vault
// key, on the browser's Web Cryptography interface.
//
// Every key comes from HKDF-SHA-256 over a 32-byte secret, with the vault ID's 16 bytes
// (decoded, not its text) as salt and "tarn/v1/" + label as info. Secrets are imported as
// non-extractable HKDF keys and their raw bytes wiped at once; derived AES keys are
// non-extractable too. Only the proofs, the offline-store key and the same-key check value
// leave as bytes, because they must (a proof travels, libsodium takes raw key bytes).
(function (global) {
  'use strict';

  const INFO_PREFIX = 'tarn/v1/';
  const LABELS = Object.freeze({
    login: 'login',
    wrap: 'wrap',
    recoveryLogin: 'recovery-login',
    recoveryWrap: 'recovery-wrap',
    summary: 'summary',
    body: 'body',
    local: 'local-xchacha20',
    check: 'credential-change-check',
  });
  const SECRET_BYTES = 32;
  const VAULT_ID_BYTES = 16;

  const Bytes = () => global.TarnVaultBytes;

  function vaultIDBytes(vaultID) {
    const bytes = Bytes().decodeExact(vaultID, VAULT_ID_BYTES);
    if (!bytes) throw new (Bytes().TarnVaultError)('invalid vault id', 'vault_invalid_id');
    return bytes;
  }

  // create(subtle) → the hierarchy over one SubtleCrypto.
  function create(subtle) {
    // Imports 32 secret bytes as an HKDF key and wipes them.
    async function importSecret(bytes) {
      if (!(bytes instanceof Uint8Array) || bytes.length !== SECRET_BYTES) {
        Bytes().wipe(bytes);
        throw new (Bytes().TarnVaultError)('invalid key material', 'vault_invalid_key');
      }
      try {
        return await subtle.importKey('raw', bytes, 'HKDF', false, ['deriveBits', 'deriveKey']);
      } finally {
        Bytes().wipe(bytes);
      }
    }

    const params = (vaultID, label) => ({ name: 'HKDF', hash: 'SHA-256',
      salt: vaultIDBytes(vaultID), info: Bytes().utf8(INFO_PREFIX + label) });

    async function deriveBytes(key, vaultID, label) {
      return new Uint8Array(await subtle.deriveBits(params(vaultID, label), key, 256));
    }

    function deriveAES(key, vaultID, label) {
      return subtle.deriveKey(params(vaultID, label), key, { name: 'AES-GCM', length: 256 },
        false, ['encrypt', 'decrypt']);
    }

    // A credential: the proof to sign in with (base64url) and the key that wraps the vault
    // key. secret: the master root or the recovery key bytes (wiped here).
    async function credential(secret, vaultID, { recovery = false } = {}) {
      const key = await importSecret(secret);
      const proof = await deriveBytes(key, vaultID, recovery ? LABELS.recoveryLogin : LABELS.login);
      const wrapKey = await deriveAES(key, vaultID, recovery ? LABELS.recoveryWrap : LABELS.wrap);
      const text = Bytes().toBase64url(proof);
      Bytes().wipe(proof);
      return { proof: text, wrapKey };
    }

    // The keys an unlocked vault works with, from the vault key as an HKDF key.
    async function vaultKeys(vaultKey, vaultID) {
      return {
        vaultKey,
        summary: await deriveAES(vaultKey, vaultID, LABELS.summary),
        body: await deriveAES(vaultKey, vaultID, LABELS.body),
        local: await deriveBytes(vaultKey, vaultID, LABELS.local),
      };
    }

    // The value two vault keys are compared by without either being exposed.
    const checkValue = (vaultKey, vaultID) => deriveBytes(vaultKey, vaultID, LABELS.check);

    return Object.freeze({ importSecret, deriveBytes, deriveAES, credential, vaultKeys,
      checkValue });
  }

  const TarnVaultKeys = Object.freeze({ VAULT_ID_BYTES, create });
  global.TarnVaultKeys = TarnVaultKeys;
})(globalThis);
