// node --test tests/vault-ref: the reference implementation against public vectors
// (RFC 4648 base64url, FIPS 180 SHA-256, RFC 5869 HKDF, the GCM paper's test cases 13-16,
// draft-irtf-cfrg-xchacha A.3.1, libsodium's and the reference Argon2id known answers,
// the BIP39 English vectors with 32 bytes of entropy). The reference is only worth
// something as a judge of the application if it is right itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as ref from './ref.mjs';

const { hex, unhex } = ref;

test('base64url: RFC 4648 section 10 without padding; padding, "+/" and stray bits refused',
  () => {
    for (const v of ref.vector('base64url.json').vectors) {
      if (v.valid) {
        assert.equal(ref.b64url(unhex(v.decoded_hex)), v.encoded, v.name);
        assert.equal(hex(ref.unb64url(v.encoded)), v.decoded_hex, v.name);
      } else {
        assert.equal(ref.unb64url(v.encoded), null, v.name);
      }
    }
  });

test('SHA-256: FIPS 180 examples and the empty message', async () => {
  for (const v of ref.vector('sha256.json').vectors) {
    assert.equal(hex(await ref.sha256(unhex(v.message_hex))), v.digest, v.name);
  }
});

test('HKDF-SHA-256: RFC 5869 appendix A', async () => {
  for (const v of ref.vector('hkdf-sha256.json').vectors) {
    assert.equal(hex(await ref.hkdf(unhex(v.ikm), unhex(v.salt), unhex(v.info), v.L)), v.okm,
      v.name);
  }
});

test('AES-256-GCM: test cases 13 to 16 both ways; a flipped tag bit is refused', async () => {
  for (const v of ref.vector('aes-256-gcm.json').vectors) {
    const sealed = unhex(v.ciphertext + v.tag);
    const opened = await ref.gcmOpen(unhex(v.key), unhex(v.iv), unhex(v.aad), sealed);
    if (!v.valid) {
      assert.equal(opened, null, v.name);
      continue;
    }
    assert.equal(hex(opened), v.plaintext, v.name);
    const made = await ref.gcmSeal(unhex(v.key), unhex(v.iv), unhex(v.aad), unhex(v.plaintext));
    assert.equal(hex(made), v.ciphertext + v.tag, v.name);
  }
});

test('XChaCha20-Poly1305: draft A.3.1 both ways; a flipped tag bit is refused', async () => {
  for (const v of ref.vector('xchacha20-poly1305.json').vectors) {
    const sealed = await ref.xchachaSeal(unhex(v.key), unhex(v.nonce), unhex(v.aad),
      unhex(v.plaintext));
    assert.equal(hex(sealed), v.ciphertext + v.tag);
    assert.equal(hex(await ref.xchachaOpen(unhex(v.key), unhex(v.nonce), unhex(v.aad), sealed)),
      v.plaintext);
    sealed[sealed.length - 1] ^= 1;
    assert.equal(await ref.xchachaOpen(unhex(v.key), unhex(v.nonce), unhex(v.aad), sealed), null);
  }
});

test('Argon2id v1.3: raw output for 16-byte salts, encoded verification for the rest',
  async () => {
    let raw = 0;
    for (const v of ref.vector('argon2id.json').vectors) {
      const salt = unhex(v.salt_hex);
      const password = Buffer.from(v.password_hex, 'hex').toString('utf8');
      if (salt.length === 16 && v.m_kib <= 65536) {
        assert.equal(hex(await ref.argon2id(password, salt, v.m_kib, v.t)), v.hash, v.name);
        raw++;
      }
      // libsodium's raw interface insists on 16-byte salts; the PHC string carries any.
      if (v.encoded) assert.ok(await ref.argon2idVerifyEncoded(v.encoded, password), v.name);
    }
    assert.ok(raw >= 3, 'the 16-byte-salt vectors ran');
  });

test('BIP39 English, 32-byte entropy: both ways; a bad checksum is refused', async () => {
  for (const v of ref.vector('bip39-english-32-byte.json').vectors) {
    if (!v.valid) {
      assert.equal(await ref.entropyOf(v.mnemonic), null);
      continue;
    }
    assert.equal(await ref.mnemonic(unhex(v.entropy)), v.mnemonic);
    assert.equal(hex(await ref.entropyOf(v.mnemonic)), v.entropy);
  }
  assert.equal(ref.wordlist().length, 2048);
  assert.equal(hex(await ref.sha256(ref.text(ref.wordlist().join('\n') + '\n'))),
    '2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda');
});
