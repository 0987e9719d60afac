// node --test web/js: unlocking and changing credentials against a fake server that keeps
// a vault row as the real one does (proof hashes, wrapped keys, KDF parameters), seeded
// with the reference fixtures: unlock by password, by recovery key and offline, the
// remembered key, both credential changes, and a vault replaced by a reset made elsewhere
// while this device held unsynced notes.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { webcrypto, createHash } = require('node:crypto');
const sodium = require('libsodium-wrappers-sumo');

const { TarnVaultBytes: Bytes, TarnVaultKDF: KDF, TarnVaultSession, TarnVaultCredentials,
  TarnVaultLocalDB, TarnIndexedDB, TarnVaultSetup, TarnVaultRecovery,
  TarnOfflineStore } = require('../testing/load.js').load('core/idb.js', 'vault/local-db.js',
  'vault/session.js', 'vault/credentials.js', 'vault/setup.js');

const fixtures = require(path.join(__dirname, '..', '..', '..', 'tests', 'vault-ref', 'fixtures',
  'vault.json'));
const F = fixtures.vault;

const sha = (proof) => createHash('sha256').update(Bytes.fromBase64url(proof) || '').digest('hex');
function httpError(status, code, message = code) {
  return Object.assign(new Error(message), { status, code, kind: 'http' });
}
const networkError = () => Object.assign(new Error('network request failed'),
  { status: 0, kind: 'network' });

// The server's side of the vault routes, as far as a browser can see it.
function fakeServer() {
  const row = {
    mode: 'encrypted', vault_id: F.vault_id, epoch: 1, kdf: F.kdf,
    auth_hash: F.auth_hash_hex, recovery_hash: F.recovery_hash_hex,
    wrapped_key: F.wrapped_key, wrapped_recovery_key: F.wrapped_recovery_key,
  };
  const calls = [];
  const state = { down: false, signedIn: false, failNext: null };
  const reach = (name) => {
    calls.push(name);
    if (state.failNext && state.failNext.name === name) {
      const err = state.failNext.err;
      state.failNext = null;
      throw err;
    }
    if (state.down) throw networkError();
  };
  const api = {
    async bootstrap() {
      reach('bootstrap');
      return { mode: row.mode, vault_id: row.vault_id, epoch: row.epoch, instance_id: 'i1',
        kdf: Object.assign({}, row.kdf), require_strong_passwords: false };
    },
    async login(body) {
      reach('login');
      calls.push(['login', body]);
      const ok = body.recovery_proof ? sha(body.recovery_proof) === row.recovery_hash
        : !body.password && sha(body.proof) === row.auth_hash;
      if (!ok) throw httpError(401, 'invalid_credentials', 'wrong password');
      state.signedIn = true;
      return { ok: true, instance_id: 'i1' };
    },
    async vaultKeys() {
      reach('keys');
      if (!state.signedIn) throw httpError(401, 'authentication_required');
      return { vault_id: row.vault_id, epoch: row.epoch, wrapped_key: row.wrapped_key,
        wrapped_recovery_key: row.wrapped_recovery_key };
    },
    async changeVaultCredentials(body) {
      reach('credentials');
      calls.push(['credentials', body]);
      const hash = body.current_recovery ? row.recovery_hash : row.auth_hash;
      if (sha(body.current_proof) !== hash) throw httpError(401, 'invalid_credentials');
      if (body.kind === 'master') {
        Object.assign(row, { auth_hash: sha(body.new_proof), wrapped_key: body.wrapped_key,
          kdf: { algorithm: 'argon2id13', salt: body.kdf_salt, memoryKiB: body.kdf_memory_kib,
            iterations: body.kdf_iterations } });
      } else {
        Object.assign(row, { recovery_hash: sha(body.new_proof),
          wrapped_recovery_key: body.wrapped_key });
      }
      state.signedIn = false;
      return { ok: true };
    },
  };
  return { api, row, calls, state, logins: () => calls.filter((c) => c[0] === 'login') };
}

