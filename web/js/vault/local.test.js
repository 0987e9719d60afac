// node --test web/js: the encrypted offline copy: what the database really holds, what the
// format marker allows, damaged records, the conversion of a plaintext copy, broken off
// half-way and resumed, and a copy sealed for a vault that a reset replaced.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const { webcrypto } = require('node:crypto');
const sodium = require('libsodium-wrappers-sumo');

const { TarnVaultBytes: Bytes, TarnVaultLocal: Local, TarnVaultLocalDB: LocalDB,
  TarnIndexedDB, TarnOfflineStore } = require('../testing/load.js').load('core/idb.js',
  'vault/local-db.js');

const VAULT_ID = Bytes.toBase64url(new Uint8Array(16).fill(1));

function vault(vaultID = VAULT_ID, epoch = 1, key = new Uint8Array(32).fill(2)) {
  return { vaultID, epoch, sealer: Local.create({ sodium, key, vaultID }) };
}

// A raw in-memory database, the guarded one over it, and an offline store on top.
function setup() {
  const raw = TarnIndexedDB.openMemory();
  const state = { active: null };
  const db = LocalDB.create({ db: raw, active: () => state.active });
  let n = 0;
  const store = TarnOfflineStore.create({ db, randomHex: (len) => (++n).toString(16)
    .padStart(len, '0'), now: () => 1700000000000 + n });
  const rawAll = (name) => raw.run([name], 'readonly', (s) => s[name].getAll());
  return { raw, db, store, state, rawAll };
}

async function fill(store) {
  for (const id of ['n1', 'n2']) {
    const record = store.localRecord(null, { id, title: 'Secret ' + id, tags: 'private',
      content: 'body of ' + id });
    await store.saveLocalNoteAndQueue(record);
  }
  await store.setState('dashboardSummaries', [{ id: 'n1', title: 'Secret n1' }]);
}

const rejects = (promise, message) => assert.rejects(promise, { message });

