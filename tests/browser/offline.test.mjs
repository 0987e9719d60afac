// Offline in a real browser: after one online visit the service worker serves the app with
// the network off, edits and new notes are kept on the device, and once the network is
// back the server receives every change and another device sees them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useServer, signedInDevice, createNote, waitSynced, serverNotes } from './harness.mjs';

const env = useServer();

const toastTexts = (page) => page.$$eval('#toast-region .toast-text',
  (nodes) => nodes.map((n) => n.textContent));

test('the app loads offline, keeps edits, and syncs them when the network returns', async () => {
  const laptop = await signedInDevice(env);
  const { page, context } = laptop;
  const trip = await createNote(page, { title: 'Trip', content: 'day 1\n' });
  await page.click('#editor-back');
  await waitSynced(page);
  await page.waitForFunction(() => !!navigator.serviceWorker.controller, null, { timeout: 15000 });

  await context.setOffline(true);
  await page.reload();
  await page.locator('#dashboard-screen').waitFor({ state: 'visible' });
  await page.locator('.toast[data-key="sync"]').waitFor();
  assert.match(await page.textContent('.toast[data-key="sync"] .toast-text'),
    /^(You're offline|Working offline)\. (Changes|Your changes) are saved on this device\.$/);
  // Start-up tries a sync first; the status settles on Offline once that fails, and the
  // newer offline message took the place of the older one.
  await page.waitForFunction(() =>
    document.querySelector('#dashboard-screen [data-sync-status]')?.textContent === 'Offline',
  null, { timeout: 15000 });
  assert.equal((await toastTexts(page)).filter((t) => /offline/i.test(t)).length, 1);

  await page.click(`li[data-note-id="${trip}"] .note-link`);
  await page.locator('#editor-screen').waitFor({ state: 'visible' });
  await page.fill('#editor-source', 'day 1\nday 2 written on the train\n');
  await page.click('#editor-back');
  const idea = await createNote(page, { title: 'Offline idea', content: 'no network needed' });
  await page.click('#editor-back');
  await page.locator('#dashboard-screen').waitFor({ state: 'visible' });

  // A second offline start still shows everything, from the worker and the local store.
  await page.reload();
  await page.locator(`li[data-note-id="${idea}"]`).waitFor();
  let remote = await serverNotes(env.browser, env.server.origin);
  assert.deepEqual(remote.map((n) => n.title), ['Trip'], 'nothing reached the server yet');

  // The notice lasts a few seconds: watch for it from before the network returns, and
  // close it as soon as it shows.
  const backOnline = page.waitForFunction(() => document.querySelector(
    '.toast[data-key="sync"] .toast-text')?.textContent === 'Back online. Changes synced.',
  null, { timeout: 30000, polling: 50 });
  await context.setOffline(false);
  await backOnline;
  assert.deepEqual((await toastTexts(page)).filter((t) => /offline/i.test(t)), []);
  // Any notice can be closed.
  await page.click('.toast[data-key="sync"] .toast-close');
  assert.equal(await page.locator('.toast[data-key="sync"]').count(), 0);
  await waitSynced(page, 30000);
  remote = await serverNotes(env.browser, env.server.origin);
  const byTitle = Object.fromEntries(remote.map((n) => [n.title, n]));
  assert.equal(byTitle.Trip.content, 'day 1\nday 2 written on the train\n');
  assert.equal(byTitle.Trip.revision, 2);
  assert.equal(byTitle['Offline idea'].id, idea);
  assert.equal(byTitle['Offline idea'].content, 'no network needed');

  // Another device signs in and finds both notes.
  const phone = await signedInDevice(env, { viewport: { width: 375, height: 740 } });
  await phone.page.locator(`li[data-note-id="${idea}"]`).waitFor();
  await phone.page.click(`li[data-note-id="${trip}"] .note-link`);
  await phone.page.waitForFunction(() => document.getElementById('editor-source').value
    .includes('train'));
  assert.deepEqual(laptop.errors, []);
  assert.deepEqual(phone.errors, []);
  await phone.context.close();
  await context.close();
});

test('the encryption help page comes from this server and opens offline too', async () => {
  const { page, context } = await signedInDevice(env);
  await waitSynced(page);
  await page.waitForFunction(() => !!navigator.serviceWorker.controller, null, { timeout: 15000 });
  await page.goto('/preferences/encryption');
  const link = page.locator('#preferences-dialog a:has-text("Learn More")');
  assert.equal(await link.evaluate((a) => a.href), env.server.origin + '/docs/encryption.html');

  await context.setOffline(true);
  const [help] = await Promise.all([context.waitForEvent('page'), link.click()]);
  await help.waitForLoadState();
  assert.equal(await help.textContent('h1'), 'Encryption and recovery keys');
  assert.equal(await help.locator('#app').count(), 0, 'the help page, not the application');
  // Its stylesheet came along: the column is laid out, not a bare page.
  assert.equal(await help.$eval('.docs-main', (m) => getComputedStyle(m).maxWidth), '704px');
  await context.setOffline(false);
  await context.close();
});
