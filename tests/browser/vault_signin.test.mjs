// Signing in to an encrypted vault in a real browser against the real server (seeded with
// the reference fixtures): by password with "stay signed in", by recovery key in its
// forms, the lock that follows a revoked session, and both credential changes made in the
// preferences, checked afterwards by the independent reference.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useServer, newDevice, password } from './harness.mjs';
import { seedVault, fixtures, rawStore } from './vault_support.mjs';
import * as ref from '../vault-ref/ref.mjs';

const env = useServer();
const F = fixtures.vault;

const shown = (page, id) => page.locator('#' + id).waitFor({ state: 'visible' });

async function device() {
  const d = await newDevice(env.browser, env.server.origin);
  await d.page.goto('/');
  await shown(d.page, 'login-screen');
  return d;
}

async function signIn(page, password, { remember = false } = {}) {
  if (remember) await page.check('#login-remember');
  await page.fill('#login-password', password);
  await page.click('#login-submit');
}

async function signedIn(page) {
  await shown(page, 'dashboard-screen');
}

const keyRecords = async (page) => (await rawStore(page, 'keys')).map((r) => r.id).sort();

test('password sign-in with "stay signed in": the next start resumes; signing out forgets',
  async () => {
    await seedVault(env);
    const { page, context, errors } = await device();
    // Every API request of an encrypted vault but the vault's own carries the protocol
    // header (the event stream cannot carry headers; the server does not ask it to).
    const unmarked = [];
    page.on('request', (request) => {
      const { pathname } = new URL(request.url());
      if (!pathname.startsWith('/api/') || pathname === '/api/events') return;
      const marked = request.headers()['x-tarn-vault-protocol'] === '1';
      if (marked === pathname.startsWith('/api/vault/')) unmarked.push(pathname);
    });
    assert.ok(await page.isVisible('#login-remember-row'));
    await signIn(page, F.password, { remember: true });
    await signedIn(page);
    assert.deepEqual(await keyRecords(page), ['bootstrap', 'root', 'wrappers']);

    const checked = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/check');
    await page.reload();
    await signedIn(page);
    assert.ok(await page.isHidden('#login-screen'));
    await checked;
    assert.deepEqual(unmarked, [], 'requests with the wrong protocol header');

    await page.goto('/preferences/account');
    await page.locator('#preferences-dialog[open]').waitFor();
    await page.click('#sign-out-button');
    await shown(page, 'login-screen');
    assert.deepEqual(await keyRecords(page), ['bootstrap', 'wrappers']);
    await page.reload();
    await shown(page, 'login-screen');
    assert.deepEqual(errors, []);
    await context.close();
  });

test('recovery sign-in: loose capitals and spaces, the compact form; other words refused',
  async () => {
    await seedVault(env);
    const spaced = F.recovery_words.toUpperCase().split(' ').join('  ');
    for (const words of [spaced, F.recovery_compact]) {
      const { page, context } = await device();
      await page.click('#login-recovery');
      await page.locator('#recovery-signin-dialog[open]').waitFor();
      await page.fill('#recovery-signin-words', words);
      await page.click('#recovery-signin-submit');
      await signedIn(page);
      assert.ok(await page.isHidden('#recovery-signin-dialog'));
      await context.close();
    }
    const { page, context } = await device();
    await page.click('#login-recovery');
    const cases = [
      [fixtures.changed.recovery_words,
        'That recovery key did not unlock your notes. Check the words and their order.'],
      [F.recovery_words.split(' ').slice(1).join(' '), 'Enter the 24 words from your recovery key.'],
    ];
    for (const [words, message] of cases) {
      await page.fill('#recovery-signin-words', words);
      await page.click('#recovery-signin-submit');
      await page.locator(`#recovery-signin-error:has-text("${message}")`).waitFor();
    }
    await context.close();
  });

test('a revoked session locks the vault after a fresh look at the bootstrap', async () => {
  await seedVault(env);
  const { page, context } = await device();
  await signIn(page, F.password, { remember: true });
  await signedIn(page);
  // This browser's session ends on the server (as a sign-out from another device would).
  // The end of the event stream may already send the app to look; otherwise coming back
  // online does. Either way the lock reloads the page, which may cut the nudge short.
  const looked = page.waitForRequest((r) => r.url().endsWith('/api/vault/bootstrap'));
  assert.equal((await context.request.post('/api/logout')).status(), 204);
  await page.evaluate(() => window.dispatchEvent(new Event('online'))).catch(() => {});
  await looked;
  await shown(page, 'login-screen');
  assert.deepEqual(await keyRecords(page), ['bootstrap', 'wrappers'], 'the key is forgotten');
  await context.close();
});

async function openEncryption(page, button) {
  await page.click('#open-preferences-button');
  await page.locator('#preferences-dialog[open]').waitFor();
  await page.click('.preferences-nav [data-section="encryption"]');
  await page.click(`[data-encryption-detail="${button}"]`);
}

