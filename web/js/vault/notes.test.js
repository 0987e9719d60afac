// node --test web/js: the note routes while the vault is encrypted: replies decrypted note
// by note, pushes sealed, the protocol header on exactly the routes that need it.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { webcrypto } = require('node:crypto');

const { TarnVaultKeys, TarnVaultEnvelope, TarnVaultNotes, TarnAPIClient } =
  require('../testing/load.js').load('core/api-client.js', 'vault/keys.js', 'vault/envelope.js',
    'vault/notes.js');

const fixtures = require(path.join(__dirname, '..', '..', '..', 'tests', 'vault-ref', 'fixtures',
  'vault.json'));
const F = fixtures.vault;
const envelopes = TarnVaultEnvelope.create({ subtle: webcrypto.subtle, crypto: webcrypto });

async function fixtureVault(encrypted = true) {
  const keys = TarnVaultKeys.create(webcrypto.subtle);
  const vaultKey = await keys.importSecret(new Uint8Array(Buffer.from(F.vault_key_hex, 'hex')));
  const held = await keys.vaultKeys(vaultKey, F.vault_id);
  return {
    encrypted: () => encrypted,
    noteKeys: () => ({ keys: held, vault: { vaultID: F.vault_id, epoch: 1 } }),
    envelopes,
  };
}

const wire = (note, withBody = true) => {
  const out = { id: note.id, summary: note.summary, pinned: false, pin_order: 0,
    created_at: '2024-01-01T00:00:00Z', updated_at: '2024-01-02T00:00:00Z', revision: 4,
    epoch: note.epoch };
  if (withBody) out.body = note.body;
  return out;
};

function fakeAPI(replies) {
  const pushed = [];
  return {
    pushed,
    listNotes: async () => replies.list,
    getNote: async () => replies.one,
    getNoteOrNull: async () => replies.one,
    bulkNotes: async () => replies.bulk,
    push: async (body) => {
      pushed.push(body);
      if (replies.pushError) throw replies.pushError;
      return { acknowledged: [] };
    },
    check: async () => 'untouched',
  };
}

test('replies are decrypted note by note; routing fields stay, envelopes go', async () => {
  const [a, b] = fixtures.notes;
  const api = fakeAPI({
    list: [wire(a, false), wire(b, false)],
    one: wire(a),
    bulk: { notes: [wire(b)], missing: ['gone'] },
  });
  const notes = TarnVaultNotes.wrap(api, await fixtureVault());
  const listed = await notes.listNotes();
  assert.deepStrictEqual(listed[1], { id: b.id, pinned: false, pin_order: 0,
    created_at: '2024-01-01T00:00:00Z', updated_at: '2024-01-02T00:00:00Z', revision: 4,
    epoch: 1, title: b.title, tags: b.tags });
  assert.strictEqual((await notes.getNote(a.id)).content, a.content);
  assert.strictEqual((await notes.getNoteOrNull(a.id)).title, a.title);
  const bulk = await notes.bulkNotes([b.id, 'gone']);
  assert.deepStrictEqual(bulk.missing, ['gone']);
  assert.strictEqual(bulk.notes[0].content, b.content);
  assert.ok(!('summary' in bulk.notes[0]) && !('body' in bulk.notes[0]));
  assert.strictEqual(await notes.check(), 'untouched');

  const paged = TarnVaultNotes.wrap(fakeAPI({ list: { notes: [wire(a, false)], nextCursor: 'c' } }),
    await fixtureVault());
  assert.deepStrictEqual(await paged.listNotes().then((p) => [p.notes[0].title, p.nextCursor]),
    [a.title, 'c']);
});

test('a note that does not open fails alone: the rest of the reply is decrypted', async () => {
  const [a, b] = fixtures.notes;
  const vault = await fixtureVault();
  const { keys, vault: where } = vault.noteKeys();
  const flip = (envelope) => {
    const text = envelope.ciphertext;
    const swapped = text[3] === 'A' ? 'B' : 'A';
    return Object.assign({}, envelope, { ciphertext: text.slice(0, 3) + swapped + text.slice(4) });
  };
  const notSummary = await envelopes.seal(keys.summary, new TextEncoder().encode('["x"]'),
    TarnVaultEnvelope.summaryContext(where.vaultID, a.id, 1));
  const damaged = [
    ['another epoch', Object.assign(wire(a), { epoch: 2 })],
    ['moved under another ID', Object.assign(wire(a), { id: b.id })],
    ['summary the server could not read ({})', Object.assign(wire(a), { summary: {} })],
    ['summary altered', Object.assign(wire(a), { summary: flip(a.summary) })],
    ['body altered', Object.assign(wire(a), { body: flip(a.body) })],
    ['body not an envelope', Object.assign(wire(a), { body: 'text' })],
    ['summary not title and tags', Object.assign(wire(a), { summary: notSummary })],
  ];
  for (const [name, note] of damaged) {
    const marked = Object.assign(note, { lost_revisions: [3] });
    const stand = { id: note.id, pinned: false, pin_order: 0, created_at: '2024-01-01T00:00:00Z',
      updated_at: '2024-01-02T00:00:00Z', revision: 4, epoch: note.epoch, lost_revisions: [3],
      title: '', tags: '', content: '', undecryptable: true };
    const api = fakeAPI({
      list: [wire(b, false), marked],
      one: marked,
      bulk: { notes: [marked, wire(b)], missing: [],
        unavailable: [{ id: 'u', code: 'load_note_failed', error: 'could not load encrypted note',
          note: wire(b, false) }, { id: 'w', code: 'note_file_recovery_blocked' }] },
    });
    const notes = TarnVaultNotes.wrap(api, vault);
    const bulk = await notes.bulkNotes([note.id, b.id]);
    assert.deepStrictEqual(bulk.notes[0], stand, name);
    assert.strictEqual(bulk.notes[1].content, b.content, name);
    assert.strictEqual(bulk.unavailable[0].note.title, b.title, name);
    assert.ok(!('summary' in bulk.unavailable[0].note), name);
    assert.deepStrictEqual(bulk.unavailable[1], { id: 'w', code: 'note_file_recovery_blocked' });
    const listed = await notes.listNotes();
    assert.strictEqual(listed[0].title, b.title, name);
    assert.strictEqual(listed[1].undecryptable, true, name);
    assert.strictEqual((await notes.getNoteOrNull(note.id)).undecryptable, true, name);
  }

  // A locked vault is not the note's fault: the whole reply fails.
  const locked = Object.assign({}, vault, { noteKeys: () => null });
  await assert.rejects(TarnVaultNotes.wrap(fakeAPI({ bulk: { notes: [wire(b)] } }), locked)
    .bulkNotes([b.id]), { message: 'local vault is locked' });
});