async function bip39() {
  const lib = await import('@scure/bip39');
  const { wordlist } = await import('@scure/bip39/wordlists/english.js');
  return Object.assign({ wordlist }, lib);
}

let derivations = 0;
function newSession(server, db = TarnVaultLocalDB.create({ db: TarnIndexedDB.openMemory(),
  active: () => null }), { onReplaced } = {}) {
  const session = TarnVaultSession.create({
    api: server.api, db, subtle: webcrypto.subtle, crypto: webcrypto, onReplaced,
    sodium: async () => {
      await sodium.ready;
      return sodium;
    },
    bip39,
    deriveRoot: async (password, kdf) => {
      derivations++;
      return KDF.deriveRoot(sodium, password, kdf);
    },
  });
  return { session, db };
}

async function decryptFixtureNote(session) {
  const { keys, vault } = session.noteKeys();
  return session.envelopes.openNote(keys, vault, fixtures.notes[0]);
}

test('password unlock: proof first, then the keys of the same vault; caches for offline use',
  async () => {
    await sodium.ready;
    const server = fakeServer();
    const { session, db } = newSession(server);
    const boot = await server.api.bootstrap();
    const { offline } = await session.unlockWithPassword(F.password, { boot });
    assert.strictEqual(offline, false);
    assert.deepStrictEqual(server.logins(), [['login', { proof: F.auth_proof }]]);
    assert.strictEqual((await decryptFixtureNote(session)).content, fixtures.notes[0].content);
    assert.deepStrictEqual(await db.marker(), { key: 'vault-local-format', value: 1,
      vaultID: F.vault_id, epoch: 1 });
    assert.deepStrictEqual(await session.cachedBootstrap(), boot);

    // The same device, the server unreachable: the cached bootstrap and wraps unlock it.
    const again = newSession(server, db).session;
    server.state.down = true;
    assert.strictEqual((await again.unlockWithPassword(F.password, { boot: null })).offline, true);
    assert.ok(again.isUnlocked());
    // Reachable at first, then the sign-in request gets no answer: offline as well.
    server.state.down = false;
    server.state.failNext = { name: 'login', err: networkError() };
    const third = newSession(server, db).session;
    assert.strictEqual((await third.unlockWithPassword(F.password, { boot })).offline, true);
    // Offline, a wrong password cannot open the cached wrap.
    server.state.down = true;
    await assert.rejects(newSession(server, db).session.unlockWithPassword('wrong', { boot: null }),
      { code: 'invalid_credentials' });
  });

test('a refusal is final: no offline unlock after a 401, a moved vault or a weak bootstrap',
  async () => {
    await sodium.ready;
    const server = fakeServer();
    const { session } = newSession(server);
    const boot = await server.api.bootstrap();
    await session.unlockWithPassword(F.password, { boot });
    await session.lock();

    await assert.rejects(session.unlockWithPassword('not the password', { boot }),
      { code: 'invalid_credentials', status: 401 });
    assert.strictEqual(session.isUnlocked(), false);
    assert.ok(!server.calls.slice(-1).includes('keys'));

    server.row.epoch = 2; // the keys reply names another epoch than the bootstrap read
    await assert.rejects(session.unlockWithPassword(F.password, { boot }),
      { message: 'vault keys changed during sign-in' });
    assert.strictEqual(session.isUnlocked(), false);
    server.row.epoch = 1;

    const before = derivations;
    const logins = server.logins().length;
    for (const kdf of [{ memoryKiB: 16384 }, { iterations: 11 }, { algorithm: 'argon2i13' }]) {
      const weak = Object.assign({}, boot, { kdf: Object.assign({}, boot.kdf, kdf) });
      await assert.rejects(session.unlockWithPassword(F.password, { boot: weak }),
        { message: 'unsupported or weak vault KDF parameters' });
    }
    await assert.rejects(session.unlockWithPassword('x'.repeat(1025), { boot }),
      { message: 'invalid password' });
    assert.strictEqual(server.logins().length, logins);
    assert.strictEqual(derivations, before);

    const fresh = newSession(server).session;
    server.state.down = true;
    await assert.rejects(fresh.unlockWithPassword(F.password, { boot: null }),
      { code: 'vault_no_offline_copy' });
  });

