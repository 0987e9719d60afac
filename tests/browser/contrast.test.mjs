// Colour contrast of the main screens in both themes, checked by axe-core in Chromium:
// sign-in with its error, the dashboard (with a note this device cannot decrypt and notes
// waiting on the server), the editor with its toolbar, details and preview, the placeholder
// note's explanation, the link dialog and the preferences. Every text must reach 4.5:1
// (3:1 when large).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { useServer, newDevice, signIn, createNote, waitSynced } from './harness.mjs';
import { localDatabase } from './vault_support.mjs';

const env = useServer();
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'),
  'utf8');

// The contrast failures on the page as it is now, one line each.
async function contrastFailures(page, screen) {
  // Evaluated through the debugging protocol, so the page's script policy does not apply.
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => (await window.axe.run(document, {
    runOnly: { type: 'rule', values: ['color-contrast'] }, resultTypes: ['violations'],
  })).violations);
  return violations.flatMap((v) => v.nodes.map((n) =>
    `${screen}: ${n.target.join(' ')}: ${(n.any[0] && n.any[0].message) || v.help}`));
}

// What a sync leaves for a note without text and for operations held while the server could
// not write their notes (held long enough not to go out during the test).
const placeholderID = 'c0ffee'.padEnd(32, '0');
const heldElsewhereID = 'feed'.padEnd(32, '0');
const held = (id, ops) => ({ key: 'heldSync:' + id, value: { note_id: id,
  code: 'note_file_recovery_blocked', error: 'note file recovery requires attention',
  since: '2026-01-01T00:00:00.000Z', attempts: 1, retry_at: '2999-01-01T00:00:00.000Z', ops } });
const placeholderRecords = [
  ['notes', 'put', { id: placeholderID, title: '', tags: '', content: '', revision: 2,
    pinned: false, pin_order: 0, created_at: '2026-01-01T00:00:00Z',
    updated_at: '2026-01-02T00:00:00Z', pending: false, undecryptable: true }],
  ['state', 'put', held(placeholderID, [{ type: 'note.delete', note_id: placeholderID,
    base_revision: 2 }])],
  ['state', 'put', held(heldElsewhereID, [{ type: 'note.save', note_id: heldElsewhereID,
    base_revision: 1, note: { title: 'Held note' } }])],
];

async function screensOf(page) {
  const failures = [];
  const check = async (screen) => failures.push(...await contrastFailures(page, screen));

  await page.goto('/');
  await page.locator('#login-screen').waitFor({ state: 'visible' });
  await page.fill('#login-password', 'wrong');
  await page.click('#login-submit');
  await page.locator('#login-error').waitFor();
  await check('sign-in');

  await signIn(page);
  await createNote(page, { title: 'Contrast', tags: 'colour, checks', content:
    '# Heading\n\nText with a [link](https://example.com), `code` and\n\n> a quote\n\n' +
    '- [ ] a task\n' });
  await page.click('#editor-screen [data-view="split"]');
  if (await page.isHidden('#editor-details')) await page.click('#editor-details-toggle');
  await page.waitForFunction(() => document.querySelector('#editor-preview blockquote'));
  await check('editor');

  await page.click('#editor-toolbar [aria-label="Link"]');
  await page.fill('#link-href', 'not a link');
  await page.click('#link-ok');
  await page.locator('#link-error').waitFor();
  await check('link dialog');
  await page.click('#link-cancel');

  await localDatabase(page, placeholderRecords);
  await page.click('#editor-back');
  await page.locator('#dashboard-screen').waitFor({ state: 'visible' });
  await page.locator('#waiting-notes-list li').nth(1).waitFor();
  await check('dashboard with a note it cannot decrypt and notes waiting on the server');
  await page.click(`#note-list [data-note-id="${placeholderID}"] .note-link`);
  await page.locator('#editor-conflict-text:has-text("can\'t be decrypted")').waitFor();
  await check('a note it cannot decrypt');
  await page.click('#editor-back');
  await page.locator('#dashboard-screen').waitFor({ state: 'visible' });
  await page.click('.tag-chip:text("#colour")');
  await check('dashboard');

  for (const section of ['appearance', 'shortcuts', 'account']) {
    await page.goto('/preferences/' + section);
    await page.locator('#preferences-dialog[open]').waitFor();
    await check('preferences ' + section);
  }
  return failures;
}

test('every text of the main screens meets the contrast minimum in both themes', async () => {
  const all = [];
  for (const colorScheme of ['light', 'dark']) {
    const { context, page } = await newDevice(env.browser, env.server.origin);
    await page.emulateMedia({ colorScheme });
    all.push(...(await screensOf(page)).map((line) => colorScheme + ' · ' + line));
    await waitSynced(page);
    await context.close();
  }
  assert.deepEqual(all, []);
});

test('the dark theme chosen in the preferences reaches it too', async () => {
  const { context, page } = await newDevice(env.browser, env.server.origin);
  await page.emulateMedia({ colorScheme: 'light' });
  await signIn(page);
  await page.goto('/preferences/appearance');
  await page.locator('#preferences-dialog[open]').waitFor();
  await page.selectOption('[data-pref="theme"]', 'dark');
  assert.equal(await page.evaluate(() => document.documentElement.className.includes('theme-dark')),
    true);
  const failures = await contrastFailures(page, 'preferences, dark by choice');
  await page.click('#preferences-dialog [data-close]');
  await createNote(page, { title: 'Dark', content: 'text' });
  if (await page.isHidden('#editor-details')) await page.click('#editor-details-toggle');
  failures.push(...await contrastFailures(page, 'editor, dark by choice'));
  assert.deepEqual(failures, []);
  // The theme is a synced preference: put it back for other tests of this server.
  await page.goto('/preferences/appearance');
  await page.locator('#preferences-dialog[open]').waitFor();
  await page.selectOption('[data-pref="theme"]', '');
  await waitSynced(page);
  await context.close();
});