test('pushes carry envelopes and the epoch, never the text', async () => {
  const api = fakeAPI({});
  const vault = await fixtureVault();
  const notes = TarnVaultNotes.wrap(api, vault);
  const operations = [
    { client_sequence: 1, op_id: 'o1', type: 'note.save', note_id: 'n1', base_revision: 0,
      title: 'Secret title', tags: 'secret', content: 'secret body', pinned: true },
    { client_sequence: 2, op_id: 'o2', type: 'note.pin', note_id: 'n2', base_revision: 3,
      pinned: false },
    { client_sequence: 3, op_id: 'o3', type: 'note.delete', note_id: 'n3', base_revision: 5 },
    { client_sequence: 4, op_id: 'o4', type: 'prefs.save', note_id: '__prefs__',
      base_revision: 1, prefs: { theme: 'dark' } },
    { client_sequence: 5, op_id: 'o5', type: 'noop', note_id: 'n1' },
  ];
  await notes.push({ device_id: 'device_1', operations });
  const [sent] = api.pushed;
  assert.ok(!/Secret|secret/.test(JSON.stringify(sent)));
  const [save, pin, del, prefs, noop] = sent.operations;
  assert.deepStrictEqual(Object.keys(save), ['client_sequence', 'op_id', 'type', 'note_id',
    'base_revision', 'summary', 'body', 'epoch', 'pinned']);
  assert.deepStrictEqual(await envelopes.openNote(vault.noteKeys().keys, vault.noteKeys().vault,
    { id: 'n1', epoch: save.epoch, summary: save.summary, body: save.body }),
  { title: 'Secret title', tags: 'secret', content: 'secret body' });
  assert.deepStrictEqual(pin, { client_sequence: 2, op_id: 'o2', type: 'note.pin',
    note_id: 'n2', base_revision: 3, epoch: 1, pinned: false });
  assert.deepStrictEqual(del, { client_sequence: 3, op_id: 'o3', type: 'note.delete',
    note_id: 'n3', base_revision: 5, epoch: 1 });
  assert.deepStrictEqual([prefs, noop], operations.slice(3));

  let stale = null;
  const refusing = fakeAPI({ pushError: Object.assign(new Error('refresh vault keys before syncing'),
    { status: 409, code: 'stale_vault_epoch' }) });
  await assert.rejects(TarnVaultNotes.wrap(refusing, vault, { onStaleEpoch: (err) => {
    stale = err;
  } }).push({ device_id: 'd', operations: operations.slice(1, 2) }), { code: 'stale_vault_epoch' });
  assert.strictEqual(stale.code, 'stale_vault_epoch');
});

test('in plaintext mode everything passes through', async () => {
  const plain = { id: 'p', title: 'T', content: 'c' };
  const api = fakeAPI({ list: [plain], one: plain });
  const notes = TarnVaultNotes.wrap(api, await fixtureVault(false));
  assert.deepStrictEqual(await notes.listNotes(), [plain]);
  const body = { device_id: 'd', operations: [{ type: 'note.save', title: 'T' }] };
  await notes.push(body);
  assert.strictEqual(api.pushed[0], body);
});

test('the protocol header goes on every API route but the vault\'s own, while encrypted',
  async () => {
    const seen = [];
    const http = { request: async (method, url, options) => {
      seen.push([url, options.headers['X-Tarn-Vault-Protocol'] || null]);
      return { status: 200, data: {} };
    } };
    let encrypted = true;
    const api = TarnAPIClient.create({ http, vaultProtocol: () => encrypted });
    await api.listNotes();
    await api.check();
    await api.getPrefs();
    await api.push({});
    await api.syncChanges(0, 100);
    await api.bootstrap();
    await api.vaultKeys();
    await api.login({ proof: 'x' });
    encrypted = false;
    await api.listNotes();
    assert.deepStrictEqual(seen, [['/api/notes', '1'], ['/api/check', '1'], ['/api/prefs', '1'],
      ['/api/sync/push', '1'], ['/api/sync?since=0&limit=100', '1'],
      ['/api/vault/bootstrap', null], ['/api/vault/keys', null], ['/api/login', '1'],
      ['/api/notes', null]]);
  });