test('recovery unlock: the typed words or the compact form; a bad phrase never reaches the server',
  async () => {
    await sodium.ready;
    const server = fakeServer();
    const boot = await server.api.bootstrap();
    const inputs = [F.recovery_words.toUpperCase().replace(/ /g, '  '), F.recovery_compact];
    for (const input of inputs) {
      const { session } = newSession(server);
      await session.unlockWithRecovery(input, { boot });
      assert.ok(session.isUnlocked());
      assert.deepStrictEqual(server.logins().at(-1), ['login', { recovery_proof: F.recovery_proof }]);
    }
    const logins = server.logins().length;
    const { session } = newSession(server);
    for (const bad of [F.recovery_words.split(' ').slice(1).join(' '), 'hello world']) {
      await assert.rejects(session.unlockWithRecovery(bad, { boot }),
        { message: 'Enter the 24 words from your recovery key.' });
    }
    assert.strictEqual(server.logins().length, logins);
    // Right words of another key: the server refuses the proof.
    await assert.rejects(session.unlockWithRecovery(fixtures.changed.recovery_words, { boot }),
      { code: 'invalid_credentials' });
  });

test('a remembered key resumes only while bootstrap, marker and check agree', async () => {
  await sodium.ready;
  const server = fakeServer();
  const { session, db } = newSession(server);
  const boot = await server.api.bootstrap();
  await session.unlockWithPassword(F.password, { boot, remember: true });

  const next = newSession(server, db).session;
  const before = derivations;
  assert.strictEqual(await next.resume(boot), true);
  assert.strictEqual(derivations, before);
  assert.strictEqual((await decryptFixtureNote(next)).title, fixtures.notes[0].title);
  // Unreachable server: the cached bootstrap stands in.
  assert.strictEqual(await newSession(server, db).session.resume(null), true);
  // The check reports another epoch: lock, and the key is forgotten for good.
  assert.strictEqual(await next.confirm({ vault_mode: 'encrypted', vault_epoch: 1 }), true);
  assert.strictEqual(await next.confirm({ vault_mode: 'encrypted', vault_epoch: 2 }), false);
  assert.strictEqual(next.isUnlocked(), false);
  assert.strictEqual(await newSession(server, db).session.resume(boot), false);

  // A bootstrap that names another vault forgets the key as well.
  await session.remember(true);
  const moved = Object.assign({}, boot, { epoch: 2 });
  assert.strictEqual(await newSession(server, db).session.resume(moved), false);
  assert.strictEqual(await newSession(server, db).session.resume(boot), false);
});

function credentials(server, session) {
  return TarnVaultCredentials.create({ api: server.api, session, crypto: webcrypto, bip39 });
}

