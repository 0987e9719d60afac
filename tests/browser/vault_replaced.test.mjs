// A vault reset made on another device, met by a device that still held edits the server
// never received: the real app in Chromium keeps its offline copy and the key that opens
// it, offers those notes as a ZIP when the new vault is about to open, and only then
// discards the old copy.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { useServer, newDevice, password, createNote, waitSynced, removeDir } from './harness.mjs';
import { seedVault, fixtures, rawStore } from './vault_support.mjs';

const require = createRequire(import.meta.url);
const fflate = require('fflate');
const { read: readFrontMatter } = require('../../web/js/transfer/front-matter.js');

const env = useServer();
const F = fixtures.vault;
const R = fixtures.reset;
const dialog = '#vault-replaced-dialog';

const shown = (page, selector, timeout = 15000) =>
  page.locator(selector).waitFor({ state: 'visible', timeout });

async function signIn(page, secret) {
  await page.check('#login-remember');
  await page.fill('#login-password', secret);
  await page.click('#login-submit');
}

// The queued operations in this device's database (sealed: only their count is visible).
const queued = (page) => page.evaluate(() => new Promise((resolve) => {
  const open = indexedDB.open('tarn-offline');
  open.onsuccess = () => {
    const count = open.result.transaction('queue').objectStore('queue').count();
    count.onsuccess = () => {
      open.result.close();
      resolve(count.result);
    };
  };
}));

async function keyRecords(page) {
  const records = await rawStore(page, 'keys');
  return Object.fromEntries(records.map((r) => [r.id, r.id === 'bootstrap' ? r.value.vault_id
    : r.vault_id]));
}

function notesOfArchive(file) {
  return Object.values(fflate.unzipSync(new Uint8Array(readFileSync(file)))).map((bytes) => {
    const { fields, content } = readFrontMatter(new TextDecoder().decode(bytes));
    return { title: fields.title, content };
  }).sort((a, b) => a.title.localeCompare(b.title));
}

test('a device meeting a reset exports its unsynced notes before the new vault opens',
  async () => {
    await seedVault(env);
    const dir = mkdtempSync(path.join(tmpdir(), 'tarn-vault-replaced-'));
    const { page, context, errors } = await newDevice(env.browser, env.server.origin);
    // The save picker needs a person; without it the app falls back to a download.
    await context.addInitScript(() => Object.defineProperty(window, 'showSaveFilePicker',
      { value: undefined }));
    await page.goto('/');
    await shown(page, '#login-screen');
    await signIn(page, F.password);
    await shown(page, '#dashboard-screen');
    const synced = await createNote(page, { title: 'Synced first',
      content: 'as the server has it' });
    await page.click('#editor-back');
    await waitSynced(page);
    // The app may have to start afresh while the network is off.
    await page.waitForFunction(() => !!navigator.serviceWorker.controller, null,
      { timeout: 15000 });

    // Offline: one note edited, one written; both stay queued on this device.
    await context.setOffline(true);
    await page.click(`li[data-note-id="${synced}"] .note-link`);
    await shown(page, '#editor-screen');
    await page.fill('#editor-source', 'as the server has it\nand a line written offline');
    await page.click('#editor-back');
    await createNote(page, { title: 'Written offline', content: 'never reached the server' });
    await page.click('#editor-back');
    await shown(page, '#dashboard-screen');
    const deadline = Date.now() + 15000;
    while ((await queued(page)) < 2) {
      assert.ok(Date.now() < deadline, 'the offline edits were not queued');
      await page.waitForTimeout(150);
    }

    // Another device starts a new empty vault, as the app's reset form posts it.
    const other = await env.browser.newContext({ baseURL: env.server.origin });
    const reset = await other.request.post('/api/vault/reset', { data: {
      password, vault_id: R.vault_id, kdf_salt: R.kdf.salt, kdf_memory_kib: R.kdf.memoryKiB,
      kdf_iterations: R.kdf.iterations, auth_proof: R.auth_proof,
      recovery_proof: R.recovery_proof, wrapped_key: R.wrapped_key,
      wrapped_recovery_key: R.wrapped_recovery_key } });
    assert.equal(reset.status(), 200, await reset.text());
    await other.close();

    // The device learns that its session is gone (from its event stream, or from its first
    // request back online) and locks, keeping aside the key of the copy with the edits.
    await context.setOffline(false);
    await shown(page, '#login-screen', 30000);
    assert.deepEqual(await keyRecords(page), { replaced: F.vault_id, bootstrap: F.vault_id,
      wrappers: F.vault_id });
    await page.reload();
    await shown(page, '#login-screen');

    // Signing in to the new vault: the notes that would be lost, by count and title.
    await signIn(page, R.password);
    await shown(page, dialog, 30000);
    assert.match(await page.textContent(dialog + ' [data-summary]'), /has 2 notes from the/);
    assert.deepEqual(await page.locator(dialog + ' [data-titles] li').allTextContents(),
      ['Synced first', 'Written offline']);
    assert.ok(await page.isHidden('#dashboard-screen'));

    const [download] = await Promise.all([page.waitForEvent('download'),
      page.click(dialog + ' [data-action="export"]')]);
    const zip = path.join(dir, 'unsynced.zip');
    await download.saveAs(zip);
    assert.deepEqual(notesOfArchive(zip), [
      { title: 'Synced first', content: 'as the server has it\nand a line written offline' },
      { title: 'Written offline', content: 'never reached the server' },
    ]);
    await shown(page, dialog + ' [data-action="continue"]');

    // Discarding still asks, naming the count; then the new, empty vault opens.
    await page.click(dialog + ' [data-action="discard"]');
    await shown(page, '#confirm-dialog');
    assert.match(await page.textContent('#confirm-message'), /^Discard 2 notes /);
    await page.click('#confirm-ok');
    await shown(page, '#dashboard-screen', 30000);
    await waitSynced(page, 30000);
    assert.equal(await page.locator('#note-list li[data-note-id]').count(), 0);
    assert.deepEqual(await keyRecords(page), { root: R.vault_id, bootstrap: R.vault_id,
      wrappers: R.vault_id });
    const marker = (await rawStore(page, 'state')).find((r) => r.key === 'vault-local-format');
    assert.deepEqual([marker.vaultID, marker.epoch], [R.vault_id, F.epoch + 1]);
    assert.deepEqual(errors, []);
    await context.close();
    removeDir(dir);
  });
