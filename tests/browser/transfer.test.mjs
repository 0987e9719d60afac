// Export and import end to end: the notes of one server, exported from the browser as a
// ZIP and imported into a fresh server through the app, come back the same, and a second
// import of the same archive adds nothing.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { useServer, startServer, removeDir, newDevice, signIn, waitSynced, serverNotes,
  password } from './harness.mjs';
import { awkwardNotes, comparable } from './transfer_support.mjs';

const env = useServer();
let fresh = null;
after(async () => {
  await fresh?.stop();
  if (fresh) removeDir(fresh.dir);
});

const NOTES = awkwardNotes();

async function seed(origin) {
  const context = await env.browser.newContext({ baseURL: origin });
  const { request } = context;
  const login = await request.post('/api/login', { data: { password } });
  assert.ok(login.ok());
  const ids = [];
  for (const note of NOTES) {
    const saved = await request.post('/api/notes', { data: { id: '', title: note.title,
      tags: note.tags, content: note.content } });
    assert.ok(saved.ok(), await saved.text());
    ids.push((await saved.json()).id);
  }
  await context.close();
  return ids;
}

async function openTransfer(page) {
  await page.goto('/preferences/export');
  await page.locator('#export-notes-button').waitFor({ state: 'visible' });
  await waitSynced(page);
}

test('an export imports into a fresh server as the same notes; a second import adds none', async () => {
  const ids = await seed(env.server.origin);
  const source = await newDevice(env.browser, env.server.origin);
  // The save picker needs a person; without it the app falls back to a download.
  await source.context.addInitScript(() => Object.defineProperty(window, 'showSaveFilePicker',
    { value: undefined }));
  await signIn(source.page);
  await waitSynced(source.page);
  for (const [i, note] of NOTES.entries()) {
    if (!note.pinned) continue;
    const pin = `li[data-note-id="${ids[i]}"] .pin-button`;
    await source.page.click(pin);
    await source.page.locator(pin + '[aria-pressed="true"]').waitFor();
  }
  await waitSynced(source.page);
  const exported = comparable(await serverNotes(env.browser, env.server.origin));
  assert.equal(exported.filter((n) => n.pinned).length, NOTES.filter((n) => n.pinned).length);

  await openTransfer(source.page);
  // The export reads the local copy and the cached ZIP library: no network needed.
  await source.context.setOffline(true);
  const [download] = await Promise.all([source.page.waitForEvent('download'),
    source.page.click('#export-notes-button')]);
  assert.match(download.suggestedFilename(), /^Tarn notes \d{4}-\d{2}-\d{2}\.zip$/);
  const zipPath = path.join(mkdtempSync(path.join(tmpdir(), 'tarn-export-')), 'notes.zip');
  await download.saveAs(zipPath);
  await source.page.waitForFunction((n) => document.getElementById('transfer-status')
    .textContent === `Exported ${n} notes.`, NOTES.length);
  await source.context.close();

  fresh = await startServer();
  const target = await newDevice(env.browser, fresh.origin);
  await signIn(target.page);
  await openTransfer(target.page);
  await target.page.setInputFiles('#import-files', zipPath);
  await target.page.waitForFunction((n) => document.getElementById('transfer-status')
    .textContent === `Imported ${n} notes.`, NOTES.length);
  await waitSynced(target.page);
  assert.deepEqual(comparable(await serverNotes(env.browser, fresh.origin)), exported);

  await target.page.setInputFiles('#import-files', zipPath);
  await target.page.waitForFunction((n) => document.getElementById('transfer-status')
    .textContent === `Imported 0 notes, skipped ${n} files:`, NOTES.length);
  assert.equal(await target.page.locator('#transfer-skipped li').count(), NOTES.length);
  assert.equal((await serverNotes(env.browser, fresh.origin)).length, NOTES.length);
  assert.deepEqual(target.errors, []);
  await target.context.close();
  removeDir(path.dirname(zipPath));
});

test('a picked folder imports its Markdown files at any depth, and a dropped file imports', async () => {
  const folder = mkdtempSync(path.join(tmpdir(), 'tarn-folder-'));
  const files = {
    'journal/monday.md': '# Monday in the folder\n\nwalked\n',
    'journal/2026/deep.markdown': 'No heading here, deep in the folder\n',
    'todo.txt': '- plain text counts as Markdown\n',
    'photo.png': '\x89PNG',
  };
  for (const [name, text] of Object.entries(files)) {
    mkdirSync(path.dirname(path.join(folder, name)), { recursive: true });
    writeFileSync(path.join(folder, name), text);
  }
  const { page, context, errors } = await newDevice(env.browser, env.server.origin);
  await signIn(page, { path: '/preferences/export' });
  await page.locator('#import-folder-button').waitFor({ state: 'visible' });
  await waitSynced(page);

  await page.setInputFiles('#import-folder', folder);
  await page.waitForFunction(() => document.getElementById('transfer-status').textContent ===
    'Imported 3 notes, skipped 1 file:');
  assert.deepEqual(await page.locator('#transfer-skipped li').allTextContents(),
    [path.basename(folder) + '/photo.png — not a Markdown file']);

  // What a drop hands over: a file item (the app takes folder entries when there are any).
  await page.evaluate(() => {
    const data = new DataTransfer();
    data.items.add(new File(['# Dropped in\n\nby hand\n'], 'dropped.md'));
    document.getElementById('import-drop').dispatchEvent(new DragEvent('drop',
      { dataTransfer: data, bubbles: true, cancelable: true }));
  });
  await page.waitForFunction(() => document.getElementById('transfer-status').textContent ===
    'Imported 1 note.');
  await waitSynced(page);
  const titles = (await serverNotes(env.browser, env.server.origin)).map((n) => n.title);
  for (const title of ['Monday in the folder', 'deep', 'todo', 'Dropped in']) {
    assert.ok(titles.includes(title), title);
  }
  assert.deepEqual(errors, []);
  await context.close();
  removeDir(folder);
});
