// Sessions and builds in a real browser: a sign-out made offline is finished on the server
// once it can be reached, and a server upgrade is noticed and installed through the
// service worker.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useServer, signedInDevice, startServer, createNote, waitSynced } from './harness.mjs';

const env = useServer();

test('signing out offline signs the session out on the server once it is reachable',
  async () => {
    const { context, page } = await signedInDevice(env);
    await waitSynced(page);
    await page.waitForFunction(() => !!navigator.serviceWorker.controller, null,
      { timeout: 15000 });
    await context.setOffline(true);
    await page.goto('/preferences/account');
    await page.locator('#preferences-dialog[open]').waitFor();
    await page.click('#sign-out-button');
    await page.locator('#login-screen').waitFor({ state: 'visible' });
    assert.match(await page.textContent('#login-notice'), /server sign-out is still pending/);
    assert.equal(await page.evaluate(() => localStorage.getItem('tarn-local-signout')), '1');
    // The cookie still works on the server until the app reaches it.
    assert.equal((await context.request.get('/api/check')).status(), 200);

    const logout = page.waitForRequest((r) => r.url().endsWith('/api/logout'));
    await context.setOffline(false);
    await logout;
    await page.waitForFunction(() => localStorage.getItem('tarn-local-signout') === null);
    assert.equal((await context.request.get('/api/check')).status(), 401);
    await context.close();
  });

test('a server upgrade shows "New version available." and Reload installs it', async () => {
  const { context, page, errors } = await signedInDevice(env);
  await createNote(page, { title: 'Kept across the upgrade', content: 'still here' });
  await waitSynced(page);
  await page.waitForFunction(() => !!navigator.serviceWorker.controller, null, { timeout: 15000 });
  const before = await page.getAttribute('meta[name="tarn-revision"]', 'content');

  // Same data, another build: the display name is part of the revision.
  const { port, dir } = env.server;
  await env.server.stop();
  env.server = await startServer({ dir, port, appName: 'Tarn Notes' });
  await page.evaluate(() => window.dispatchEvent(new Event('online')));
  const toast = page.locator('.toast:has-text("New version available.")');
  await toast.waitFor({ timeout: 20000 });
  await toast.locator('button:has-text("Reload")').click();
  // The reload swaps the document: the new head (and its revision) can be parsed before
  // the body holds the editor, so each element may be missing when this is checked.
  await page.waitForFunction((old) => {
    const meta = document.querySelector('meta[name="tarn-revision"]');
    const editor = document.getElementById('editor-screen');
    return meta && meta.content !== old && editor && !editor.hidden;
  }, before, { timeout: 30000 });
  assert.equal(await page.title(), 'Tarn Notes');
  assert.equal(await page.inputValue('#editor-source'), 'still here');
  await page.waitForTimeout(500);
  assert.equal(await toast.count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});