test('sealed stores hold only routing fields; the offline store works unchanged on top',
  async () => {
    await sodium.ready;
    const { db, store, state, rawAll } = setup();
    state.active = vault();
    assert.strictEqual(await db.convert(state.active), 'converted');
    await fill(store);
    const batch = await store.claim();
    assert.deepStrictEqual(batch.request.operations.map((op) => op.note_id), ['n1', 'n2']);
    assert.strictEqual((await store.getNote('n2')).content, 'body of n2');
    assert.strictEqual((await store.listQueue()).length, 2);
    assert.strictEqual(await store.hasQueued(), true);
    assert.deepStrictEqual(await store.getState('dashboardSummaries'),
      [{ id: 'n1', title: 'Secret n1' }]);

    const dump = JSON.stringify([await rawAll('notes'), await rawAll('queue'),
      await rawAll('state')]);
    assert.ok(!/Secret|private|body of|dashboardSummaries\W+\[/.test(dump), dump);
    for (const note of await rawAll('notes')) {
      assert.deepStrictEqual(Object.keys(note).sort(), ['id', 'vault_ciphertext']);
    }
    for (const op of await rawAll('queue')) {
      assert.deepStrictEqual(Object.keys(op).sort(),
        ['client_sequence', 'id', 'note_id', 'vault_ciphertext']);
    }
    const marker = (await rawAll('state')).find((r) => r.key === Local.MARKER_KEY);
    assert.deepStrictEqual(marker, { key: Local.MARKER_KEY, value: 1, vaultID: VAULT_ID,
      epoch: 1 });
    // The marker is not a state value the app can see or overwrite.
    assert.strictEqual(await store.getState(Local.MARKER_KEY), undefined);
    await rejects(store.setState(Local.MARKER_KEY, 2), 'local vault routing data is corrupt');
  });

test('the marker decides: locked, another vault or epoch, a conversion under way', async () => {
  await sodium.ready;
  const { db, store, state } = setup();
  state.active = vault();
  await db.convert(state.active);
  await fill(store);
  const cases = [
    [null, 'local vault is locked'],
    [vault(VAULT_ID, 2), 'local vault is locked'],
    [vault(Bytes.toBase64url(new Uint8Array(16).fill(9))), 'local vault is locked'],
  ];
  for (const [active, message] of cases) {
    state.active = active;
    await rejects(store.getNote('n1'), message);
    await rejects(store.listQueue(), message);
  }
  state.active = vault();
  await db.raw.run(['state'], 'readwrite', (s) => s.state.put({ key: Local.MARKER_KEY,
    value: 2, vaultID: VAULT_ID, epoch: 1 }));
  await rejects(store.getNote('n1'), 'local vault migration in progress');
  state.active = null;
  await rejects(store.getNote('n1'), 'local vault migration in progress');
});

test('damaged records are refused, each with its own message', async () => {
  await sodium.ready;
  const { db, store, state, raw } = setup();
  const active = vault();
  state.active = active;
  await db.convert(active);
  await fill(store);
  const put = (name, record) => raw.run([name], 'readwrite', (s) => s[name].put(record));
  const original = await raw.run(['notes'], 'readonly', (s) => s.notes.get('n1'));
  const other = await raw.run(['notes'], 'readonly', (s) => s.notes.get('n2'));
  const data = Bytes.fromBase64url(original.vault_ciphertext.data);
  data[3] ^= 1;
  // Sealed under the identity "n1" but holding a note that calls itself "n3".
  const nonce = sodium.randombytes_buf(24);
  const forged = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(
    Bytes.utf8(JSON.stringify({ id: 'n3' })),
    Bytes.context(['tarn-local', 1, VAULT_ID, 'notes', 'n1']), null, nonce,
    new Uint8Array(32).fill(2));
  const cases = [
    [{ id: 'n1', title: 'plain' }, 'unencrypted local vault data was found'],
    [{ id: 'n1', vault_ciphertext: Object.assign({}, original.vault_ciphertext, { v: 2 }) },
      'unsupported local vault format'],
    [{ id: 'n1', vault_ciphertext: Object.assign({}, original.vault_ciphertext,
      { data: Bytes.toBase64url(data) }) }, 'local vault data failed authentication'],
    // Another note's sealed record moved under this key.
    [{ id: 'n1', vault_ciphertext: other.vault_ciphertext }, 'local vault data failed authentication'],
    [{ id: 'n1', vault_ciphertext: { v: 1, nonce: Bytes.toBase64url(nonce),
      data: Bytes.toBase64url(forged) } }, 'local vault routing data is corrupt'],
  ];
  for (const [record, message] of cases) {
    await put('notes', record);
    await rejects(store.getNote('n1'), message);
  }
  await put('notes', original);
  assert.strictEqual((await store.getNote('n1')).title, 'Secret n1');
  // A queued operation renumbered in the clear no longer matches its sealed identity.
  const [op] = await raw.run(['queue'], 'readonly', (s) => s.queue.getAll());
  await put('queue', Object.assign({}, op, { client_sequence: op.client_sequence + 5 }));
  await rejects(store.listQueue(), 'local vault data failed authentication');
});

test('a conversion broken off half-way leaves marker 2 and the next one finishes it',
  async () => {
    await sodium.ready;
    const { raw, db, store, state, rawAll } = setup();
    await fill(store); // plaintext, as before the vault
    for (let i = 0; i < 450; i++) {
      await store.setState('filler' + i, { i });
    }
    const before = { notes: await store.listNotes(), queue: await store.listQueue() };
    const active = vault();

    // The fourth sealing transaction (the second of the state store) never happens: the
    // tab closed.
    let sealing = 0;
    const dying = LocalDB.create({
      db: { run(names, mode, fn) {
        if (mode === 'readwrite' && names.length === 2 && ++sealing === 4) {
          return Promise.reject(new Error('tab closed'));
        }
        return raw.run(names, mode, fn);
      }, close() {} },
      active: () => null,
    });
    await assert.rejects(dying.convert(active), /tab closed/);
    const marker = (await rawAll('state')).find((r) => r.key === Local.MARKER_KEY);
    assert.strictEqual(marker.value, 2);
    const states = await rawAll('state');
    assert.ok(states.some((r) => r.vault_ciphertext) && states.some((r) => !r.vault_ciphertext &&
      r.key !== Local.MARKER_KEY), 'half of the state store is sealed');
    state.active = null;
    await rejects(store.getNote('n1'), 'local vault migration in progress');

    const progress = [];
    assert.strictEqual(await db.convert(active, { onProgress: (done, total) =>
      progress.push([done, total]) }), 'converted');
    assert.ok(progress.length >= 2 && progress.at(-1)[0] === progress.at(-1)[1]);
    state.active = active;
    assert.deepStrictEqual(await store.listNotes(), before.notes);
    assert.deepStrictEqual(await store.listQueue(), before.queue);
    assert.deepStrictEqual(await store.getState('filler449'), { i: 449 });
    for (const name of ['notes', 'queue', 'state']) {
      for (const record of await rawAll(name)) {
        assert.ok(record.vault_ciphertext || record.key === Local.MARKER_KEY, name);
      }
    }
    assert.strictEqual(await db.convert(active), 'sealed');
  });

const NEXT_ID = Bytes.toBase64url(new Uint8Array(16).fill(5));
const nextVault = () => vault(NEXT_ID, 2, new Uint8Array(32).fill(7));
const rawStores = async (raw) => raw.run(['notes', 'queue', 'state'], 'readonly', async (s) =>
  ({ notes: await s.notes.getAll(), queue: await s.queue.getAll(),
    state: await s.state.getAll() }));
const settledNote = (store) => store.transaction((t) => t.putNote({ id: 'n9', title: 'Synced',
  tags: '', content: 'on the server', revision: 3, pending: false }));

test('a copy sealed for a replaced vault is discarded only when nothing in it waits', async () => {
  await sodium.ready;
  const conflict = { note_id: 'n3', kind: 'edit', local: { title: 'Mine', tags: '',
    content: 'mine' }, remote: { title: 'Theirs', tags: '', content: 'theirs' } };
  const cases = [
    ['settled notes only', async () => {}, null],
    ['a preference change only', (store) => store.queuePrefs({ theme: 'dark', revision: 1 },
      { theme: 'dark' }, { theme: 'light' }), null],
    ['queued saves', fill, ['n1', 'n2']],
    ['an unresolved conflict', (store) => store.setState('unresolvedConflict:n3', conflict),
      ['n3']],
    ['a refused operation', (store) => store.setState('rejectedSync:n4', { note_id: 'n4',
      reason: 'too large' }), ['n4']],
  ];
  for (const [name, prepare, held] of cases) {
    const { raw, db, store, state } = setup();
    state.active = vault();
    await db.convert(state.active);
    await settledNote(store);
    await prepare(store);
    const before = await rawStores(raw);
    const next = nextVault();
    state.active = null;
    if (!held) {
      assert.strictEqual(await db.convert(next), 'discarded', name);
      state.active = next;
      assert.deepStrictEqual(await store.listNotes(), [], name);
      assert.deepStrictEqual(await db.marker(), { key: Local.MARKER_KEY, value: 1,
        vaultID: NEXT_ID, epoch: 2 }, name);
      continue;
    }
    await assert.rejects(db.convert(next), (err) => {
      assert.strictEqual(err.code, 'vault_local_replaced', name);
      assert.deepStrictEqual(err.held, { vaultID: VAULT_ID, epoch: 1, noteIDs: held }, name);
      return true;
    });
    assert.deepStrictEqual(await rawStores(raw), before, name + ': the copy is untouched');
    // The new vault neither reads the old copy nor writes into it.
    state.active = next;
    await rejects(store.listNotes(), 'local vault is locked');
    await rejects(store.setState('deviceID', 'x'), 'local vault is locked');
    assert.deepStrictEqual(await rawStores(raw), before, name + ': nothing was written');
  }
});

test('a replaced copy is read only with its own key and discarded with that vault\'s keys',
  async () => {
    await sodium.ready;
    const { raw, db, store, state } = setup();
    const old = vault();
    state.active = old;
    await db.convert(old);
    await fill(store);
    state.active = null;
    const keyRecords = [{ id: 'replaced', vault_id: VAULT_ID, epoch: 1, key: 'old key' },
      { id: 'wrappers', vault_id: VAULT_ID, epoch: 1 },
      { id: 'bootstrap', value: { vault_id: VAULT_ID, epoch: 1 } },
      { id: 'root', vault_id: NEXT_ID, epoch: 2, key: 'new key' }];
    await raw.run(['keys'], 'readwrite', async (s) => {
      for (const record of keyRecords) await s.keys.put(record);
    });

    await rejects(db.readSealed(nextVault()), 'local vault is locked');
    await rejects(db.readSealed(vault(VAULT_ID, 1, new Uint8Array(32).fill(9))),
      'local vault data failed authentication');
    const read = await db.readSealed(old);
    assert.deepStrictEqual(read.notes.map((n) => n.content), ['body of n1', 'body of n2']);
    assert.deepStrictEqual(read.queue.map((op) => [op.type, op.note_id]),
      [['note.save', 'n1'], ['note.save', 'n2']]);
    assert.ok(!read.state.some((r) => r.key === Local.MARKER_KEY));

    assert.strictEqual(await db.discardSealed(nextVault()), false);
    assert.strictEqual((await rawStores(raw)).notes.length, 2);
    assert.strictEqual(await db.discardSealed(old), true);
    assert.deepStrictEqual(await rawStores(raw), { notes: [], queue: [], state: [] });
    const keys = await raw.run(['keys'], 'readonly', (s) => s.keys.getAll());
    assert.deepStrictEqual(keys.map((k) => k.id), ['root'], 'the new vault\'s key stays');
  });

test('a plaintext copy stays usable while no vault is involved', async () => {
  const { db, store } = setup();
  await fill(store);
  assert.strictEqual((await store.getNote('n1')).title, 'Secret n1');
  assert.strictEqual(await db.marker(), undefined);
  await db.discard();
  assert.deepStrictEqual(await store.listNotes(), []);
});

test('the unsaved-text draft is sealed in local storage while a vault is encrypted',
  async () => {
    await sodium.ready;
    const values = {};
    const storage = { getItem: (k) => (k in values ? values[k] : null),
      setItem: (k, v) => { values[k] = String(v); }, removeItem: (k) => { delete values[k]; } };
    const state = { encrypted: true, active: vault() };
    const drafts = Local.draftStorage(storage, { encrypted: () => state.encrypted,
      active: () => state.active });
    const draft = JSON.stringify({ noteID: 'n1', content: 'typed just before closing' });
    drafts.setItem('tarn-draft', draft);
    assert.ok(!values['tarn-draft'].includes('typed just before'));
    assert.strictEqual(drafts.getItem('tarn-draft'), draft);
    drafts.setItem('theme', 'dark');
    assert.strictEqual(values.theme, 'dark');

    state.active = null; // locked: nothing read, nothing written
    assert.strictEqual(drafts.getItem('tarn-draft'), null);
    drafts.setItem('tarn-draft', 'while locked');
    assert.ok(values['tarn-draft'].includes('vault_ciphertext'));
    state.active = vault(Bytes.toBase64url(new Uint8Array(16).fill(3)));
    assert.strictEqual(drafts.getItem('tarn-draft'), null, 'another vault cannot read it');

    // A plaintext draft from before the vault is read once the vault is open.
    values['tarn-draft'] = draft;
    assert.strictEqual(drafts.getItem('tarn-draft'), draft);
    state.active = null;
    assert.strictEqual(drafts.getItem('tarn-draft'), null);
    state.encrypted = false;
    assert.strictEqual(drafts.getItem('tarn-draft'), draft);
    drafts.setItem('tarn-draft', 'plain');
    assert.strictEqual(values['tarn-draft'], 'plain');
  });