test('password change: same key proven, new wrap verified, then signed in with the new proof',
  async () => {
    await sodium.ready;
    const server = fakeServer();
    const { session } = newSession(server);
    await session.unlockWithPassword(F.password, { boot: await server.api.bootstrap() });
    const newPassword = 'a much better password, 2024!';
    await credentials(server, session).change({ kind: 'master',
      current: { type: 'password', secret: F.password }, newPassword, signOutOthers: false });
    const [, body] = server.calls.find((c) => c[0] === 'credentials');
    assert.deepStrictEqual(Object.keys(body).sort(), ['current_proof', 'current_recovery',
      'kdf_iterations', 'kdf_memory_kib', 'kdf_salt', 'kind', 'new_proof',
      'sign_out_other_devices', 'wrapped_key']);
    assert.strictEqual(body.current_proof, F.auth_proof);
    assert.strictEqual(body.current_recovery, false);
    assert.strictEqual(body.sign_out_other_devices, false);
    assert.strictEqual(body.kdf_memory_kib, 19456);
    assert.notStrictEqual(body.kdf_salt, F.kdf.salt);
    assert.deepStrictEqual(server.logins().at(-1), ['login', { proof: body.new_proof }]);

    // The reference opens the new wrap with the new password to the same vault key.
    const ref = await import(path.join(__dirname, '..', '..', '..', 'tests', 'vault-ref',
      'ref.mjs'));
    const cred = await ref.passwordCredential(newPassword, server.row.kdf, F.vault_id);
    assert.strictEqual(cred.proof, body.new_proof);
    assert.strictEqual(ref.hex(await ref.openEnvelope(cred.wrapKey, server.row.wrapped_key,
      ref.contexts.wrap(F.vault_id))), F.vault_key_hex);
  });

test('recovery change: confirmed words, others signed out, the right proof to sign in again',
  async () => {
    await sodium.ready;
    for (const current of [{ type: 'recovery', secret: F.recovery_words },
      { type: 'password', secret: F.password }]) {
      const server = fakeServer();
      const { session } = newSession(server);
      await session.unlockWithPassword(F.password, { boot: await server.api.bootstrap() });
      let shown = null;
      await credentials(server, session).change({ kind: 'recovery', current,
        confirmRecovery: async (words) => {
          shown = words;
          return true;
        } });
      const [, body] = server.calls.find((c) => c[0] === 'credentials');
      assert.strictEqual(shown.length, 24);
      assert.strictEqual(body.kind, 'recovery');
      assert.strictEqual(body.current_recovery, current.type === 'recovery');
      assert.strictEqual(body.sign_out_other_devices, true);
      assert.ok(!('kdf_salt' in body));
      const expected = current.type === 'recovery' ? { recovery_proof: body.new_proof }
        : { proof: F.auth_proof };
      assert.deepStrictEqual(server.logins().at(-1), ['login', expected]);
      // The new words unlock a fresh device.
      const other = newSession(server).session;
      await other.unlockWithRecovery(shown.join(' '), { boot: await server.api.bootstrap() });
      assert.ok(other.isUnlocked());
    }
  });

test('credential changes stop before posting when anything is off', async () => {
  await sodium.ready;
  const server = fakeServer();
  const { session } = newSession(server);
  const change = (over) => credentials(server, session).change(Object.assign({ kind: 'master',
    current: { type: 'password', secret: F.password }, newPassword: 'new one' }, over));
  await assert.rejects(change(), { message: 'unlock the encrypted vault before changing credentials' });
  await session.unlockWithPassword(F.password, { boot: await server.api.bootstrap() });

  await assert.rejects(change({ current: { type: 'password', secret: 'wrong' } }),
    { message: 'That password or recovery key is incorrect.' });
  // The server's wrap holds another vault key, under the current password all the same.
  const saved = server.row.wrapped_key;
  const current = await session.keys.credential(KDF.deriveRoot(sodium, F.password, F.kdf),
    F.vault_id);
  server.row.wrapped_key = await session.envelopes.wrap(current.wrapKey, F.vault_id,
    new Uint8Array(32).fill(0x77));
  await assert.rejects(change(), { message: 'vault key changed while updating credentials' });
  server.row.wrapped_key = saved;
  await assert.rejects(change({ kind: 'recovery', confirmRecovery: async () => false }),
    { message: 'The new recovery key was not confirmed. Nothing was changed.' });
  server.row.epoch = 2;
  await assert.rejects(change(), { message: 'vault keys changed while updating credentials' });
  server.row.epoch = 1;
  assert.ok(!server.calls.some((c) => c[0] === 'credentials'));

  server.state.failNext = { name: 'credentials', err: networkError() };
  await assert.rejects(change(), { message: /^The server may have saved the new credential/ });
  server.state.failNext = { name: 'bootstrap', err: networkError() };
  await assert.rejects(change({ current: { type: 'recovery', secret: F.recovery_words } }),
    { message: 'Credential saved, but sign-in did not finish. Reload and use the new credential.' });
});

