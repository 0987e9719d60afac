// The everyday path in a real browser: sign in, create and edit notes, search, pin,
// delete, reload and find everything again; the server holds what the page shows. A list
// redrawn by a sync leaves the items it did not change in place.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useServer, newDevice, signedInDevice, createNote, waitSynced, serverNotes } from './harness.mjs';

const env = useServer();

const listedTitles = (page) => page.$$eval('#note-list .note-title', (nodes) =>
  nodes.map((n) => n.textContent));

// The list is drawn after the screen shows (and search redraws it once typing pauses):
// wait for it to show exactly titles.
async function expectListed(page, titles) {
  await page.waitForFunction((wanted) => JSON.stringify(Array.from(
    document.querySelectorAll('#note-list .note-title'), (n) => n.textContent)) === wanted,
  JSON.stringify(titles), { timeout: 15000 }).catch(() => {});
  assert.deepEqual(await listedTitles(page), titles);
}

test('a wrong password is refused with the sign-in message', async () => {
  const { context, page } = await newDevice(env.browser, env.server.origin);
  await page.goto('/');
  await page.locator('#login-screen').waitFor({ state: 'visible' });
  await page.fill('#login-password', 'not the password');
  await page.click('#login-submit');
  await page.locator('#login-error').waitFor({ state: 'visible' });
  assert.equal(await page.textContent('#login-error'), 'Wrong password');
  await context.close();
});

test('sign in, write, search, pin, delete, and find it all after a reload', async () => {
  const { context, page, errors } = await signedInDevice(env);

  const groceries = await createNote(page, { title: 'Groceries', content: '- milk\n- bread\n',
    tags: 'home, lists' });
  await page.click('#editor-back');
  await createNote(page, { title: 'Project plan', content: '# Plan\n\nShip it.\n' });
  await page.fill('#editor-source', '# Plan\n\nShip it on Friday.\n');
  await page.click('#editor-back');
  await page.locator('#dashboard-screen').waitFor({ state: 'visible' });
  await expectListed(page, ['Project plan', 'Groceries']);

  // Search runs over titles, tags and text; the tag bar filters by tag.
  await page.fill('#search-input', 'friday');
  await expectListed(page, ['Project plan']);
  await page.fill('#search-input', '');
  await expectListed(page, ['Project plan', 'Groceries']);
  await page.click('.tag-chip:text("#lists")');
  await expectListed(page, ['Groceries']);
  await page.click('.tag-chip:text("All")');

  // Pinning moves a note to the top.
  await page.click(`li[data-note-id="${groceries}"] .pin-button`);
  await page.waitForFunction(() => document.querySelector('#note-list .note-title')
    .textContent === 'Groceries');
  await waitSynced(page);

  let remote = await serverNotes(env.browser, env.server.origin);
  const byTitle = Object.fromEntries(remote.map((n) => [n.title, n]));
  assert.equal(byTitle['Project plan'].content, '# Plan\n\nShip it on Friday.\n');
  assert.equal(byTitle.Groceries.tags, 'home,lists');
  assert.equal(byTitle.Groceries.pinned, true);

  await page.reload();
  await page.locator('#dashboard-screen').waitFor({ state: 'visible' });
  await expectListed(page, ['Groceries', 'Project plan']);

  // Delete from the editor, confirmed in the dialog.
  await page.click(`li[data-note-id="${groceries}"] .note-link`);
  await page.locator('#editor-screen').waitFor({ state: 'visible' });
  assert.equal(await page.inputValue('#editor-source'), '- milk\n- bread\n');
  if (await page.isHidden('#editor-details')) await page.click('#editor-details-toggle');
  await page.click('#editor-delete');
  await page.click('#confirm-ok');
  await page.locator('#dashboard-screen').waitFor({ state: 'visible' });
  await waitSynced(page);
  remote = await serverNotes(env.browser, env.server.origin);
  assert.deepEqual(remote.map((n) => n.title), ["Project plan"], JSON.stringify(remote));

  await page.reload();
  await page.locator('#dashboard-screen').waitFor({ state: 'visible' });
  await expectListed(page, ['Project plan']);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a note link opens the editor directly and Back leads to the dashboard', async () => {
  const { context, page } = await signedInDevice(env);
  const id = await createNote(page, { title: 'Deep link', content: 'reached directly' });
  await waitSynced(page);
  await page.goto('/' + id);
  await page.locator('#editor-screen').waitFor({ state: 'visible' });
  assert.equal(await page.inputValue('#editor-source'), 'reached directly');
  await page.goBack();
  await page.locator('#dashboard-screen').waitFor({ state: 'visible' });
  assert.equal(new URL(page.url()).pathname, '/');

  await page.goto('/preferences/about');
  await page.locator('#preferences-dialog[open]').waitFor();
  assert.match(await page.textContent('#version-label'), /^v3\.1\.3$/);
  await page.goBack();
  await page.waitForFunction(() => !document.getElementById('preferences-dialog').open);
  await context.close();
});

