// Turning encryption on and starting a new empty vault, done by the real app in Chromium
// against the real server: a plaintext instance whose migration is broken off, taken up
// again after a reload and finished, with nothing of a canary note left in the server's
// files and the notes readable after an unlock; then a vault replaced by an empty one from
// the sign-in screen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, lstatSync } from 'node:fs';
import path from 'node:path';
import { useServer, newDevice, signIn, password, waitSynced } from './harness.mjs';
import { rawStore, seedVault } from './vault_support.mjs';

const env = useServer();
const CANARY = 'canary-5e1f-plaintext-trace';
const ENCRYPTION_PASSWORD = 'violet kettle orbits under 7 quiet plums';
const NEW_PASSWORD = 'amber lantern drifts past 4 sleepy herons';
const setupStep = (name) => '#vault-setup-dialog [data-step="' + name + '"]';

// Every file below dir that holds needle.
function filesHolding(dir, needle) {
  const found = [];
  for (const entry of readdirSync(dir)) {
    const full = path.join(dir, entry);
    const info = lstatSync(full);
    if (info.isDirectory()) found.push(...filesHolding(full, needle));
    else if (info.isFile() && readFileSync(full).includes(needle)) found.push(full);
  }
  return found;
}

async function seedNotes() {
  const context = await env.browser.newContext({ baseURL: env.server.origin });
  const login = await context.request.post('/api/login', { data: { password } });
  assert.ok(login.ok());
  const notes = [
    { title: 'Groceries', tags: 'home', content: 'eggs\nbread' },
    { title: 'Secret ' + CANARY, tags: 'private, x', content: 'The code is ' + CANARY + '.' },
    { title: 'Plans', tags: '', content: '# Spring\n\n- travel ünd more' },
    { title: 'Empty', tags: '', content: '' },
  ];
  for (const note of notes) {
    const reply = await context.request.post('/api/notes', { data: note });
    assert.ok(reply.ok(), 'seed note: ' + reply.status());
  }
  await context.close();
}

// The recovery-key dialog: read the words and type them back. Resolves to the words.
async function confirmRecoveryKey(page) {
  await page.locator('#recovery-key-dialog[open]').waitFor();
  const words = await page.locator('#recovery-key-words li').allTextContents();
  assert.equal(words.length, 24);
  await page.click('#recovery-key-next');
  for (const word of words) {
    await page.fill('#recovery-key-confirm-word', word);
    await page.press('#recovery-key-confirm-word', 'Enter');
  }
  await page.locator('#recovery-key-dialog:not([open])').waitFor({ state: 'attached' });
  return words;
}

const listedTitles = (page) => page.locator('#note-list li').allTextContents();