test('a new vault: both wraps open, to one key, under credentials derived on their own',
  async () => {
    await sodium.ready;
    const { session } = newSession(fakeServer());
    const setup = TarnVaultSetup.create({ session, crypto: webcrypto, bip39 });
    const recoveryBytes = TarnVaultRecovery.generate(webcrypto);
    const recoveryCopy = recoveryBytes.slice();
    const { request, material } = await setup.fresh('a new encryption password', recoveryBytes);
    assert.ok(recoveryBytes.every((b) => b === 0), 'the recovery key bytes are wiped');
    assert.strictEqual(Bytes.decodeExact(request.vault_id, 16).length, 16);
    assert.deepStrictEqual([request.kdf_memory_kib, request.kdf_iterations], [19456, 2]);
    assert.strictEqual(material.vaultID, request.vault_id);
    assert.strictEqual(material.proof, request.auth_proof);

    const kdf = { algorithm: 'argon2id13', salt: request.kdf_salt,
      memoryKiB: request.kdf_memory_kib, iterations: request.kdf_iterations };
    const keys = session.keys;
    const byPassword = await keys.credential(KDF.deriveRoot(sodium, 'a new encryption password',
      kdf), request.vault_id);
    const byRecovery = await keys.credential(recoveryCopy, request.vault_id, { recovery: true });
    assert.strictEqual(byPassword.proof, request.auth_proof);
    assert.strictEqual(byRecovery.proof, request.recovery_proof);
    const one = await session.envelopes.unwrap(byPassword.wrapKey, request.vault_id,
      request.wrapped_key);
    const two = await session.envelopes.unwrap(byRecovery.wrapKey, request.vault_id,
      request.wrapped_recovery_key);
    assert.deepStrictEqual(one, two);
    const held = await keys.checkValue(material.vaultKey, request.vault_id);
    const opened = await keys.checkValue(await keys.importSecret(one), request.vault_id);
    assert.deepStrictEqual(held, opened);
  });

test('a setup taken up again needs the password and the recovery key of that vault',
  async () => {
    await sodium.ready;
    const server = fakeServer();
    const { session } = newSession(server);
    const setup = TarnVaultSetup.create({ session, crypto: webcrypto, bip39 });
    const boot = Object.assign(await server.api.bootstrap(), { mode: 'preparing' });
    const reply = { vault_id: F.vault_id, epoch: 1, wrapped_key: F.wrapped_key,
      wrapped_recovery_key: F.wrapped_recovery_key };
    const { request, material } = await setup.resumed(F.password, F.recovery_words, boot, reply);
    assert.deepStrictEqual(request, {
      vault_id: F.vault_id, kdf_salt: F.kdf.salt, kdf_memory_kib: F.kdf.memoryKiB,
      kdf_iterations: F.kdf.iterations, auth_proof: F.auth_proof,
      recovery_proof: F.recovery_proof, wrapped_key: F.wrapped_key,
      wrapped_recovery_key: F.wrapped_recovery_key,
    });
    const check = await session.keys.checkValue(material.vaultKey, F.vault_id);
    assert.strictEqual(Buffer.from(check).toString('hex'), F.credential_check_hex);

    const otherWords = TarnVaultRecovery.words(await bip39(), TarnVaultRecovery.generate(webcrypto))
      .join(' ');
    // Each opens, but to another key than the password's: a setup cannot go on with both.
    const recoveryCredential = await session.keys.credential(
      new Uint8Array(Buffer.from(F.recovery_entropy_hex, 'hex')), F.vault_id, { recovery: true });
    const otherKey = await session.envelopes.wrap(recoveryCredential.wrapKey, F.vault_id,
      Bytes.random(webcrypto, 32));
    const refusals = [
      ['wraps of two keys', F.password, F.recovery_words,
        Object.assign({}, reply, { wrapped_recovery_key: otherKey }),
        'That password or recovery key is incorrect.'],
      ['wrong password', 'not the password', F.recovery_words, reply,
        'That password or recovery key is incorrect.'],
      ['wrong recovery key', F.password, otherWords, reply,
        'That password or recovery key is incorrect.'],
      ['not words at all', F.password, 'twelve words', reply,
        'Enter the 24 words from your recovery key.'],
      ['keys of another vault', F.password, F.recovery_words,
        Object.assign({}, reply, { vault_id: 'AAAAAAAAAAAAAAAAAAAAAA' }),
        'The vault being set up changed. Reload and try again.'],
    ];
    for (const [name, password, words, keysReply, message] of refusals) {
      await assert.rejects(setup.resumed(password, words, boot, keysReply), { message }, name);
    }
  });