test('search: "/" goes to the field, the list follows the typing, arrows and Enter open',
  async () => {
    const { context, page, errors } = await signedInDevice(env);
    for (const [title, content] of [['Alpha recipe', 'flour'], ['Beta recipe', 'sugar'],
      ['Gamma notes', 'flour and sugar']]) {
      const reply = await context.request.post('/api/notes', { data: { title, content } });
      assert.equal(reply.status(), 200);
    }
    await page.locator('#note-list li', { hasText: 'Alpha recipe' }).waitFor({ timeout: 10000 });
    await page.locator('#note-list li', { hasText: 'Gamma notes' }).waitFor({ timeout: 10000 });
    await page.click('#dashboard-screen .topbar-brand');
    await page.keyboard.press('/');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'search-input');
    await page.keyboard.type('recipe');
    await page.waitForFunction(() => document.querySelectorAll('#note-list li').length === 2);
    const titles = await listedTitles(page);
    assert.deepEqual(titles.slice().sort(), ['Alpha recipe', 'Beta recipe']);
    const focusedTitle = () => page.evaluate(() =>
      document.activeElement.querySelector('.note-title')?.textContent ?? document.activeElement.id);
    await page.keyboard.press('ArrowDown');
    assert.equal(await focusedTitle(), titles[0]);
    await page.keyboard.press('ArrowDown');
    assert.equal(await focusedTitle(), titles[1]);
    await page.keyboard.press('ArrowDown');
    assert.equal(await focusedTitle(), titles[1], 'the last one stays');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowUp');
    assert.equal(await focusedTitle(), 'search-input');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.locator('#editor-screen').waitFor({ state: 'visible' });
    assert.equal(await page.inputValue('#editor-title'), titles[0]);
    assert.deepEqual(errors, []);
    await context.close();
  });

test('a redraw keeps the items it did not change, so a click held across a sync opens the note',
  async () => {
    const { context, page, errors } = await signedInDevice(env);
    const create = async (title) => (await (await context.request.post('/api/notes',
      { data: { title, content: 'text' } })).json());
    const held = await create('Held under the pointer');
    const other = await create('Changed elsewhere');
    const link = page.locator(`li[data-note-id="${held.id}"] .note-link`);
    await link.waitFor({ timeout: 10000 });
    await page.locator(`li[data-note-id="${other.id}"]`).waitFor({ timeout: 10000 });
    // Pinned, the held note keeps its place when the other one becomes the newest.
    await page.click(`li[data-note-id="${held.id}"] .pin-button`);
    await page.waitForFunction((id) =>
      document.querySelector('#note-list li')?.dataset.noteId === id, held.id);
    await waitSynced(page);

    await page.evaluate((id) => {
      window.heldItem = document.querySelector(`li[data-note-id="${id}"]`);
    }, held.id);
    await link.hover();
    await page.mouse.down();
    const changed = await context.request.post('/api/notes', { data: { id: other.id,
      title: 'Changed elsewhere, again', content: 'more text', base_revision: other.revision } });
    assert.equal(changed.status(), 200);
    await page.locator('#note-list .note-title', { hasText: 'Changed elsewhere, again' })
      .waitFor({ timeout: 10000 });
    assert.ok(await page.evaluate((id) => window.heldItem ===
      document.querySelector(`li[data-note-id="${id}"]`), held.id), 'the held item was replaced');
    await page.mouse.up();
    await page.locator('#editor-screen').waitFor({ state: 'visible', timeout: 15000 });
    assert.equal(new URL(page.url()).pathname, '/' + held.id);
    assert.deepEqual(errors, []);
    await context.close();
  });
