// node --test web/js: the app's vault cryptography against the independent reference in
// tests/vault-ref, both ways: the app opens what the reference wrote (the checked-in
// fixtures), and the reference opens what the app writes.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { webcrypto } = require('node:crypto');
const sodium = require('libsodium-wrappers-sumo');

const { TarnVaultBytes: Bytes, TarnVaultKDF: KDF, TarnVaultKeys, TarnVaultEnvelope,
  TarnVaultRecovery: Recovery, TarnVaultLocal } = require('../testing/load.js').load('vault/kdf.js',
  'vault/keys.js', 'vault/envelope.js', 'vault/recovery.js', 'vault/local.js');

const refDir = path.join(__dirname, '..', '..', '..', 'tests', 'vault-ref');
const fixtures = require(path.join(refDir, 'fixtures', 'vault.json'));
const reference = () => import(path.join(refDir, 'ref.mjs'));
const hex = (bytes) => Buffer.from(bytes).toString('hex');
const unhex = (text) => new Uint8Array(Buffer.from(text, 'hex'));

const keys = TarnVaultKeys.create(webcrypto.subtle);
const envelopes = TarnVaultEnvelope.create({ subtle: webcrypto.subtle, crypto: webcrypto });

async function bip39() {
  const lib = await import('@scure/bip39');
  const { wordlist } = await import('@scure/bip39/wordlists/english.js');
  return Object.assign({ wordlist }, lib);
}

// The vault key the app recovers from one credential set of the fixtures.
async function appUnlocks(set, vaultID) {
  const root = KDF.deriveRoot(sodium, set.password, set.kdf);
  assert.strictEqual(hex(root), set.master_root_hex);
  const password = await keys.credential(root, vaultID);
  assert.strictEqual(password.proof, set.auth_proof);
  const recoveryBytes = Recovery.parse(await bip39(), set.recovery_words);
  const recovery = await keys.credential(recoveryBytes, vaultID, { recovery: true });
  assert.strictEqual(recovery.proof, set.recovery_proof);
  const byPassword = await envelopes.unwrap(password.wrapKey, vaultID, set.wrapped_key);
  const byRecovery = await envelopes.unwrap(recovery.wrapKey, vaultID, set.wrapped_recovery_key);
  assert.strictEqual(hex(byPassword), hex(byRecovery));
  return byPassword;
}

test('the app opens what the reference wrote', async () => {
  await sodium.ready;
  const { vault } = fixtures;
  for (const set of [vault, fixtures.changed]) {
    assert.strictEqual(hex(await appUnlocks(set, vault.vault_id)), vault.vault_key_hex);
  }
  const vaultKey = await keys.importSecret(unhex(vault.vault_key_hex));
  const unlocked = await keys.vaultKeys(vaultKey, vault.vault_id);
  assert.strictEqual(hex(unlocked.local), vault.local_key_hex);
  assert.strictEqual(hex(await keys.checkValue(vaultKey, vault.vault_id)),
    vault.credential_check_hex);
  const where = { vaultID: vault.vault_id, epoch: vault.epoch };
  for (const note of fixtures.notes) {
    assert.deepStrictEqual(await envelopes.openNote(unlocked, where, note),
      { title: note.title, tags: note.tags, content: note.content }, note.id);
  }
  const sealer = TarnVaultLocal.create({ sodium, key: unlocked.local, vaultID: vault.vault_id });
  for (const { store, record, stored } of fixtures.local) {
    assert.deepStrictEqual(sealer.open(store, stored), record, store);
  }

  const { reset } = fixtures;
  assert.strictEqual(hex(await appUnlocks(reset, reset.vault_id)), reset.vault_key_hex);
  const resetKeys = await keys.vaultKeys(await keys.importSecret(unhex(reset.vault_key_hex)),
    reset.vault_id);
  const [note] = reset.notes;
  assert.strictEqual((await envelopes.openNote(resetKeys,
    { vaultID: reset.vault_id, epoch: 2 }, note)).content, note.content);
});

test('the reference opens what the app wrote', async () => {
  await sodium.ready;
  const ref = await reference();
  const vaultID = Bytes.toBase64url(Bytes.random(webcrypto, 16));
  const kdf = KDF.newParams(webcrypto);
  const password = 'app-made password ✓ ' + hex(Bytes.random(webcrypto, 4));
  const appPassword = await keys.credential(KDF.deriveRoot(sodium, password, kdf), vaultID);
  const recoveryBytes = Recovery.generate(webcrypto);
  const words = Recovery.words(await bip39(), recoveryBytes);
  const appRecovery = await keys.credential(recoveryBytes.slice(), vaultID, { recovery: true });
  const vaultKeyBytes = Bytes.random(webcrypto, 32);
  const wrapped = await envelopes.wrap(appPassword.wrapKey, vaultID, vaultKeyBytes);
  const wrappedRecovery = await envelopes.wrap(appRecovery.wrapKey, vaultID, vaultKeyBytes);

  const refPassword = await ref.passwordCredential(password, kdf, vaultID);
  assert.strictEqual(refPassword.proof, appPassword.proof);
  assert.strictEqual(hex(await ref.openEnvelope(refPassword.wrapKey, wrapped,
    ref.contexts.wrap(vaultID))), hex(vaultKeyBytes));
  const refEntropy = await ref.entropyOf(words.join(' '));
  assert.strictEqual(hex(refEntropy), hex(recoveryBytes));
  const refRecovery = await ref.recoveryCredential(refEntropy, vaultID);
  assert.strictEqual(refRecovery.proof, appRecovery.proof);
  assert.strictEqual(hex(await ref.openEnvelope(refRecovery.wrapKey, wrappedRecovery,
    ref.contexts.wrap(vaultID))), hex(vaultKeyBytes));

  const refKeys = await ref.vaultSubkeys(vaultKeyBytes, vaultID);
  const unlocked = await keys.vaultKeys(await keys.importSecret(vaultKeyBytes.slice()), vaultID);
  const epoch = 3;
  for (const note of fixtures.notes) {
    const sealed = await envelopes.sealNote(unlocked, { vaultID, epoch }, note);
    const summary = await ref.openEnvelope(refKeys.summary, sealed.summary,
      ref.contexts.summary(vaultID, note.id, epoch));
    // The summary is exactly {"title":…,"tags":…}, in that order, compact.
    assert.strictEqual(Buffer.from(summary).toString('utf8'),
      JSON.stringify({ title: note.title, tags: note.tags }));
    const body = await ref.openEnvelope(refKeys.body, sealed.body,
      ref.contexts.body(vaultID, note.id, epoch));
    assert.strictEqual(Buffer.from(body).toString('utf8'), note.content);
  }
  const sealer = TarnVaultLocal.create({ sodium, key: unlocked.local, vaultID });
  for (const { store, record } of fixtures.local) {
    assert.deepStrictEqual(await ref.openLocal(refKeys.local, vaultID, store,
      sealer.seal(store, record)), record, store);
  }
});
