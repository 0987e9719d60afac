// node --test web/js: the migration run against a fake server that keeps the state the
// real one keeps (mode, backup flag, staged rows with their verified flag, a body hash of
// the stored bytes), started from each status a reload or a crash can leave; the progress
// it reports; and the words it gives each failure.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const { webcrypto, createHash } = require('node:crypto');

const { TarnVaultBytes: Bytes, TarnVaultKeys, TarnVaultEnvelope, TarnVaultMigration: M } =
  require('../testing/load.js').load('vault/keys.js', 'vault/envelope.js', 'vault/migration.js');

const envelopes = TarnVaultEnvelope.create({ subtle: webcrypto.subtle, crypto: webcrypto });
const keys = TarnVaultKeys.create(webcrypto.subtle);
const VAULT_ID = Bytes.toBase64url(Bytes.random(webcrypto, 16));

async function vaultKeys() {
  const derived = await keys.vaultKeys(await keys.importSecret(Bytes.random(webcrypto, 32)),
    VAULT_ID);
  return { summary: derived.summary, body: derived.body };
}

function httpError(status, code, message = code, body = null) {
  return Object.assign(new Error(message), { status, code, kind: 'http', body });
}

// The server's side of the migration routes. notes: [{id, title, tags, content,
// revision}]; status: where a previous run left it; page: how many IDs next returns.
function fakeServer({ notes, status = null, page = 100, verified = [] }) {
  const byID = new Map(notes.map((n) => [n.id, Object.assign({}, n)]));
  const staged = new Map();
  for (const id of verified) {
    staged.set(id, { revision: byID.get(id).revision, verified: true, hash: 'x'.repeat(64) });
  }
  const state = { row: status ? Object.assign({}, status) : null, calls: [], tamper: null,
    commitError: null };
  const hash = (body) => createHash('sha256').update(JSON.stringify(body)).digest('hex');
  const call = (name) => state.calls.push(name);
  const done = (n) => {
    const row = staged.get(n.id);
    return !!row && row.verified && row.revision === n.revision;
  };
  const api = {
    async migrationStatus() {
      call('status');
      if (!state.row) throw httpError(409, 'vault_migration_not_started');
      const rows = [...staged.values()];
      return { mode: state.row.mode, backup_ready: state.row.backup_ready,
        source_notes: byID.size, staged_notes: rows.length,
        verified_notes: rows.filter((r) => r.verified).length };
    },
    async migrationStart(body) {
      call('start');
      state.started = body;
      state.row = { mode: 'preparing', backup_ready: true };
      return { ok: true, epoch: 1 };
    },
    async migrationNext(after) {
      call('next');
      return [...byID.values()].filter((n) => n.id > after && !done(n))
        .sort((a, b) => (a.id < b.id ? -1 : 1)).slice(0, page)
        .map((n) => ({ id: n.id, revision: n.revision }));
    },
    async getNote(id) {
      call('note');
      return Object.assign({}, byID.get(id));
    },
    async migrationStage(body) {
      call('stage');
      if (byID.get(body.id).revision !== body.revision) {
        throw httpError(409, 'vault_note_changed', 'note changed during migration');
      }
      staged.set(body.id, { revision: body.revision, summary: body.summary, body: body.body,
        hash: hash(body.body), verified: false });
      return { ok: true };
    },
    async migrationStaged(id) {
      call('staged');
      const row = staged.get(id);
      const out = { id, revision: row.revision, epoch: 1, summary: row.summary, body: row.body,
        body_hash: row.hash };
      return state.tamper ? state.tamper(out, staged) : out;
    },
    async migrationVerify({ id, body_hash: bodyHash }) {
      call('verify');
      const row = staged.get(id);
      if (!row || row.hash !== bodyHash || row.revision !== byID.get(id).revision) {
        throw httpError(409, 'vault_verify_mismatch');
      }
      row.verified = true;
      return { ok: true };
    },
    async migrationCommit() {
      call('commit');
      if (state.commitError) {
        const err = state.commitError;
        state.commitError = null;
        throw err;
      }
      if ([...byID.values()].some((n) => !done(n))) {
        throw httpError(409, 'vault_migration_incomplete', 'some notes are not verified');
      }
      state.row.mode = 'cleaning';
      return { ok: true, mode: 'encrypted' };
    },
  };
  return { api, state, byID, staged };
}

const NOTES = ['a', 'b', 'c', 'd', 'e'].map((id, i) => ({ id, title: 'Note ' + id,
  tags: i % 2 ? 'x, y' : '', content: 'text of ' + id + ' — ü', revision: i + 1 }));