// ---- a vault replaced by a reset made on another device --------------------------------

const R = fixtures.reset;

// The reset as the server makes it: a new vault ID, keys and credentials, the next epoch,
// every session ended.
function resetServer(server) {
  Object.assign(server.row, { vault_id: R.vault_id, epoch: server.row.epoch + 1, kdf: R.kdf,
    auth_hash: R.auth_hash_hex, recovery_hash: R.recovery_hash_hex,
    wrapped_key: R.wrapped_key, wrapped_recovery_key: R.wrapped_recovery_key });
  server.state.signedIn = false;
}

// One device: its raw database, the guarded one, the offline store over it, and a tab
// (a session) that may be started afresh, as a reload does.
function device(server) {
  const raw = TarnIndexedDB.openMemory();
  const tab = { session: null };
  const db = TarnVaultLocalDB.create({ db: raw, active: () => (tab.session ?
    tab.session.active() : null) });
  let n = 0;
  const store = TarnOfflineStore.create({ db, randomHex: (len) => (++n).toString(16)
    .padStart(len, '0') });
  return {
    raw, db, store,
    tab(onReplaced) {
      tab.session = newSession(server, db, { onReplaced }).session;
      return tab.session;
    },
    // Edits that never reached the server, and one note that did.
    async edit(titles) {
      await store.transaction((t) => t.putNote({ id: 'synced', title: 'Synced', tags: '',
        content: 'on the server', revision: 2, pending: false }));
      for (const [i, title] of titles.entries()) {
        await store.saveLocalNoteAndQueue(store.localRecord(null, { id: 'n' + i, title,
          tags: '', content: 'written offline: ' + title }));
      }
    },
    stores: () => raw.run(['notes', 'queue', 'state'], 'readonly', async (s) =>
      ({ notes: await s.notes.getAll(), queue: await s.queue.getAll(),
        state: await s.state.getAll() })),
    keyRecords: () => raw.run(['keys'], 'readonly', async (s) => Object.fromEntries(
      (await s.keys.getAll()).map((r) => [r.id, r.id === 'bootstrap' ? r.value.vault_id
        : r.vault_id])))
  };
}

// What a dialog of onReplaced saw, with the answer it gives.
function settling(answer, seen = []) {
  return async (copy) => {
    seen.push({ open: copy.isOpen(), count: copy.count(), titles: copy.titles(),
      contents: copy.notes().map((n) => n.content), canUnlock: copy.canUnlock() });
    return typeof answer === 'function' ? answer(copy) : answer;
  };
}

