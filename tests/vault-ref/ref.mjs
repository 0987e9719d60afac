// Reference implementation of the vault's browser cryptography, written from the format's
// description alone and sharing no code with the application: Node's WebCrypto for
// SHA-256, HKDF and AES-256-GCM, libsodium for Argon2id and XChaCha20-Poly1305, and a
// BIP39 encoder of its own over the checked-in English word list.
//
// It exists to prove the application against material the application did not produce:
// a slip in a label, a context or a parameter would otherwise give a vault that opens only
// with itself. Every function here is deliberately plain and slow-but-obvious.
import { webcrypto } from 'node:crypto';
import { readFileSync } from 'node:fs';
import sodiumModule from 'libsodium-wrappers-sumo';

const subtle = webcrypto.subtle;
const here = new URL('.', import.meta.url);

export async function sodium() {
  await sodiumModule.ready;
  return sodiumModule;
}

// ---- encodings ----------------------------------------------------------------------

export const hex = (bytes) => Buffer.from(bytes).toString('hex');
export const unhex = (text) => new Uint8Array(Buffer.from(text, 'hex'));
export const text = (value) => new Uint8Array(Buffer.from(value, 'utf8'));

export function b64url(bytes) {
  return Buffer.from(bytes).toString('base64url');
}

// Strict: only the URL-safe alphabet, no padding, and the text must be the one canonical
// spelling of its bytes (which rules out non-zero unused bits). Node's own decoder is
// lenient, so its answer is re-encoded and compared.
export function unb64url(value) {
  if (typeof value !== 'string' || !/^[A-Za-z0-9_-]*$/.test(value)) return null;
  const bytes = Buffer.from(value, 'base64url');
  if (bytes.toString('base64url') !== value) return null;
  return new Uint8Array(bytes);
}

const compactJSON = (value) => text(JSON.stringify(value));

export async function sha256(bytes) {
  return new Uint8Array(await subtle.digest('SHA-256', bytes));
}

// ---- primitives -----------------------------------------------------------------------

export async function argon2id(password, salt, memoryKiB, iterations) {
  const na = await sodium();
  return na.crypto_pwhash(32, text(password), salt, iterations, memoryKiB * 1024,
    na.crypto_pwhash_ALG_ARGON2ID13);
}

export async function argon2idVerifyEncoded(encoded, password) {
  const na = await sodium();
  return na.crypto_pwhash_str_verify(encoded, text(password));
}

export async function hkdf(ikm, salt, info, length) {
  const key = await subtle.importKey('raw', ikm, 'HKDF', false, ['deriveBits']);
  const bits = await subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt, info }, key,
    length * 8);
  return new Uint8Array(bits);
}

export async function gcmSeal(keyBytes, iv, aad, plaintext) {
  const key = await subtle.importKey('raw', keyBytes, 'AES-GCM', false, ['encrypt']);
  return new Uint8Array(await subtle.encrypt({ name: 'AES-GCM', iv, additionalData: aad,
    tagLength: 128 }, key, plaintext));
}

// Resolves to the plaintext, or null when authentication fails.
export async function gcmOpen(keyBytes, iv, aad, sealed) {
  const key = await subtle.importKey('raw', keyBytes, 'AES-GCM', false, ['decrypt']);
  try {
    return new Uint8Array(await subtle.decrypt({ name: 'AES-GCM', iv, additionalData: aad,
      tagLength: 128 }, key, sealed));
  } catch {
    return null;
  }
}

export async function xchachaSeal(key, nonce, aad, plaintext) {
  const na = await sodium();
  return na.crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext, aad, null, nonce, key);
}

export async function xchachaOpen(key, nonce, aad, sealed) {
  const na = await sodium();
  try {
    return na.crypto_aead_xchacha20poly1305_ietf_decrypt(null, sealed, aad, nonce, key);
  } catch {
    return null;
  }
}

// ---- BIP39, English, 32 bytes of entropy --------------------------------------------

let wordlistCache = null;
export function wordlist() {
  if (!wordlistCache) {
    wordlistCache = readFileSync(new URL('vectors/bip39-english.txt', here), 'utf8')
      .split('\n').filter(Boolean);
  }
  return wordlistCache;
}

// 256 bits of entropy and the first 8 bits of its SHA-256, cut into 24 groups of 11 bits.
export async function mnemonic(entropy) {
  if (entropy.length !== 32) throw new Error('reference mnemonic wants 32 bytes');
  const checksum = (await sha256(entropy))[0];
  let bits = '';
  for (const byte of entropy) bits += byte.toString(2).padStart(8, '0');
  bits += checksum.toString(2).padStart(8, '0');
  const words = [];
  for (let i = 0; i < 24; i++) words.push(wordlist()[parseInt(bits.slice(i * 11, i * 11 + 11), 2)]);
  return words.join(' ');
}