async function runFrom(server, extra = {}) {
  const progress = [];
  const phases = [];
  const run = M.create({ api: server.api, envelopes });
  const result = await run.run(Object.assign({
    status: await run.status(),
    start: { old_password: 'pw', vault_id: VAULT_ID },
    keys: await vaultKeys(),
    vaultID: VAULT_ID,
    onPhase: (p) => phases.push(p),
    onProgress: (done, total) => progress.push(M.progressText(done, total)),
  }, extra));
  return { result, progress, phases };
}

test('a run starts from whatever the server says: nothing begun, copy unfinished, half ' +
  'encrypted, already switched', async () => {
  const cases = [
    { name: 'no migration', status: null, verified: [], starts: true,
      progress: ['0 of 5', '1 of 5', '2 of 5', '3 of 5', '4 of 5', '5 of 5'] },
    { name: 'backup unfinished', status: { mode: 'preparing', backup_ready: false },
      verified: [], starts: true,
      progress: ['0 of 5', '1 of 5', '2 of 5', '3 of 5', '4 of 5', '5 of 5'] },
    { name: 'two verified', status: { mode: 'preparing', backup_ready: true },
      verified: ['a', 'c'], starts: false, progress: ['2 of 5', '3 of 5', '4 of 5', '5 of 5'] },
    { name: 'all verified, commit lost', status: { mode: 'preparing', backup_ready: true },
      verified: ['a', 'b', 'c', 'd', 'e'], starts: false, progress: ['5 of 5'] },
  ];
  for (const c of cases) {
    const server = fakeServer({ notes: NOTES, status: c.status, verified: c.verified, page: 2 });
    const { result, progress, phases } = await runFrom(server);
    assert.deepStrictEqual(result, { outcome: 'committed', pending: '' }, c.name);
    assert.strictEqual(server.state.calls.includes('start'), c.starts, c.name);
    assert.deepStrictEqual(progress, c.progress, c.name);
    assert.deepStrictEqual(phases, (c.starts ? ['copy'] : []).concat('encrypt', 'commit'),
      c.name);
    assert.strictEqual(server.state.row.mode, 'cleaning', c.name);
    // Re-verified notes were not staged again.
    const stagedCount = server.state.calls.filter((x) => x === 'stage').length;
    assert.strictEqual(stagedCount, 5 - c.verified.length, c.name);
  }

  for (const mode of ['cleaning', 'encrypted']) {
    const server = fakeServer({ notes: NOTES, status: { mode, backup_ready: false } });
    const { result } = await runFrom(server);
    assert.deepStrictEqual(result, { outcome: 'finished' });
    assert.deepStrictEqual(server.state.calls, ['status']);
  }
});

test('what is staged opens to the source under the new keys and nowhere else', async () => {
  const server = fakeServer({ notes: NOTES.slice(0, 1) });
  const noteKeys = await vaultKeys();
  await runFrom(server, { keys: noteKeys });
  const row = server.staged.get('a');
  const opened = await envelopes.openNote(noteKeys, { vaultID: VAULT_ID, epoch: 1 },
    { id: 'a', epoch: 1, summary: row.summary, body: row.body });
  assert.deepStrictEqual(opened, { title: 'Note a', tags: '', content: 'text of a — ü' });
  await assert.rejects(envelopes.openNote(noteKeys, { vaultID: VAULT_ID, epoch: 1 },
    { id: 'b', epoch: 1, summary: row.summary }), /failed authentication/);
});

test('a staged copy that does not open to its source is never verified', async () => {
  const tampers = [
    ['another note\'s envelopes', (out, staged) => {
      const other = [...staged.keys()].find((id) => id !== out.id);
      return other ? Object.assign(out, { summary: staged.get(other).summary }) : out;
    }],
    ['a body cut short', (out) => Object.assign(out, { body: Object.assign({}, out.body,
      { ciphertext: out.body.ciphertext.slice(0, -4) }) })],
    ['an older revision', (out) => Object.assign(out, { revision: out.revision - 1 })],
  ];
  for (const [name, tamper] of tampers) {
    const server = fakeServer({ notes: NOTES, status: { mode: 'preparing', backup_ready: true },
      verified: ['a'] });
    server.state.tamper = (out, staged) => (out.id === 'c' ? tamper(out, staged) : out);
    await assert.rejects(runFrom(server), { message: 'encrypted note did not round-trip' }, name);
    assert.strictEqual(server.staged.get('c').verified, false, name);
    assert.ok(!server.state.calls.includes('commit'), name);
  }
});