async function serverKeys(context) {
  return (await context.request.get('/api/vault/keys')).json();
}

test('a new encryption password keeps the vault key and signs the other devices out',
  async () => {
    await seedVault(env);
    const a = await device();
    await signIn(a.page, F.password);
    await signedIn(a.page);
    const b = await device();
    await signIn(b.page, F.password);
    await signedIn(b.page);

    const fresh = 'orchard lantern velvet 93 quietly';
    await openEncryption(a.page, 'passphrase');
    const form = a.page.locator('#vault-passphrase-form');
    await form.locator('input[name="current"]').fill(F.password);
    await form.locator('input[name="new"]').fill(fresh);
    await form.locator('[data-strength]:has-text("Strong password")').waitFor();
    await form.locator('input[name="repeat"]').fill(fresh);
    await form.locator('button[type="submit"]').click();
    await a.page.locator('.toast-text:has-text("Encryption password changed.")')
      .waitFor({ timeout: 30000 });
    assert.ok(await form.isHidden());
    assert.equal((await a.context.request.get('/api/check')).status(), 200, 'signed in again');
    assert.equal((await b.context.request.get('/api/check')).status(), 401, 'others signed out');

    const keys = await serverKeys(a.context);
    const boot = await (await a.context.request.get('/api/vault/bootstrap')).json();
    const cred = await ref.passwordCredential(fresh, boot.kdf, F.vault_id);
    assert.equal(ref.hex(await ref.openEnvelope(cred.wrapKey, keys.wrapped_key,
      ref.contexts.wrap(F.vault_id))), F.vault_key_hex);
    assert.deepEqual(keys.wrapped_recovery_key, F.wrapped_recovery_key, 'recovery untouched');

    const c = await device();
    await signIn(c.page, F.password);
    await c.page.locator('#login-error:has-text("Wrong password")').waitFor();
    await signIn(c.page, fresh);
    await signedIn(c.page);
    for (const d of [a, b, c]) await d.context.close();
  });

test('a new recovery key is shown, typed back, and is the only one that unlocks', async () => {
  await seedVault(env);
  const a = await device();
  await signIn(a.page, F.password);
  await signedIn(a.page);
  await openEncryption(a.page, 'recovery');
  const form = a.page.locator('#vault-recovery-form');
  await form.locator('input[name="current"]').fill(F.password);
  await form.locator('button[type="submit"]').click();
  await a.page.locator('#recovery-key-dialog[open]').waitFor({ timeout: 30000 });
  const words = await a.page.$$eval('#recovery-key-words li', (items) =>
    items.map((li) => li.textContent));
  assert.equal(words.length, 24);
  await a.page.click('#recovery-key-next');
  for (const word of words) {
    await a.page.fill('#recovery-key-confirm-word', word);
    await a.page.click('#recovery-key-confirm-next');
  }
  await a.page.locator('.toast-text:has-text("New recovery key saved.")')
    .waitFor({ timeout: 30000 });
  const keys = await serverKeys(a.context);
  const cred = await ref.recoveryCredential(await ref.entropyOf(words.join(' ')), F.vault_id);
  assert.equal(ref.hex(await ref.openEnvelope(cred.wrapKey, keys.wrapped_recovery_key,
    ref.contexts.wrap(F.vault_id))), F.vault_key_hex);

  const c = await device();
  await c.page.click('#login-recovery');
  await c.page.fill('#recovery-signin-words', F.recovery_words);
  await c.page.click('#recovery-signin-submit');
  await c.page.locator('#recovery-signin-error:has-text("did not unlock")').waitFor();
  await c.page.fill('#recovery-signin-words', words.join(' '));
  await c.page.click('#recovery-signin-submit');
  await signedIn(c.page);
  for (const d of [a, c]) await d.context.close();
});

test('start-up in the vault\'s passing modes: preparing asks for the Tarn password, cleaning ' +
  'unlocks like an encrypted vault', async () => {
  await seedVault(env, { mode: 'preparing' });
  let d = await device();
  await d.page.locator('#login-notice:has-text("Sign in with your current Tarn password to ' +
    'resume encryption.")').waitFor();
  assert.ok(await d.page.isHidden('#login-recovery'), 'no vault to unlock yet');
  await signIn(d.page, password);
  await signedIn(d.page);
  assert.deepEqual(await keyRecords(d.page), []);
  assert.deepEqual(d.errors, []);
  await d.context.close();

  await seedVault(env, { mode: 'cleaning' });
  d = await device();
  assert.ok(await d.page.isVisible('#login-recovery'));
  await signIn(d.page, F.password);
  await signedIn(d.page);
  const [marker] = (await rawStore(d.page, 'state')).filter((r) => r.key === 'vault-local-format');
  assert.deepEqual(marker, { key: 'vault-local-format', value: 1, vaultID: F.vault_id, epoch: 1 });
  assert.deepEqual(d.errors, []);
  await d.context.close();
});