test('a remembered key that meets a reset keeps the copy of unsynced notes until settled',
  async () => {
    await sodium.ready;
    const server = fakeServer();
    const phone = device(server);
    const oldBoot = await server.api.bootstrap();
    await phone.tab().unlockWithPassword(F.password, { boot: oldBoot, remember: true });
    await phone.edit(['Shopping', 'Draft']);
    resetServer(server);
    const boot = await server.api.bootstrap();

    // Started afresh against the new vault: the remembered key no longer resumes, but is
    // kept aside with the wraps of its vault.
    assert.strictEqual(await phone.tab().resume(boot), false);
    assert.deepStrictEqual(await phone.keyRecords(), { replaced: F.vault_id,
      bootstrap: F.vault_id, wrappers: F.vault_id });
    const before = await phone.stores();

    // Signing in to the new vault shows the notes; left as they are, nothing changes.
    const seen = [];
    const kept = phone.tab(settling(false, seen));
    await assert.rejects(kept.unlockWithPassword(R.password, { boot, remember: true }),
      { code: 'vault_replaced_kept', message: TarnVaultSession.MESSAGES.replacedKept });
    assert.deepStrictEqual(seen, [{ open: true, count: 2, titles: ['Draft', 'Shopping'],
      contents: ['written offline: Draft', 'written offline: Shopping'], canUnlock: false }]);
    assert.strictEqual(kept.isUnlocked(), false);
    assert.deepStrictEqual(await phone.stores(), before);
    assert.deepStrictEqual((await phone.keyRecords()).replaced, F.vault_id);

    // Settled (exported, or discarded): the old copy and its keys go, the new vault opens.
    const settled = phone.tab(settling(true));
    await settled.unlockWithPassword(R.password, { boot, remember: true });
    assert.ok(settled.isUnlocked());
    assert.deepStrictEqual(await phone.db.marker(), { key: 'vault-local-format', value: 1,
      vaultID: R.vault_id, epoch: 2 });
    assert.deepStrictEqual(await phone.store.listNotes(), []);
    assert.deepStrictEqual(await phone.keyRecords(), { root: R.vault_id,
      bootstrap: R.vault_id, wrappers: R.vault_id });
  });

test('an unlocked tab that meets a reset keeps its key only for unsynced notes', async () => {
  await sodium.ready;
  const cases = [
    // [name, what the tab meets, edits, key kept]
    ['the session check', (s) => s.confirm({ vault_mode: 'encrypted', vault_epoch: 2 }),
      ['Offline idea'], true],
    ['a 401 and the bootstrap', (s, boot) => s.lock({ forget: true, current: boot }),
      ['Offline idea'], true],
    ['a reset with nothing unsynced', (s, boot) => s.lock({ forget: true, current: boot }),
      [], false],
    // The stream said the session ended, and the bootstrap could not be read.
    ['an end nobody could explain', (s) => s.lock({ forget: true, current: null }),
      ['Offline idea'], true],
    ['a sign-out of the same vault', (s, boot, oldBoot) => s.lock({ forget: true,
      current: oldBoot }), ['Offline idea'], false],
    ['a sign-out made offline', (s) => s.lock({ forget: true, current: null,
      signedOut: true }), ['Offline idea'], false],
  ];
  for (const [name, meet, titles, keeps] of cases) {
    const server = fakeServer();
    const laptop = device(server);
    const oldBoot = await server.api.bootstrap();
    const tab = laptop.tab();
    await tab.unlockWithPassword(F.password, { boot: oldBoot });
    await laptop.edit(titles);
    resetServer(server);
    const boot = await server.api.bootstrap();
    await meet(tab, boot, oldBoot);
    assert.strictEqual(tab.isUnlocked(), false, name);
    assert.strictEqual((await laptop.keyRecords()).replaced, keeps ? F.vault_id : undefined,
      name);
    assert.strictEqual((await laptop.keyRecords()).root, undefined, name);
    if (!keeps) continue;
    const seen = [];
    await laptop.tab(settling(true, seen)).unlockWithPassword(R.password, { boot });
    assert.deepStrictEqual(seen.map((c) => [c.open, c.titles]), [[true, ['Offline idea']]],
      name);
  }
});

