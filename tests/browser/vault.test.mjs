// The encrypted vault in a real browser, against a server holding the reference fixtures'
// vault: the Argon2id worker and the key hierarchy under the page's security policy, the
// sign-in refused by the server and never retried offline, the offline unlock from the
// cached wraps, and the conversion of the offline copy, broken off and resumed. What the
// app stores is opened again by the independent reference.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useServer, newDevice } from './harness.mjs';
import { seedVault, fixtures, localDatabase, rawStore, cachedKeys } from './vault_support.mjs';
import * as ref from '../vault-ref/ref.mjs';

const env = useServer();
const F = fixtures.vault;
const LOCAL_KEY = ref.unhex(F.local_key_hex);

// The vault row goes in once, before the first test needs the server.
let seeded = null;
const vaultServer = () => {
  if (!seeded) seeded = seedVault(env);
  return seeded;
};

async function liveBootstrap() {
  await vaultServer();
  return (await fetch(env.server.origin + '/api/vault/bootstrap')).json();
}

function plainNote(id, title, content) {
  return { id, title, tags: 'kept', content, revision: 1, pinned: false, pin_order: 0,
    created_at: '2024-05-01T10:00:00Z', updated_at: '2024-05-01T10:00:00Z', pending: false,
    base_revision: null, base_title: null, base_tags: null, base_content: null };
}

// A device that visited once: the service worker holds the app, and the local database
// holds the given records (planted before the app's first start here).
async function deviceWith(records) {
  const device = await newDevice(env.browser, env.server.origin);
  await device.page.goto('/manifest.json');
  await localDatabase(device.page, records);
  await device.page.goto('/');
  await device.page.locator('#login-screen').waitFor({ state: 'visible' });
  await device.page.waitForFunction(() => !!navigator.serviceWorker.controller, null,
    { timeout: 15000 });
  return device;
}

async function signIn(page, password) {
  await page.fill('#login-password', password);
  await page.click('#login-submit');
}

const marker = async (page) => (await rawStore(page, 'state'))
  .find((r) => r.key === 'vault-local-format');

test('the Argon2id worker and the key hierarchy give the reference proof in Chromium',
  async () => {
    await vaultServer();
    const { page, context, errors } = await newDevice(env.browser, env.server.origin);
    await page.goto('/');
    await page.locator('#login-screen').waitFor({ state: 'visible' });
    const proof = await page.evaluate(async (f) => {
      const root = await TarnVaultKDF.deriveInWorker({ Worker }, f.password, f.kdf);
      return (await TarnVaultKeys.create(crypto.subtle).credential(root, f.vault_id)).proof;
    }, F);
    assert.equal(proof, F.auth_proof);
    assert.deepEqual(errors, []);
    await context.close();
  });

