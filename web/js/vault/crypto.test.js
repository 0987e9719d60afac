// node --test web/js: the vault's derivations and envelopes: public vectors where the
// app's interfaces can take them, the refusals that must come before any derivation, and
// the contexts that keep an envelope where it belongs.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const fs = require('node:fs');
const { webcrypto } = require('node:crypto');
const sodium = require('libsodium-wrappers-sumo');

const { TarnVaultBytes: Bytes, TarnVaultKDF: KDF, TarnVaultKeys, TarnVaultEnvelope } =
  require('../testing/load.js').load('vault/kdf.js', 'vault/keys.js', 'vault/envelope.js');

const vectors = (name) => JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', '..',
  'tests', 'vault-ref', 'vectors', name), 'utf8')).vectors;
const hex = (bytes) => Buffer.from(bytes).toString('hex');
const unhex = (text) => new Uint8Array(Buffer.from(text, 'hex'));

const keys = TarnVaultKeys.create(webcrypto.subtle);
const envelopes = TarnVaultEnvelope.create({ subtle: webcrypto.subtle, crypto: webcrypto });
const VAULT = { vaultID: Bytes.toBase64url(new Uint8Array(16).fill(7)), epoch: 1 };

async function unlockedKeys(vault = VAULT) {
  const raw = new Uint8Array(32).fill(9);
  return keys.vaultKeys(await keys.importSecret(raw), vault.vaultID);
}

const rejects = (promise, message) => assert.rejects(promise, (err) => {
  assert.strictEqual(err.message, message);
  return true;
});

test('base64url: RFC 4648 vectors both ways; padding, "+/", stray bits and length 1 mod 4 refused',
  () => {
    for (const v of vectors('base64url.json')) {
      if (!v.valid) {
        assert.strictEqual(Bytes.fromBase64url(v.encoded), null, v.name);
        continue;
      }
      assert.strictEqual(Bytes.toBase64url(unhex(v.decoded_hex)), v.encoded, v.name);
      assert.strictEqual(hex(Bytes.fromBase64url(v.encoded)), v.decoded_hex, v.name);
    }
    for (const bad of ['Zm9vY', 'Zm9v\n', 'Zm9v ', 'Zé', null, 42]) {
      assert.strictEqual(Bytes.fromBase64url(bad), null, String(bad));
    }
    for (let n = 0; n < 40; n++) {
      const bytes = webcrypto.getRandomValues(new Uint8Array(n));
      assert.strictEqual(Bytes.toBase64url(bytes), Buffer.from(bytes).toString('base64url'));
    }
  });

test('Argon2id: the vectors inside the accepted parameters give their published roots',
  async () => {
    await sodium.ready;
    let ran = 0;
    for (const v of vectors('argon2id.json')) {
      const salt = unhex(v.salt_hex);
      if (salt.length !== 16 || v.m_kib < KDF.MIN_MEMORY_KIB || v.t < KDF.MIN_ITERATIONS) continue;
      const kdf = { algorithm: 'argon2id13', salt: Bytes.toBase64url(salt), memoryKiB: v.m_kib,
        iterations: v.t };
      const password = Buffer.from(v.password_hex, 'hex').toString('utf8');
      assert.strictEqual(hex(KDF.deriveRoot(sodium, password, kdf)), v.hash, v.name);
      ran++;
    }
    assert.strictEqual(ran, 2);
  });

test('bad KDF parameters and long passwords are refused before any derivation', async () => {
  const good = { algorithm: 'argon2id13', salt: Bytes.toBase64url(new Uint8Array(16)),
    memoryKiB: 19456, iterations: 2 };
  const weak = [
    { algorithm: 'argon2i13' },
    { algorithm: 'ARGON2ID13' },
    { memoryKiB: 16384 },
    { memoryKiB: 19455 },
    { memoryKiB: 262145 },
    { memoryKiB: 19456.5 },
    { memoryKiB: '19456' },
    { iterations: 1 },
    { iterations: 11 },
    { salt: Bytes.toBase64url(new Uint8Array(15)) },
    { salt: Bytes.toBase64url(new Uint8Array(17)) },
    { salt: Buffer.from(new Uint8Array(16)).toString('base64') },
  ];
  let workers = 0;
  let hashes = 0;
  const Worker = function () {
    workers++;
    throw new Error('no worker should start');
  };
  const countingSodium = { crypto_pwhash: () => hashes++, crypto_pwhash_ALG_ARGON2ID13: 2 };
  for (const change of weak) {
    const kdf = Object.assign({}, good, change);
    assert.throws(() => KDF.deriveInWorker({ Worker }, 'pw', kdf),
      { message: 'unsupported or weak vault KDF parameters' }, JSON.stringify(change));
    assert.throws(() => KDF.deriveRoot(countingSodium, 'pw', kdf),
      { message: 'unsupported or weak vault KDF parameters' });
  }
  assert.throws(() => KDF.checkParams(null), { message: 'unsupported or weak vault KDF parameters' });
  for (const long of ['x'.repeat(1025), '🌲'.repeat(1025), 7]) {
    assert.throws(() => KDF.deriveInWorker({ Worker }, long, good), { message: 'invalid password' });
    assert.throws(() => KDF.deriveRoot(countingSodium, long, good), { message: 'invalid password' });
  }
  assert.strictEqual(workers, 0);
  assert.strictEqual(hashes, 0);
  // The boundaries themselves are accepted (1024 characters of any width).
  assert.doesNotThrow(() => KDF.checkParams(Object.assign({}, good, { memoryKiB: 262144,
    iterations: 10 })));
  assert.doesNotThrow(() => KDF.checkPassword('🌲'.repeat(1024)));
});

