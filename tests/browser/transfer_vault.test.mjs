// Export and import in an encrypted vault: an archive imported on one device reaches the
// server sealed, a second device that only ever saw ciphertext exports the same notes, and
// no request of either device, nor any file on the server, carries a note's text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { mkdtempSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { useServer, newDevice, removeDir, waitSynced } from './harness.mjs';
import { seedVault, fixtures } from './vault_support.mjs';
import { awkwardNotes, comparable } from './transfer_support.mjs';

const require = createRequire(import.meta.url);
const fflate = require('fflate');
require('../../web/js/transfer/file-names.js');
const { read: readFrontMatter } = require('../../web/js/transfer/front-matter.js');
const { exportNotes } = require('../../web/js/transfer/exporter.js');
const { normalizeTags } = require('../../web/js/transfer/import-plan.js');

const env = useServer();
const NOTES = awkwardNotes();

// The archive another Tarn would have written, made by the app's own exporter here.
async function archiveOf(notes) {
  const parts = [];
  const records = notes.map((n, i) => Object.assign({ id: 'n' + i,
    created_at: `2024-05-01T10:00:${String(i).padStart(2, '0')}Z`,
    updated_at: '2024-05-02T10:00:00Z' }, n));
  await exportNotes({ notes: records, fflate, sink: { write: async (c) => parts.push(c) },
    pause: async () => {} });
  return Buffer.concat(parts);
}

function notesOfArchive(bytes) {
  return Object.values(fflate.unzipSync(new Uint8Array(bytes))).map((file) => {
    const { fields, content } = readFrontMatter(new TextDecoder().decode(file));
    return { title: fields.title, tags: fields.tags ?? '', content, pinned: !!fields.pinned };
  });
}

// Byte strings that would only be there if a note's text were: every title, tag list and
// text long enough that ciphertext cannot hold it by chance, as raw UTF-8 and as a JSON
// string would carry it.
function plaintextMarks(notes) {
  const marks = [];
  for (const note of notes) {
    for (const text of [note.title, note.tags, note.content.slice(0, 64)]) {
      if (Buffer.byteLength(text) < 10) continue;
      marks.push(Buffer.from(text), Buffer.from(JSON.stringify(text).slice(1, -1)));
    }
  }
  return marks;
}

function filesUnder(dir) {
  return readdirSync(dir, { recursive: true }).map((name) => path.join(dir, name))
    .filter((file) => statSync(file).isFile());
}

async function vaultDevice() {
  const device = await newDevice(env.browser, env.server.origin);
  const sent = [];
  device.context.on('request', (request) => sent.push({ url: request.url(),
    body: request.postDataBuffer() }));
  // The save picker needs a person; without it the app falls back to a download.
  await device.context.addInitScript(() => Object.defineProperty(window, 'showSaveFilePicker',
    { value: undefined }));
  await device.page.goto('/');
  await device.page.locator('#login-screen').waitFor({ state: 'visible' });
  // Stay signed in, so the unlocked vault survives the load of the preferences page.
  await device.page.check('#login-remember');
  await device.page.fill('#login-password', fixtures.vault.password);
  await device.page.click('#login-submit');
  await device.page.locator('#dashboard-screen').waitFor({ state: 'visible' });
  await device.page.goto('/preferences/export');
  await device.page.locator('#export-notes-button').waitFor({ state: 'visible' });
  await waitSynced(device.page);
  return Object.assign(device, { sent });
}

const status = (page, text) => page.waitForFunction((t) =>
  document.getElementById('transfer-status').textContent === t, text, { timeout: 30000 });

test('in an encrypted vault an import syncs sealed and another device exports it unchanged',
  async () => {
    await seedVault(env);
    const dir = mkdtempSync(path.join(tmpdir(), 'tarn-vault-transfer-'));
    const importPath = path.join(dir, 'import.zip');
    writeFileSync(importPath, await archiveOf(NOTES));

    const first = await vaultDevice();
    await first.page.setInputFiles('#import-files', importPath);
    await status(first.page, `Imported ${NOTES.length} notes.`);
    await waitSynced(first.page, 30000);

    const second = await vaultDevice();
    const [download] = await Promise.all([second.page.waitForEvent('download'),
      second.page.click('#export-notes-button')]);
    const exportPath = path.join(dir, 'export.zip');
    await download.saveAs(exportPath);
    await status(second.page, `Exported ${NOTES.length} notes.`);

    const expected = NOTES.map((n) => Object.assign({}, n, { tags: normalizeTags(n.tags) }));
    assert.deepEqual(comparable(notesOfArchive(readFileSync(exportPath))), comparable(expected));

    const marks = plaintextMarks(NOTES);
    const leaks = [];
    for (const { url, body } of [...first.sent, ...second.sent]) {
      const bytes = Buffer.concat([Buffer.from(url), body || Buffer.alloc(0)]);
      if (marks.some((mark) => bytes.includes(mark))) leaks.push(url);
    }
    assert.ok(first.sent.some((r) => r.url.endsWith('/api/sync/push') && r.body &&
      r.body.length > 1024 * 1024), 'the import reached the server');
    assert.deepEqual(leaks, [], 'requests carrying a note\'s text');
    for (const file of filesUnder(env.server.dir)) {
      const bytes = readFileSync(file);
      assert.ok(!marks.some((mark) => bytes.includes(mark)), 'plaintext in ' + file);
    }
    assert.deepEqual([...first.errors, ...second.errors], []);
    await first.context.close();
    await second.context.close();
    removeDir(dir);
  });
