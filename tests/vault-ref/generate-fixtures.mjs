// Fixture generator: from fixed inputs (passwords, salts, vault IDs, recovery entropy,
// vault keys, nonces and a few notes) the reference implementation computes everything a
// vault stores or sends: proofs and their SHA-256 hashes, both wrapped vault keys, note
// envelopes, the same-key check value and sealed offline records.
//
//   node tests/vault-ref/generate-fixtures.mjs           rewrite fixtures/vault.json
//   node tests/vault-ref/generate-fixtures.mjs --check   fail if the file is not current
//
// The output is checked in: the server's tests use it as real key material, the browser
// tests seed a server with it, and the application's tests open it. Nonces are derived
// from their purpose so the file is the same on every run; nothing here is a secret.
import { readFileSync, writeFileSync } from 'node:fs';
import * as ref from './ref.mjs';

const OUTPUT = new URL('fixtures/vault.json', import.meta.url);

const counting = (from, length) => Uint8Array.from({ length }, (_, i) => (from + i) & 255);

// A nonce that depends only on what it is for.
async function nonce(purpose, length) {
  return (await ref.sha256(ref.text('fixture nonce: ' + purpose))).slice(0, length);
}

const KDF_DEFAULTS = { algorithm: 'argon2id13', memoryKiB: 19456, iterations: 2 };

const NOTES = [
  { id: 'note-plain', title: 'Groceries', tags: 'home,errands', content: '# Groceries\n\n- milk\n- bread\n' },
  { id: 'note_unicode', title: 'Ünïcödé — 日本語 🌲', tags: 'voyage,été',
    content: 'Line one\nאבג עברית\n\u{1F332} tarn ✓\n' },
  { id: 'empty', title: '', tags: '', content: '' },
  { id: 'a', title: 'Quotes "and" \\ slashes', tags: 'x', content: '<script>alert(1)</script>\r\n' },
];

async function credentials(label, { password, salt, vaultID, recovery, vaultKey }) {
  const kdf = Object.assign({}, KDF_DEFAULTS, { salt: ref.b64url(salt) });
  const pw = await ref.passwordCredential(password, kdf, vaultID);
  const rc = await ref.recoveryCredential(recovery, vaultID);
  const wrapContext = ref.contexts.wrap(vaultID);
  return {
    password,
    kdf,
    master_root_hex: ref.hex(pw.root),
    auth_proof: pw.proof,
    auth_hash_hex: ref.hex(pw.proofHash),
    recovery_entropy_hex: ref.hex(recovery),
    recovery_words: await ref.mnemonic(recovery),
    recovery_compact: ref.b64url(recovery),
    recovery_proof: rc.proof,
    recovery_hash_hex: ref.hex(rc.proofHash),
    wrapped_key: await ref.sealEnvelope(pw.wrapKey, await nonce(label + ' wrap', 12),
      wrapContext, vaultKey),
    wrapped_recovery_key: await ref.sealEnvelope(rc.wrapKey,
      await nonce(label + ' recovery wrap', 12), wrapContext, vaultKey),
  };
}

async function notes(vaultID, epoch, vaultKey) {
  const keys = await ref.vaultSubkeys(vaultKey, vaultID);
  const out = [];
  for (const note of NOTES) {
    out.push(Object.assign({}, note, {
      epoch,
      summary: await ref.sealEnvelope(keys.summary, await nonce(vaultID + note.id + ' summary', 12),
        ref.contexts.summary(vaultID, note.id, epoch), ref.summaryPlaintext(note.title, note.tags)),
      body: await ref.sealEnvelope(keys.body, await nonce(vaultID + note.id + ' body', 12),
        ref.contexts.body(vaultID, note.id, epoch), ref.text(note.content)),
    }));
  }
  return out;
}

async function localRecords(vaultID, vaultKey) {
  const { local } = await ref.vaultSubkeys(vaultKey, vaultID);
  const records = [
    ['notes', Object.assign({}, NOTES[1], { revision: 3, pinned: false, pin_order: 0,
      pending: false, base_revision: null })],
    ['queue', { id: 7, client_sequence: 12, op_id: 'f'.repeat(32), type: 'note.save',
      note_id: 'note-plain', base_revision: 2, note: NOTES[0], attempted_at: null }],
    ['state', { key: 'syncSequence', value: 41 }],
  ];
  const out = [];
  for (const [store, record] of records) {
    out.push({ store, record, stored: await ref.sealLocal(local,
      await nonce(vaultID + store + ' local', 24), vaultID, store, record) });
  }
  return out;
}

export async function build() {
  const vaultID = ref.b64url(counting(0xa0, 16));
  const vaultKey = counting(0x40, 32);
  const current = await credentials('current', { password: 'Tarn fixture password 1',
    salt: counting(0x01, 16), vaultID, recovery: counting(0x20, 32), vaultKey });
  // A credential change: the same vault key under a new password and a new recovery key.
  const changed = await credentials('changed', { password: 'Tarn fixture password 2 ✓',
    salt: counting(0x11, 16), vaultID, recovery: counting(0x80, 32), vaultKey });
  // A reset: another vault, one epoch later.
  const resetID = ref.b64url(counting(0xc0, 16));
  const resetKey = counting(0x60, 32);
  const reset = await credentials('reset', { password: 'Tarn fixture password 3',
    salt: counting(0x31, 16), vaultID: resetID, recovery: counting(0xe0, 32),
    vaultKey: resetKey });
  const subkeys = await ref.vaultSubkeys(vaultKey, vaultID);
  return {
    about: 'Vault material computed by tests/vault-ref/ref.mjs from fixed inputs; regenerate ' +
      'with node tests/vault-ref/generate-fixtures.mjs. Hashes and raw keys are hex; proofs, ' +
      'salts and IDs are unpadded base64url; envelopes are the stored JSON objects.',
    vault: Object.assign({ vault_id: vaultID, epoch: 1, vault_key_hex: ref.hex(vaultKey),
      credential_check_hex: ref.hex(subkeys.check), local_key_hex: ref.hex(subkeys.local) },
    current),
    changed,
    notes: await notes(vaultID, 1, vaultKey),
    local: await localRecords(vaultID, vaultKey),
    reset: Object.assign({ vault_id: resetID, epoch: 2, vault_key_hex: ref.hex(resetKey) },
      reset, { notes: (await notes(resetID, 2, resetKey)).slice(0, 1) }),
  };
}

export const render = (fixtures) => JSON.stringify(fixtures, null, 2) + '\n';

if (import.meta.url === `file://${process.argv[1]}`) {
  const wanted = render(await build());
  if (process.argv.includes('--check')) {
    if (readFileSync(OUTPUT, 'utf8') !== wanted) {
      console.error('fixtures/vault.json is not current: run generate-fixtures.mjs');
      process.exit(1);
    }
  } else {
    writeFileSync(OUTPUT, wanted);
  }
}