test('a refused sign-in is final; with the network gone the cached wraps unlock', async () => {
  const boot = await liveBootstrap();
  const { page, context, errors } = await deviceWith([
    ...cachedKeys(boot).map((r) => ['keys', 'put', r]),
    ['notes', 'put', plainNote('kept-here', 'Kept on this device', 'written before the vault')],
  ]);
  assert.ok(await page.isVisible('#login-remember-row'));
  assert.ok(await page.isVisible('#login-recovery'));

  // Online, a wrong password: the server refuses the proof, and that is the end of it.
  const sent = page.waitForRequest((r) => r.url().endsWith('/api/login'));
  await signIn(page, 'not the password');
  const body = JSON.parse((await sent).postData());
  assert.deepEqual(Object.keys(body), ['proof']);
  assert.match(body.proof, /^[A-Za-z0-9_-]{43}$/);
  await page.locator('#login-error:has-text("Wrong password")').waitFor();
  assert.equal(await marker(page), undefined, 'nothing was unlocked or converted');

  // The network goes: a wrong password cannot open the cached wrap either.
  await context.setOffline(true);
  await signIn(page, 'still not the password');
  await page.waitForFunction(() => document.getElementById('login-error').textContent ===
    'Wrong password' && !document.getElementById('login-submit').disabled);
  assert.equal(await marker(page), undefined);

  await signIn(page, F.password);
  await page.locator('li[data-note-id="kept-here"]').waitFor();
  assert.deepEqual(await marker(page), { key: 'vault-local-format', value: 1,
    vaultID: F.vault_id, epoch: 1 });
  const [stored] = await rawStore(page, 'notes');
  assert.deepEqual(Object.keys(stored).sort(), ['id', 'vault_ciphertext']);
  const opened = await ref.openLocal(LOCAL_KEY, F.vault_id, 'notes', stored);
  assert.equal(opened.content, 'written before the vault');

  // Started again (still offline): nothing shows until the vault is unlocked.
  await page.reload();
  await page.locator('#login-screen').waitFor({ state: 'visible' });
  assert.ok(await page.isHidden('#dashboard-screen'));
  assert.equal(await page.locator('#note-list li').count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('an offline copy whose conversion was broken off is finished at the next unlock',
  async () => {
    const boot = await liveBootstrap();
    const sealedHalf = [];
    const plainHalf = [];
    for (let i = 0; i < 6; i++) {
      const note = plainNote('n' + i, 'Note ' + i, 'body ' + i);
      if (i % 2) plainHalf.push(note);
      else {
        sealedHalf.push(await ref.sealLocal(LOCAL_KEY,
          ref.unhex((i + 1).toString(16).padStart(48, '0')), F.vault_id, 'notes', note));
      }
    }
    const { page, context, errors } = await deviceWith([
      ...cachedKeys(boot).map((r) => ['keys', 'put', r]),
      ['state', 'put', { key: 'vault-local-format', value: 2, vaultID: F.vault_id, epoch: 1 }],
      ...sealedHalf.map((r) => ['notes', 'put', r]),
      ...plainHalf.map((r) => ['notes', 'put', r]),
    ]);
    await context.setOffline(true);
    await signIn(page, F.password);
    for (let i = 0; i < 6; i++) await page.locator(`li[data-note-id="n${i}"]`).waitFor();
    assert.equal((await marker(page)).value, 1);
    for (const record of await rawStore(page, 'notes')) {
      const note = await ref.openLocal(LOCAL_KEY, F.vault_id, 'notes', record);
      assert.equal(note.content, 'body ' + record.id.slice(1));
    }
    assert.deepEqual(errors, []);
    await context.close();
  });

test('a tab closed during the conversion leaves marker 2, and the copy is whole afterwards',
  async () => {
    const boot = await liveBootstrap();
    const count = 6000;
    const notes = Array.from({ length: count }, (_, i) => ['notes', 'put',
      plainNote('bulk' + String(i).padStart(5, '0'), 'Bulk ' + i, 'text '.repeat(40) + i)]);
    const first = await deviceWith([...cachedKeys(boot).map((r) => ['keys', 'put', r]),
      ...notes]);
    const watcher = await first.context.newPage();
    await watcher.goto('/manifest.json');
    await first.context.setOffline(true);
    await signIn(first.page, F.password);
    // As soon as the first records are sealed, the tab goes away.
    for (const deadline = Date.now() + 60000; ;) {
      const [head] = await localDatabase(watcher, [['notes', 'get', 'bulk00000']]);
      if (head && head.vault_ciphertext) break;
      assert.ok(Date.now() < deadline, 'the conversion never started');
    }
    await first.page.close();
    assert.equal((await marker(watcher)).value, 2);
    const raw = await rawStore(watcher, 'notes');
    const sealed = raw.filter((r) => r.vault_ciphertext).length;
    assert.ok(sealed > 0 && sealed < count, `the conversion was cut short (${sealed} of ${count} sealed)`);

    await watcher.goto('/');
    await watcher.locator('#login-screen').waitFor({ state: 'visible' });
    await signIn(watcher, F.password);
    await watcher.locator('#note-list li[data-note-id^="bulk"]').first()
      .waitFor({ timeout: 60000 });
    assert.equal((await marker(watcher)).value, 1);
    const after = await rawStore(watcher, 'notes');
    assert.equal(after.length, count);
    assert.ok(after.every((r) => r.vault_ciphertext && Object.keys(r).length === 2));
    const last = await ref.openLocal(LOCAL_KEY, F.vault_id, 'notes', after.at(-1));
    assert.equal(last.title, 'Bulk ' + (count - 1));
    await first.context.close();
  });

test('a new recovery key: the saved file, then every word typed back, pasting refused',
  async () => {
    await vaultServer();
    const { page, context, errors } = await newDevice(env.browser, env.server.origin);
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    await page.goto('/');
    await page.locator('#login-screen').waitFor({ state: 'visible' });
    const words = F.recovery_words.split(' ');
    const answer = page.evaluate((list) => {
      window.presented = TarnVaultDialogs.create({ doc: document, win: window })
        .presentRecoveryKey(list);
      return window.presented;
    }, words);
    await page.locator('#recovery-key-dialog[open]').waitFor();
    assert.deepEqual(await page.$$eval('#recovery-key-words li',
      (items) => items.map((li) => li.textContent)), words);

    const download = page.waitForEvent('download');
    await page.click('#recovery-key-save');
    const file = await download;
    assert.match(file.suggestedFilename(), /^tarn-recovery-key-\d{12}\.txt$/);
    const text = await new Promise((resolve, reject) => {
      file.createReadStream().then((stream) => {
        let data = '';
        stream.on('data', (chunk) => {
          data += chunk;
        });
        stream.on('end', () => resolve(data));
      }, reject);
    });
    assert.equal(text, ['Tarn recovery key',
      'Keep this file private. Anyone with these words can unlock your notes.', '',
      ...words.map((w, i) => `${i + 1}. ${w}`)].join('\n') + '\n');

    await page.click('#recovery-key-next');
    const input = page.locator('#recovery-key-confirm-word');
    await page.evaluate((w) => navigator.clipboard.writeText(w), words[0]);
    await input.focus();
    await page.keyboard.press('Control+V');
    assert.equal(await input.inputValue(), '');
    assert.match(await page.textContent('#recovery-key-confirm-error'), /pasting is turned off/);

    await input.fill('wrong');
    await page.click('#recovery-key-confirm-next');
    assert.equal(await page.textContent('#recovery-key-confirm-error'),
      'That is not word 1. Check the words you saved.');
    for (const [i, word] of words.entries()) {
      assert.equal(await page.textContent('#recovery-key-confirm-label'), `Word ${i + 1} of 24`);
      await input.fill(i % 5 ? word : word.toUpperCase());
      await page.click('#recovery-key-confirm-next');
    }
    assert.equal(await answer, true);
    assert.ok(await page.isHidden('#recovery-key-dialog'));
    assert.deepEqual(errors, []);
    await context.close();
  });
