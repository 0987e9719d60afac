// One damaged note in an encrypted vault never stops sync: a note's body envelope on the
// server is altered (still an envelope, but it fails authentication); a second device
// signs in fresh, finishes its first sync with every other note readable, lists the note
// as one it cannot decrypt, opens it to the explanation, deletes it, and keeps syncing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { useServer, newDevice, createNote, waitSynced } from './harness.mjs';
import { seedVault, fixtures } from './vault_support.mjs';

const env = useServer();
const F = fixtures.vault;

async function vaultDevice() {
  const device = await newDevice(env.browser, env.server.origin);
  await device.page.goto('/');
  await device.page.locator('#login-screen').waitFor({ state: 'visible' });
  await device.page.fill('#login-password', F.password);
  await device.page.click('#login-submit');
  await device.page.locator('#dashboard-screen').waitFor({ state: 'visible', timeout: 30000 });
  return device;
}

// Changes one character inside the ciphertext of the note's body file, keeping its shape.
function damageBody(id) {
  const file = path.join(env.server.dir, 'notes', '.tarn-vault', 'epoch-' + F.epoch,
    id + '.md.enc');
  const text = readFileSync(file, 'utf8');
  const at = text.indexOf('"ciphertext":"') + '"ciphertext":"'.length + 8;
  const swapped = text[at] === 'A' ? 'B' : 'A';
  writeFileSync(file, text.slice(0, at) + swapped + text.slice(at + 1));
}

const item = (page, id) => page.locator(`#note-list li[data-note-id="${id}"]`);

test('a note that no longer decrypts is listed, explained and deleted; sync goes on',
  async () => {
    await seedVault(env);
    const a = await vaultDevice();
    const ids = {};
    for (const name of ['kept', 'damaged', 'edited']) {
      ids[name] = await createNote(a.page, { title: 'Note ' + name, content: name + ' text' });
      await a.page.click('#editor-back');
      await a.page.locator('#dashboard-screen').waitFor({ state: 'visible' });
    }
    await waitSynced(a.page);
    damageBody(ids.damaged);

    const b = await vaultDevice();
    await waitSynced(b.page, 30000);
    for (const name of ['kept', 'edited']) {
      await item(b.page, ids[name]).locator(`.note-title:text-is("Note ${name}")`).waitFor();
    }
    const damaged = item(b.page, ids.damaged);
    await damaged.locator('.note-title:text-is("This note can\'t be decrypted")').waitFor();
    assert.notEqual((await damaged.locator('.note-meta').textContent()).trim(), '',
      'the note keeps its date');

    // It opens to the explanation alone; Delete removes it here and on the server.
    await damaged.locator('.note-link').click();
    await b.page.locator('#editor-conflict-text:has-text("can\'t be decrypted")').waitFor();
    assert.ok(await b.page.isHidden('#editor-source'), 'nothing to edit');
    assert.equal(await b.page.getAttribute('#editor-title', 'readonly'), '');
    await b.page.click('#editor-conflict-review:text-is("Delete note")');
    await b.page.locator('#confirm-dialog[open]').waitFor();
    await b.page.click('#confirm-ok');
    await b.page.locator('#dashboard-screen').waitFor({ state: 'visible' });
    await damaged.waitFor({ state: 'detached' });
    await waitSynced(b.page);
    const gone = await b.context.request.get('/api/notes/' + ids.damaged,
      { headers: { 'X-Tarn-Vault-Protocol': '1' } });
    assert.equal(gone.status(), 404);

    // The first device hears of the deletion, and its next edit reaches the second one.
    await item(a.page, ids.damaged).waitFor({ state: 'detached', timeout: 15000 });
    await item(a.page, ids.edited).locator('.note-link').click();
    await a.page.locator('#editor-screen').waitFor({ state: 'visible' });
    await a.page.fill('#editor-source', 'edited after the damage');
    await a.page.click('#editor-back');
    await waitSynced(a.page);
    await item(b.page, ids.edited).locator('.note-snippet:text-is("edited after the damage")')
      .waitFor({ timeout: 15000 });

    assert.deepEqual(a.errors, []);
    assert.deepEqual(b.errors, []);
    await a.context.close();
    await b.context.close();
  });
