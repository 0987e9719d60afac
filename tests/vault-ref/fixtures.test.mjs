// node --test tests/vault-ref: the checked-in fixtures are what the generator makes today,
// and everything in them opens with the reference under the keys the file names.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import * as ref from './ref.mjs';
import { build, render } from './generate-fixtures.mjs';

const checkedIn = readFileSync(new URL('fixtures/vault.json', import.meta.url), 'utf8');
const fixtures = JSON.parse(checkedIn);

test('the checked-in fixtures are current', async () => {
  assert.equal(render(await build()), checkedIn);
});

test('both wrapped keys open to the vault key; the words and compact text are the entropy',
  async () => {
    for (const set of [fixtures.vault, fixtures.changed]) {
      const vaultID = fixtures.vault.vault_id;
      const pw = await ref.passwordCredential(set.password, set.kdf, vaultID);
      assert.equal(pw.proof, set.auth_proof);
      assert.equal(ref.hex(await ref.sha256(ref.unb64url(set.auth_proof))), set.auth_hash_hex);
      const recovery = await ref.entropyOf(set.recovery_words);
      assert.equal(ref.hex(recovery), set.recovery_entropy_hex);
      assert.equal(ref.hex(ref.unb64url(set.recovery_compact)), set.recovery_entropy_hex);
      const rc = await ref.recoveryCredential(recovery, vaultID);
      const wrap = ref.contexts.wrap(vaultID);
      for (const [key, envelope] of [[pw.wrapKey, set.wrapped_key],
        [rc.wrapKey, set.wrapped_recovery_key]]) {
        assert.equal(ref.hex(await ref.openEnvelope(key, envelope, wrap)),
          fixtures.vault.vault_key_hex);
      }
    }
  });

test('note envelopes open only in their own context', async () => {
  const { vault_id: vaultID } = fixtures.vault;
  const keys = await ref.vaultSubkeys(ref.unhex(fixtures.vault.vault_key_hex), vaultID);
  for (const note of fixtures.notes) {
    const summary = await ref.openEnvelope(keys.summary, note.summary,
      ref.contexts.summary(vaultID, note.id, note.epoch));
    assert.deepEqual(JSON.parse(Buffer.from(summary).toString('utf8')),
      { title: note.title, tags: note.tags });
    const body = await ref.openEnvelope(keys.body, note.body,
      ref.contexts.body(vaultID, note.id, note.epoch));
    assert.equal(Buffer.from(body).toString('utf8'), note.content);
    assert.equal(await ref.openEnvelope(keys.summary, note.summary,
      ref.contexts.summary(vaultID, note.id, note.epoch + 1)), null);
  }
});

test('sealed offline records open to their records', async () => {
  const local = ref.unhex(fixtures.vault.local_key_hex);
  for (const { store, record, stored } of fixtures.local) {
    assert.deepEqual(await ref.openLocal(local, fixtures.vault.vault_id, store, stored), record);
  }
});