test('the worker is ended after one derivation, answered or failed', async () => {
  const made = [];
  class FakeWorker {
    constructor(url) {
      this.url = url;
      this.terminated = false;
      made.push(this);
    }
    postMessage(message) {
      this.message = message;
      setImmediate(() => {
        if (message.password === 'boom') this.onerror({ preventDefault() {} });
        else this.onmessage({ data: { root: new Uint8Array(32).fill(1) } });
      });
    }
    terminate() {
      this.terminated = true;
    }
  }
  const good = KDF.newParams(webcrypto);
  const root = await KDF.deriveInWorker({ Worker: FakeWorker }, 'pw', good);
  // A worker spawned ahead is the one used, and ended even when the input is refused.
  const ahead = KDF.spawn({ Worker: FakeWorker });
  assert.strictEqual((await KDF.deriveInWorker({ Worker: FakeWorker, worker: ahead }, 'pw',
    good)).length, 32);
  const refused = KDF.spawn({ Worker: FakeWorker });
  assert.throws(() => KDF.deriveInWorker({ Worker: FakeWorker, worker: refused }, 'x'.repeat(1025),
    good), { message: 'invalid password' });
  assert.strictEqual(root.length, 32);
  await rejects(KDF.deriveInWorker({ Worker: FakeWorker }, 'boom', good), 'key derivation failed');
  assert.strictEqual(made.length, 4);
  for (const worker of made) {
    assert.deepStrictEqual([worker.url, worker.terminated], ['/js/workers/argon2-worker.js', true]);
  }
  assert.deepStrictEqual(made[0].message, { password: 'pw', kdf: good });
});

test('the worker: a warm-up pass says nothing; the derivation after it gives the root',
  async () => {
    await sodium.ready;
    const kdf = { algorithm: 'argon2id13', salt: Bytes.toBase64url(new Uint8Array(16).fill(5)),
      memoryKiB: 19456, iterations: 2 };
    const hashes = [];
    const counting = Object.assign(Object.create(sodium), {
      crypto_pwhash: (...args) => {
        hashes.push([args[3], args[4] / 1024]);
        return sodium.crypto_pwhash(...args);
      },
    });
    const posted = [];
    const scope = { sodium: counting, postMessage: (message) => posted.push(message) };
    KDF.serveWorker(scope);
    // Messages as the page sends them: a warm-up (bad ones change nothing), then the
    // derivation.
    for (const warm of [kdf, Object.assign({}, kdf, { memoryKiB: 1 << 30 }), 'junk']) {
      await scope.onmessage({ data: { warm } });
    }
    assert.deepStrictEqual(posted, []);
    assert.deepStrictEqual(hashes, [[1, 19456]]);
    await scope.onmessage({ data: { password: 'pw', kdf } });
    assert.deepStrictEqual(hashes, [[1, 19456], [2, 19456]]);
    assert.strictEqual(posted.length, 1);
    assert.deepStrictEqual(posted[0].root, KDF.deriveRoot(sodium, 'pw', kdf));
  });

test('secrets are wiped once imported; keys are not extractable', async () => {
  const secret = new Uint8Array(32).fill(5);
  const key = await keys.importSecret(secret);
  assert.ok(secret.every((b) => b === 0));
  assert.strictEqual(key.extractable, false);
  const root = new Uint8Array(32).fill(3);
  const credential = await keys.credential(root, VAULT.vaultID);
  assert.ok(root.every((b) => b === 0));
  assert.strictEqual(credential.wrapKey.extractable, false);
  assert.match(credential.proof, /^[A-Za-z0-9_-]{43}$/);
  await assert.rejects(keys.importSecret(new Uint8Array(31)));
});