test('encryption turned on by the app: broken off, resumed after a reload, then encrypted ' +
  'for good', async () => {
  await seedNotes();
  const { page, context, errors } = await newDevice(env.browser, env.server.origin);
  await signIn(page);
  await page.locator('#note-list li').nth(3).waitFor();

  // The third note's staging never reaches the server: the run stops there.
  let staged = 0;
  await page.route('**/api/vault/migration/stage', (route) => (++staged === 3 ? route.abort()
    : route.continue()));
  await page.goto('/preferences/encryption');
  await page.click('[data-vault-setup]');
  await page.fill(setupStep('password') + ' input[name="server"]', password);
  await page.click(setupStep('password') + ' button[type="submit"]');
  await page.fill(setupStep('choose') + ' input[name="new"]', ENCRYPTION_PASSWORD);
  await page.fill(setupStep('choose') + ' input[name="repeat"]', ENCRYPTION_PASSWORD);
  await page.click(setupStep('choose') + ' button[type="submit"]');
  const words = await confirmRecoveryKey(page);
  await page.locator(setupStep('progress') + ' [data-error]:not([hidden])').waitFor();
  assert.equal(await page.textContent(setupStep('progress') + ' [data-error]'),
    'Conversion stopped. Your original notes remain available for retry.');
  assert.equal(await page.textContent(setupStep('progress') + ' [data-count]'), '2 of 4');
  await page.unroute('**/api/vault/migration/stage');

  // A reload: the sign-in asks for the Tarn password, then the setup goes on where the
  // server stands, with the secrets chosen before.
  await page.reload();
  await page.locator('#login-notice:has-text("resume encryption")').waitFor();
  await page.fill('#login-password', password);
  await page.click('#login-submit');
  await page.locator(setupStep('resume')).waitFor();
  assert.ok(await page.isHidden(setupStep('resume') + ' [data-start-only]'));
  await page.fill(setupStep('resume') + ' input[name="password"]', ENCRYPTION_PASSWORD);
  await page.fill(setupStep('resume') + ' textarea[name="recovery"]', words.join(' '));
  await page.click(setupStep('resume') + ' button[type="submit"]');
  await page.locator(setupStep('done')).waitFor();
  assert.equal(await page.textContent(setupStep('progress') + ' [data-count]'), '4 of 4');
  await page.click(setupStep('done') + ' [data-cancel]');
  await page.locator('#note-list li:has-text("Secret ' + CANARY + '")').waitFor();

  // Nothing plaintext is left on the server; the offline copy is sealed.
  assert.deepEqual(filesHolding(env.server.dir, CANARY), []);
  const boot = await (await page.request.get('/api/vault/bootstrap')).json();
  assert.equal(boot.mode, 'encrypted');
  const notes = await rawStore(page, 'notes');
  assert.equal(notes.length, 4);
  for (const record of notes) assert.deepEqual(Object.keys(record).sort(), ['id', 'vault_ciphertext']);

  // Usable: an edit syncs; after a reload the vault opens with the new password only.
  await page.click('#note-list li:has-text("Groceries")');
  await page.fill('#editor-source', 'eggs\nbread\nmilk');
  await waitSynced(page);
  await page.reload();
  await page.locator('#login-screen').waitFor({ state: 'visible' });
  await page.fill('#login-password', password);
  await page.click('#login-submit');
  await page.locator('#login-error:has-text("Wrong password")').waitFor();
  await page.fill('#login-password', ENCRYPTION_PASSWORD);
  await page.click('#login-submit');
  await page.locator('#editor-screen').waitFor({ state: 'visible' });
  assert.equal(await page.inputValue('#editor-source'), 'eggs\nbread\nmilk');
  await page.click('#editor-back');
  await page.click('#note-list li:has-text("Secret")');
  // The editor opens the note once it is read and decrypted, after the click returns.
  await page.waitForFunction((text) => document.getElementById('editor-source').value === text,
    'The code is ' + CANARY + '.');
  assert.deepEqual(errors, []);
  await context.close();
});

test('a new empty vault from the sign-in screen replaces the one nobody can open',
  async () => {
    const bootstrap = async () => (await fetch(env.server.origin + '/api/vault/bootstrap')).json();
    // The vault the first test made; without it (that test failed), the reference one.
    if ((await bootstrap()).mode !== 'encrypted') await seedVault(env);
    const before = await bootstrap();
    assert.equal(before.reset_available, true);
    const { page, context, errors } = await newDevice(env.browser, env.server.origin,
      { viewport: { width: 390, height: 760 } });
    await page.goto('/');
    await page.click('#login-reset');
    const form = '#vault-reset-dialog [data-step="reset"]';
    await page.fill(form + ' input[name="server"]', password);
    await page.fill(form + ' input[name="new"]', NEW_PASSWORD);
    await page.fill(form + ' input[name="repeat"]', NEW_PASSWORD);
    await page.click(form + ' button[type="submit"]');
    await page.locator(form + ' [data-error]:has-text("cannot be recovered")').waitFor();
    await page.check(form + ' input[name="understood"]');
    await page.click(form + ' button[type="submit"]');
    await confirmRecoveryKey(page);
    const message = '#vault-reset-dialog [data-step="message"]';
    await page.locator(message + ':has-text("Your new, empty vault is ready.")').waitFor();
    await page.click(message + ' [data-cancel]');
    await page.locator('#dashboard-screen').waitFor({ state: 'visible' });
    await waitSynced(page);
    assert.equal((await listedTitles(page)).length, 0);

    const after = await (await page.request.get('/api/vault/bootstrap')).json();
    assert.equal(after.epoch, before.epoch + 1);
    assert.notEqual(after.vault_id, before.vault_id);
    await page.click('#new-note-button');
    await page.fill('#editor-title', 'First in the new vault');
    await page.fill('#editor-source', 'fresh');
    await waitSynced(page);
    assert.deepEqual(errors, []);
    await context.close();
  });