test('a note edited after it was listed stops the run before it is staged', async () => {
  const server = fakeServer({ notes: NOTES, status: { mode: 'preparing', backup_ready: true } });
  const original = server.api.getNote;
  server.api.getNote = async (id) => Object.assign(await original(id),
    id === 'b' ? { revision: 99 } : {});
  await assert.rejects(runFrom(server), { message: 'note changed during migration' });
  assert.ok(!server.staged.has('b'));
  assert.strictEqual(M.describe(Object.assign(new Error('note changed during migration'),
    { code: 'vault_note_changed' })), 'note changed during migration');
});

test('a list that does not move forward ends the run instead of looping', async () => {
  const server = fakeServer({ notes: NOTES, status: { mode: 'preparing', backup_ready: true } });
  server.api.migrationNext = async () => [{ id: 'a', revision: 1 }, { id: 'a', revision: 1 }];
  await assert.rejects(runFrom(server), { code: 'vault_migration_protocol' });
});

test('commit: an unfinished count gets one more pass; a pending cleanup is still a switch',
  async () => {
    const late = fakeServer({ notes: NOTES, status: { mode: 'preparing', backup_ready: true } });
    late.state.commitError = httpError(409, 'vault_migration_incomplete');
    const first = await runFrom(late);
    assert.strictEqual(first.result.outcome, 'committed');
    assert.deepStrictEqual(first.phases, ['encrypt', 'commit', 'encrypt', 'commit']);

    const pending = fakeServer({ notes: NOTES, status: { mode: 'preparing', backup_ready: true } });
    const message = 'encrypted cutover succeeded; cleanup will resume after restart';
    pending.state.commitError = httpError(500, 'vault_cleanup_pending', message);
    assert.deepStrictEqual((await runFrom(pending)).result, { outcome: 'committed',
      pending: message });

    const refused = fakeServer({ notes: NOTES, status: { mode: 'preparing', backup_ready: true } });
    refused.state.commitError = httpError(409, 'vault_verify_failed',
      'encrypted file is missing or changed');
    await assert.rejects(runFrom(refused), { message: 'encrypted file is missing or changed' });
  });

test('the words for each failure', async () => {
  const network = Object.assign(new Error('network request failed'), { kind: 'network' });
  const withHeader = Object.assign(httpError(429, 'login_rate_limited', 'too many attempts'),
    { retryAfter: 30 });
  const cases = [
    [httpError(403, 'invalid_credentials', 'wrong password'), 'Wrong password. Try again.'],
    [httpError(400, 'invalid_vault_setup'), 'Wrong password. Try again.'],
    [withHeader, 'Too many attempts. Try again in 30 seconds.'],
    [httpError(429, 'login_rate_limited', 'x', { retry_after: 1 }),
      'Too many attempts. Try again in 1 second.'],
    [httpError(429, 'login_rate_limited', 'x', { retry_after: 600 }),
      'Too many attempts. Try again in 10 minutes.'],
    [httpError(429, 'login_rate_limited'), 'Too many attempts. Please try again later.'],
    [network, M.MESSAGES.stopped],
    [Object.assign(new Error('request timed out'), { kind: 'timeout' }), M.MESSAGES.stopped],
    [httpError(507, 'migration_backup_failed',
      'could not make a consistent local copy; free space and retry'),
    'could not make a consistent local copy; free space and retry'],
    [httpError(500, 'x', ''), M.MESSAGES.stopped],
    [null, M.MESSAGES.stopped],
  ];
  for (const [err, want] of cases) assert.strictEqual(M.describe(err), want, String(err && err.code));

  const tooLarge = httpError(409, 'notes_too_large_for_vault', 'some notes are too large to ' +
    'encrypt', { note_ids: ['big', 'gone', 'untitled'] });
  assert.strictEqual(M.describe(tooLarge), M.MESSAGES.tooLarge);
  const ids = M.tooLargeIDs(tooLarge);
  const titles = { big: { title: 'Big report' }, untitled: { title: '  ' } };
  assert.deepStrictEqual(await M.namesOf(ids, async (id) => {
    if (id === 'gone') throw httpError(404, 'not_found');
    return titles[id];
  }), ['Big report', 'Untitled (gone)', 'Untitled (untitled)']);
  const many = Array.from({ length: 23 }, (_, i) => 'n' + i);
  const named = await M.namesOf(many, async (id) => ({ title: id }));
  assert.strictEqual(named.length, 21);
  assert.strictEqual(named[20], 'and 3 more');
  assert.strictEqual(M.tooLargeIDs(httpError(409, 'other')), null);
});