test('an envelope opens only under its own note, field and epoch', async () => {
  const k = await unlockedKeys();
  const note = { id: 'n1', title: 'Title', tags: 'a,b', content: 'Body ✓' };
  const sealed = await envelopes.sealNote(k, VAULT, note);
  const stored = (over) => Object.assign({ id: 'n1', epoch: 1, summary: sealed.summary,
    body: sealed.body }, over);
  assert.deepStrictEqual(await envelopes.openNote(k, VAULT, stored()),
    { title: 'Title', tags: 'a,b', content: 'Body ✓' });
  assert.deepStrictEqual(await envelopes.openNote(k, VAULT, stored({ body: undefined })),
    { title: 'Title', tags: 'a,b' });

  const other = await envelopes.sealNote(k, VAULT, Object.assign({}, note, { id: 'n2' }));
  const epoch2 = { vaultID: VAULT.vaultID, epoch: 2 };
  const cases = [
    ['summary of another note', stored({ summary: other.summary })],
    ['body of another note', stored({ body: other.body })],
    ['body as summary', stored({ summary: sealed.body })],
    ['summary as body', stored({ body: sealed.summary })],
  ];
  for (const [name, note2] of cases) {
    await rejects(envelopes.openNote(k, VAULT, note2), 'encrypted data failed authentication', name);
  }
  // Epoch 1's envelope read as if it were epoch 2 (the note and the vault both say 2).
  await rejects(envelopes.openNote(k, epoch2, stored({ epoch: 2 })),
    'encrypted data failed authentication');
  // A note of another epoch than the vault's is refused before decrypting.
  await rejects(envelopes.openNote(k, VAULT, stored({ epoch: 2 })),
    'note uses an unavailable vault key epoch');
});

test('malformed envelopes: version, nonce and tag each give their own refusal', async () => {
  const k = await unlockedKeys();
  const good = await envelopes.seal(k.body, Bytes.utf8('text'), ['ctx']);
  const flipped = Bytes.fromBase64url(good.ciphertext);
  flipped[flipped.length - 1] ^= 1;
  const cases = [
    [{ v: 2 }, 'unsupported or corrupt encrypted note'],
    [{ v: '1' }, 'unsupported or corrupt encrypted note'],
    [{ nonce: Bytes.toBase64url(new Uint8Array(16)) }, 'unsupported or corrupt encrypted note'],
    [{ nonce: good.nonce + '=' }, 'unsupported or corrupt encrypted note'],
    [{ ciphertext: Bytes.toBase64url(new Uint8Array(15)) }, 'unsupported or corrupt encrypted note'],
    [{ ciphertext: Bytes.toBase64url(flipped) }, 'encrypted data failed authentication'],
  ];
  for (const [change, message] of cases) {
    await rejects(envelopes.open(k.body, Object.assign({}, good, change), ['ctx']), message);
  }
  await rejects(envelopes.open(k.body, null, ['ctx']), 'unsupported or corrupt encrypted note');
  // An extra member is ignored, as the server ignores it.
  assert.deepStrictEqual(await envelopes.open(k.body, Object.assign({ extra: true }, good), ['ctx']),
    Bytes.utf8('text'));
});

test('a summary must hold title and tags as strings; a body must be UTF-8', async () => {
  const k = await unlockedKeys();
  const summaryOf = (text) => envelopes.seal(k.summary, typeof text === 'string'
    ? Bytes.utf8(text) : text, TarnVaultEnvelope.summaryContext(VAULT.vaultID, 'n', 1));
  for (const text of ['{"title":1,"tags":""}', '{"title":"t"}', '[]', 'null', 'not json']) {
    await rejects(envelopes.openNote(k, VAULT, { id: 'n', epoch: 1,
      summary: await summaryOf(text) }), 'invalid encrypted note summary', text);
  }
  const badBody = await envelopes.seal(k.body, new Uint8Array([0xff, 0xfe]),
    TarnVaultEnvelope.bodyContext(VAULT.vaultID, 'n', 1));
  await rejects(envelopes.openNote(k, VAULT, { id: 'n', epoch: 1,
    summary: await summaryOf('{"title":"t","tags":""}'), body: badBody }),
  'invalid encrypted note body');
});

test('a wrapped key opens only for its vault and only as 32 bytes', async () => {
  const credential = await keys.credential(new Uint8Array(32).fill(1), VAULT.vaultID);
  const raw = new Uint8Array(32).fill(0x42);
  const wrapped = await envelopes.wrap(credential.wrapKey, VAULT.vaultID, raw);
  assert.deepStrictEqual(await envelopes.unwrap(credential.wrapKey, VAULT.vaultID, wrapped), raw);
  const otherVault = Bytes.toBase64url(new Uint8Array(16).fill(8));
  await rejects(envelopes.unwrap(credential.wrapKey, otherVault, wrapped),
    'encrypted data failed authentication');
  const short = await envelopes.wrap(credential.wrapKey, VAULT.vaultID, new Uint8Array(31));
  await rejects(envelopes.unwrap(credential.wrapKey, VAULT.vaultID, short),
    'invalid wrapped vault key');
});