test('a key kept aside for a vault that was not replaced goes once that vault opens',
  async () => {
    await sodium.ready;
    const server = fakeServer();
    const laptop = device(server);
    const boot = await server.api.bootstrap();
    const tab = laptop.tab();
    await tab.unlockWithPassword(F.password, { boot });
    await laptop.edit(['Still mine']);
    await tab.lock({ forget: true, current: null });
    assert.strictEqual((await laptop.keyRecords()).replaced, F.vault_id);
    await laptop.tab(settling(false)).unlockWithPassword(F.password, { boot });
    assert.strictEqual((await laptop.keyRecords()).replaced, undefined);
    assert.deepStrictEqual((await laptop.store.listNotes()).map((n) => n.title).sort(),
      ['Still mine', 'Synced']);
  });

test('a replaced copy without a key: counted from the clear fields, opened by its password',
  async () => {
    await sodium.ready;
    const server = fakeServer();
    const tablet = device(server);
    const oldBoot = await server.api.bootstrap();
    await tablet.tab().unlockWithPassword(F.password, { boot: oldBoot });
    await tablet.edit(['Kept', 'Dropped']);
    await tablet.store.removeLocalNoteAndQueue('n1'); // made and deleted offline: a no-op
    const signedOut = tablet.tab();
    await signedOut.lock({ forget: true });
    resetServer(server);
    const boot = await server.api.bootstrap();

    const attempts = [];
    const kept = { code: 'vault_replaced_kept' };
    await assert.rejects(tablet.tab(settling(async (copy) => {
      // A no-op cannot be told apart in the clear: both notes count until the copy opens.
      assert.deepStrictEqual([copy.isOpen(), copy.count(), copy.titles()], [false, 2, null]);
      for (const secret of ['not the password', F.password]) {
        attempts.push(await copy.unlockWithPassword(secret).then(() => 'opened',
          (err) => err.code));
      }
      return false;
    })).unlockWithPassword(R.password, { boot }), kept);
    assert.deepStrictEqual(attempts, ['invalid_credentials', 'opened']);

    const seen = [];
    await tablet.tab(settling(async (copy) => {
      await copy.unlockWithRecovery(F.recovery_words);
      return true;
    }, seen)).unlockWithPassword(R.password, { boot });
    assert.deepStrictEqual(seen.map((c) => [c.open, c.count, c.canUnlock]), [[false, 2, true]]);
    assert.deepStrictEqual(await tablet.store.listNotes(), []);

    // Without the wraps of the replaced vault only the count is left, and the discard.
    const again = fakeServer();
    const other = device(again);
    await other.tab().unlockWithPassword(F.password, { boot: await again.api.bootstrap() });
    await other.edit(['Lonely']);
    await other.raw.run(['keys'], 'readwrite', (k) => k.keys.delete('wrappers'));
    resetServer(again);
    const bare = [];
    await assert.rejects(other.tab(settling(async (copy) => {
      bare.push(copy.canUnlock(), copy.count(),
        await copy.unlockWithPassword(F.password).catch((err) => err.code));
      return false;
    })).unlockWithPassword(R.password, { boot: await again.api.bootstrap() }), kept);
    assert.deepStrictEqual(bare, [false, 1, 'vault_no_offline_copy']);
  });

test('with its key at hand, a replaced copy holding only no-ops goes without asking',
  async () => {
    await sodium.ready;
    const server = fakeServer();
    const phone = device(server);
    await phone.tab().unlockWithPassword(F.password, { boot: await server.api.bootstrap(),
      remember: true });
    await phone.edit(['Gone again']);
    await phone.store.removeLocalNoteAndQueue('n0');
    resetServer(server);
    const boot = await server.api.bootstrap();
    assert.strictEqual(await phone.tab().resume(boot), false);
    const asked = [];
    await phone.tab(settling(false, asked)).unlockWithPassword(R.password, { boot });
    assert.deepStrictEqual(asked, []);
    assert.deepStrictEqual(await phone.db.marker(), { key: 'vault-local-format', value: 1,
      vaultID: R.vault_id, epoch: 2 });
  });
