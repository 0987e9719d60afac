// A note the server cannot write to disk, against the real server: its file step stays
// owed (a quarantined journal row whose rename keeps failing), so the server refuses the
// note's writes and reads. The device keeps its edit of that note waiting and says why,
// every other note syncs, a fresh device still completes its first sync, and once the
// server can write the file again the held edit reaches it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, rmdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  useServer, newDevice, signIn, signedInDevice, startServer, createNote, waitSynced, password,
} from './harness.mjs';
import { localDatabase } from './vault_support.mjs';

const env = useServer();

const WAITING_REASON = 'The server could not write this note to disk; it will retry.';

const sqlText = (value) => "'" + String(value).replace(/'/g, "''") + "'";

function sqlite(dbPath, sql) {
  const run = spawnSync('sqlite3', [dbPath, sql], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error('sqlite3: ' + run.stderr);
  return run.stdout;
}

// The server's answer for one note: {status, body}.
async function serverNote(id) {
  const context = await env.browser.newContext({ baseURL: env.server.origin });
  try {
    const login = await context.request.post('/api/login', { data: { password } });
    if (!login.ok()) throw new Error('login failed: ' + login.status());
    const reply = await context.request.get('/api/notes/' + id);
    return { status: reply.status(), body: await reply.json() };
  } finally {
    await context.close();
  }
}

async function waitForServerNote(id, wanted, timeout = 15000) {
  const deadline = Date.now() + timeout;
  let last = null;
  for (;;) {
    last = await serverNote(id);
    if (last.status === 200 && last.body.content === wanted) return last.body;
    if (Date.now() > deadline) {
      throw new Error(`server never held ${JSON.stringify(wanted)}: ${JSON.stringify(last)}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
}

// Leaves the database and the notes directory as a save of id whose rename never succeeds
// leaves them, after its retries ran out: the row one revision on, the change recorded,
// a quarantined "replace" row naming a stage file that holds the committed text, and a
// directory where the note's file was, so the rename keeps failing.
function blockNoteFile(root, id, text) {
  const notesDir = path.join(root, 'notes');
  const stage = '.tarn-stage-' + randomBytes(8).toString('hex');
  writeFileSync(path.join(notesDir, stage), text);
  const hash = createHash('sha256').update(text).digest('hex');
  const now = "strftime('%Y-%m-%dT%H:%M:%SZ', 'now')";
  sqlite(path.join(root, 'tarn.db'), [
    `UPDATE notes SET revision = revision + 1, updated_at = ${now} WHERE id = ${sqlText(id)};`,
    'INSERT INTO sync_changes (note_id, revision, deleted, changed_at) SELECT id, revision, 0, ' +
      `${now} FROM notes WHERE id = ${sqlText(id)};`,
    'INSERT INTO file_operations (id, action, note_id, stage_name, expected_hash, created_at, ' +
      'failure_count, last_error, quarantined) VALUES (' +
      `${sqlText(randomBytes(16).toString('hex'))}, 'replace', ${sqlText(id)}, ` +
      `${sqlText(stage)}, ${sqlText(hash)}, ${now}, 3, ` +
      "'rename: Is a directory', 1);",
  ].join('\n'));
  rmSync(path.join(notesDir, id + '.md'));
  mkdirSync(path.join(notesDir, id + '.md'));
}

// Restarts the server on the same port and data; start-up retries quarantined rows.
async function restart(between = () => {}) {
  const { dir, port } = env.server;
  await env.server.stop();
  between(dir);
  env.server = await startServer({ dir, port });
}

const waitingReason = (page, id) => page.locator(
  `#waiting-notes li[data-note-id="${id}"] .waiting-note-reason`);

async function editNote(page, id, text) {
  await page.goto('/' + id);
  await page.locator('#editor-screen').waitFor({ state: 'visible' });
  await page.waitForFunction(() => document.getElementById('editor-source').value !== '');
  await page.fill('#editor-source', text);
  await page.click('#editor-back');
  await page.locator('#dashboard-screen').waitFor({ state: 'visible' });
}

test('a note the server cannot write waits on the device while every other note syncs',
  async () => {
    const laptop = await newDevice(env.browser, env.server.origin);
    // The page's clock runs as usual; it is moved on only to skip the held edit's back-off.
    await laptop.page.clock.install();
    await signIn(laptop.page);
    const { page } = laptop;
    const blocked = await createNote(page, { title: 'Blocked', content: 'line one\nline two\n' });
    await page.click('#editor-back');
    const other = await createNote(page, { title: 'Other', content: 'other one\n' });
    await page.click('#editor-back');
    await waitSynced(page);

    const committed = 'line one\nline two\nadded on the server\n';
    await restart((dir) => blockNoteFile(dir, blocked, committed));
    const refused = await serverNote(blocked);
    assert.deepEqual([refused.status, refused.body.code], [503, 'note_file_recovery_blocked'],
      'the retry at start-up failed again and the note stays blocked');

    await editNote(page, blocked, 'line one, edited on the laptop\nline two\n');
    await editNote(page, other, 'other one\nother two\n');
    await waitSynced(page);
    await waitForServerNote(other, 'other one\nother two\n');
    await waitingReason(page, blocked).waitFor({ timeout: 15000 });
    assert.equal(await waitingReason(page, blocked).textContent(), WAITING_REASON);
    assert.equal(await page.textContent(
      `#waiting-notes li[data-note-id="${blocked}"] .waiting-note-link`), 'Blocked');
    assert.equal((await serverNote(blocked)).status, 503, 'nothing of the edit was applied');
    const [held] = await localDatabase(page, [['state', 'get', 'heldSync:' + blocked]]);
    assert.deepEqual(held.value.ops.map((op) => [op.type, op.note.content]),
      [['note.save', 'line one, edited on the laptop\nline two\n']]);

    // A device that never synced gets every other note and names the one it cannot have.
    const phone = await signedInDevice(env);
    await waitSynced(phone.page);
    await phone.page.locator(`#note-list li[data-note-id="${other}"]`).waitFor({ timeout: 15000 });
    await waitingReason(phone.page, blocked).waitFor({ timeout: 15000 });
    assert.equal(await waitingReason(phone.page, blocked).textContent(), WAITING_REASON);
    assert.equal(await phone.page.textContent(
      `#waiting-notes li[data-note-id="${blocked}"] .waiting-note-title`), 'Blocked');
    // The server's list may show it while the first sync runs; it has no text to list.
    await phone.page.locator(`#note-list li[data-note-id="${blocked}"]`)
      .waitFor({ state: 'detached', timeout: 15000 });
    await phone.page.goto('/' + other);
    await phone.page.waitForFunction(() => document.getElementById('editor-source').value ===
      'other one\nother two\n', null, { timeout: 10000 });
    assert.deepEqual(phone.errors, []);
    await phone.context.close();

    // Healed: start-up completes the row, and the note holds the committed text.
    await restart((dir) => rmdirSync(path.join(dir, 'notes', blocked + '.md')));
    assert.equal((await waitForServerNote(blocked, committed)).revision, 2);

    // Past the back-off, the held edit goes out as a new operation. The page's clock skips
    // the wait: to the held record's retry time (when it is still held) and a minute more,
    // which fires the app's 30-second check or, had a retry met the stopped server, its
    // offline back-off. The server's text moved on meanwhile, on another line: they merge.
    const [stillHeld] = await localDatabase(page, [['state', 'get', 'heldSync:' + blocked]]);
    const due = stillHeld ? Date.parse(stillHeld.value.retry_at) -
      await page.evaluate(() => Date.now()) : 0;
    await page.clock.fastForward(Math.max(0, due) + 61000);
    const merged = 'line one, edited on the laptop\nline two\nadded on the server\n';
    assert.equal((await waitForServerNote(blocked, merged, 30000)).revision, 3);
    await page.locator('#waiting-notes').waitFor({ state: 'hidden', timeout: 15000 });
    await waitSynced(page);
    const [local] = await localDatabase(page, [['notes', 'get', blocked]]);
    assert.deepEqual([local.content, local.revision, local.pending], [merged, 3, false]);
    assert.deepEqual(laptop.errors, []);
    await laptop.context.close();
  });