// The 32 bytes of a 24-word phrase, or null (unknown word, wrong count, bad checksum).
export async function entropyOf(phrase) {
  const words = phrase.split(' ');
  if (words.length !== 24) return null;
  let bits = '';
  for (const word of words) {
    const index = wordlist().indexOf(word);
    if (index < 0) return null;
    bits += index.toString(2).padStart(11, '0');
  }
  const entropy = new Uint8Array(32);
  for (let i = 0; i < 32; i++) entropy[i] = parseInt(bits.slice(i * 8, i * 8 + 8), 2);
  const checksum = (await sha256(entropy))[0];
  return parseInt(bits.slice(256), 2) === checksum ? entropy : null;
}

// ---- the vault's derivations ------------------------------------------------------------

const info = (label) => text('tarn/v1/' + label);

// HKDF-SHA-256 of a 32-byte secret with the vault ID's decoded bytes as salt.
export async function labelled(secret, vaultID, label) {
  const salt = unb64url(vaultID);
  if (!salt || salt.length !== 16) throw new Error('vault id must decode to 16 bytes');
  return hkdf(secret, salt, info(label), 32);
}

export async function masterRoot(password, kdf) {
  const salt = unb64url(kdf.salt);
  return argon2id(password, salt, kdf.memoryKiB, kdf.iterations);
}

export async function passwordCredential(password, kdf, vaultID) {
  const root = await masterRoot(password, kdf);
  const proof = await labelled(root, vaultID, 'login');
  return {
    root,
    proof: b64url(proof),
    proofHash: await sha256(proof),
    wrapKey: await labelled(root, vaultID, 'wrap'),
  };
}

export async function recoveryCredential(recovery, vaultID) {
  const proof = await labelled(recovery, vaultID, 'recovery-login');
  return {
    proof: b64url(proof),
    proofHash: await sha256(proof),
    wrapKey: await labelled(recovery, vaultID, 'recovery-wrap'),
  };
}

export async function vaultSubkeys(vaultKey, vaultID) {
  return {
    summary: await labelled(vaultKey, vaultID, 'summary'),
    body: await labelled(vaultKey, vaultID, 'body'),
    local: await labelled(vaultKey, vaultID, 'local-xchacha20'),
    check: await labelled(vaultKey, vaultID, 'credential-change-check'),
  };
}

export const contexts = {
  summary: (vaultID, noteID, epoch) => ['tarn', 1, vaultID, noteID, 'summary', epoch],
  body: (vaultID, noteID, epoch) => ['tarn', 1, vaultID, noteID, 'body', epoch],
  wrap: (vaultID) => ['tarn', 1, vaultID, 'vault-key'],
};

export async function sealEnvelope(key, nonce, contextArray, plaintext) {
  const sealed = await gcmSeal(key, nonce, compactJSON(contextArray), plaintext);
  return { v: 1, nonce: b64url(nonce), ciphertext: b64url(sealed) };
}

// The plaintext, or null for any envelope that is not v 1 with a 12-byte nonce or does
// not authenticate under this key and context.
export async function openEnvelope(key, envelope, contextArray) {
  if (!envelope || envelope.v !== 1) return null;
  const nonce = unb64url(envelope.nonce);
  const sealed = unb64url(envelope.ciphertext);
  if (!nonce || nonce.length !== 12 || !sealed || sealed.length < 16) return null;
  return gcmOpen(key, nonce, compactJSON(contextArray), sealed);
}

export const summaryPlaintext = (title, tags) => text(JSON.stringify({ title, tags }));

// ---- the offline copy ------------------------------------------------------------------

// What a stored record keeps in the clear, and what its associated data names.
export function localIdentity(store, record) {
  if (store === 'notes') return { routing: { id: record.id }, identity: [record.id] };
  if (store === 'queue') {
    const routing = { note_id: record.note_id, client_sequence: record.client_sequence };
    if (record.id !== undefined) routing.id = record.id;
    return { routing, identity: [record.note_id, record.client_sequence] };
  }
  return { routing: { key: record.key }, identity: [record.key] };
}

const localAAD = (vaultID, store, identity) =>
  compactJSON(['tarn-local', 1, vaultID, store, ...identity]);

export async function sealLocal(localKey, nonce, vaultID, store, record) {
  const { routing, identity } = localIdentity(store, record);
  const data = await xchachaSeal(localKey, nonce, localAAD(vaultID, store, identity),
    compactJSON(record));
  return Object.assign({}, routing, { vault_ciphertext: { v: 1, nonce: b64url(nonce),
    data: b64url(data) } });
}

export async function openLocal(localKey, vaultID, store, stored) {
  const box = stored.vault_ciphertext;
  if (!box || box.v !== 1) return null;
  const { identity } = localIdentity(store, stored);
  const plain = await xchachaOpen(localKey, unb64url(box.nonce),
    localAAD(vaultID, store, identity), unb64url(box.data));
  return plain ? JSON.parse(Buffer.from(plain).toString('utf8')) : null;
}

export function vector(name) {
  return JSON.parse(readFileSync(new URL('vectors/' + name, here), 'utf8'));
}
