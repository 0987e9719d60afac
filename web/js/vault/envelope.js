// TarnVaultEnvelope: the AES-256-GCM envelopes the server stores: {v: 1, nonce,
// ciphertext} with a fresh 12-byte nonce, a 128-bit tag and, as associated data, the
// compact JSON of a context array.
//
// The contexts bind each value to where it belongs: a note's summary and body to the
// vault, the note ID, the field and the epoch; a wrapped vault key to the vault. An
// envelope copied to another note, swapped between summary and body, replayed under
// another epoch or unwrapped for another vault therefore fails authentication instead of
// decrypting to something misplaced.
(function (global) {
  'use strict';

  const VERSION = 1;
  const NONCE_BYTES = 12;
  const TAG_BYTES = 16;
  const VAULT_KEY_BYTES = 32;
  const MESSAGES = Object.freeze({
    corrupt: 'unsupported or corrupt encrypted note',
    authentication: 'encrypted data failed authentication',
    summary: 'invalid encrypted note summary',
    body: 'invalid encrypted note body',
    wrappedKey: 'invalid wrapped vault key',
    epoch: 'note uses an unavailable vault key epoch',
  });

  const Bytes = () => global.TarnVaultBytes;
  const fail = (message, code) => new (Bytes().TarnVaultError)(message, code);

  const summaryContext = (vaultID, noteID, epoch) => ['tarn', 1, vaultID, noteID, 'summary',
    epoch];
  const bodyContext = (vaultID, noteID, epoch) => ['tarn', 1, vaultID, noteID, 'body', epoch];
  const wrapContext = (vaultID) => ['tarn', 1, vaultID, 'vault-key'];

  // create({subtle, crypto}) → the codec over one WebCrypto.
  function create({ subtle, crypto }) {
    async function seal(key, plaintext, context) {
      const nonce = Bytes().random(crypto, NONCE_BYTES);
      const sealed = new Uint8Array(await subtle.encrypt({ name: 'AES-GCM', iv: nonce,
        additionalData: Bytes().context(context), tagLength: 128 }, key, plaintext));
      return { v: VERSION, nonce: Bytes().toBase64url(nonce),
        ciphertext: Bytes().toBase64url(sealed) };
    }

    async function open(key, envelope, context) {
      const valid = envelope && typeof envelope === 'object' && envelope.v === VERSION;
      const nonce = valid ? Bytes().decodeExact(envelope.nonce, NONCE_BYTES) : null;
      const sealed = nonce ? Bytes().fromBase64url(envelope.ciphertext) : null;
      if (!sealed || sealed.length < TAG_BYTES) throw fail(MESSAGES.corrupt, 'vault_corrupt');
      try {
        return new Uint8Array(await subtle.decrypt({ name: 'AES-GCM', iv: nonce,
          additionalData: Bytes().context(context), tagLength: 128 }, key, sealed));
      } catch {
        throw fail(MESSAGES.authentication, 'vault_authentication');
      }
    }

    // keys: {summary, body} of the unlocked vault; vault: {vaultID, epoch}.
    async function sealNote(keys, vault, { id, title, tags, content }) {
      const summaryText = JSON.stringify({ title: String(title || ''), tags: String(tags || '') });
      return {
        summary: await seal(keys.summary, Bytes().utf8(summaryText),
          summaryContext(vault.vaultID, id, vault.epoch)),
        body: await seal(keys.body, Bytes().utf8(String(content || '')),
          bodyContext(vault.vaultID, id, vault.epoch)),
      };
    }

    // The note's title and tags (and content when the body came along). A note of another
    // epoch is refused before any decryption: its key is not the one held.
    async function openNote(keys, vault, note) {
      if (note.epoch !== vault.epoch) throw fail(MESSAGES.epoch, 'vault_stale_epoch');
      const summaryBytes = await open(keys.summary, note.summary,
        summaryContext(vault.vaultID, note.id, note.epoch));
      let summary;
      try {
        summary = JSON.parse(Bytes().fromUTF8(summaryBytes));
      } catch {
        summary = null;
      }
      if (!summary || typeof summary.title !== 'string' || typeof summary.tags !== 'string') {
        throw fail(MESSAGES.summary, 'vault_invalid_summary');
      }
      const out = { title: summary.title, tags: summary.tags };
      if (note.body !== undefined) {
        const bodyBytes = await open(keys.body, note.body,
          bodyContext(vault.vaultID, note.id, note.epoch));
        try {
          out.content = Bytes().fromUTF8(bodyBytes);
        } catch {
          throw fail(MESSAGES.body, 'vault_invalid_body');
        }
      }
      return out;
    }

    const wrap = (wrapKey, vaultID, rawKey) => seal(wrapKey, rawKey, wrapContext(vaultID));

    async function unwrap(wrapKey, vaultID, envelope) {
      const raw = await open(wrapKey, envelope, wrapContext(vaultID));
      if (raw.length !== VAULT_KEY_BYTES) {
        Bytes().wipe(raw);
        throw fail(MESSAGES.wrappedKey, 'vault_invalid_wrapped_key');
      }
      return raw;
    }

    return Object.freeze({ seal, open, sealNote, openNote, wrap, unwrap });
  }

  const TarnVaultEnvelope = Object.freeze({
    VERSION,
    NONCE_BYTES,
    VAULT_KEY_BYTES,
    MESSAGES,
    summaryContext,
    bodyContext,
    create,
  });
  global.TarnVaultEnvelope = TarnVaultEnvelope;
})(globalThis);
