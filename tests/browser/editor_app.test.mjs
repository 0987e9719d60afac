// The editor inside the application, against the real server: what is done in the preview
// (a ticked box, a dragged list item, a followed internal link) reaches the server through
// the ordinary save and sync, and the save command saves.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useServer, signedInDevice, waitSynced, createNote, serverNotes } from './harness.mjs';

const env = useServer();

async function writerWith(title, content) {
  const device = await signedInDevice(env);
  const id = await createNote(device.page, { title, content });
  await device.page.click('#editor-screen [data-view="split"]');
  await device.page.waitForFunction(() => {
    const source = document.getElementById('editor-source').value;
    return document.querySelectorAll('#editor-preview .preview-block').length > 0 &&
      window.getComputedStyle(document.getElementById('editor-preview')).display !== 'none' &&
      source.length > 0;
  });
  // Let the new note's save and sync finish first: the preview is drawn again when they
  // land, and a drag must not race that.
  await waitSynced(device.page);
  return Object.assign(device, { id });
}

async function serverNote(id) {
  return (await serverNotes(env.browser, env.server.origin)).find((n) => n.id === id);
}

const source = (page) => page.$eval('#editor-source', (t) => t.value);

test('ticking a task box in the preview changes the source and syncs it', async () => {
  const { page, context, errors, id } = await writerWith('Shopping', '- [ ] milk\n- [ ] bread [ ] rolls\n');
  await page.locator('#editor-preview input[type="checkbox"]').nth(1).click();
  assert.equal(await source(page), '- [ ] milk\n- [x] bread [ ] rolls\n');
  await waitSynced(page);
  assert.equal((await serverNote(id)).content, '- [ ] milk\n- [x] bread [ ] rolls\n');
  assert.deepEqual(errors, []);
  await context.close();
});

test('dragging a list item renumbers the list, and the server gets the new order', async () => {
  const { page, context, errors, id } = await writerWith('Steps', '1. one\n2. two\n3. three\n');
  const items = page.locator('#editor-preview li');
  await items.nth(2).hover();
  const grip = await items.nth(2).locator('.preview-drag-handle').boundingBox();
  const target = await items.nth(0).boundingBox();
  await page.mouse.move(grip.x + grip.width / 2, grip.y + grip.height / 2);
  await page.mouse.down();
  await page.mouse.move(target.x + 20, target.y + 2, { steps: 5 });
  assert.equal(await page.$eval('#editor-source', (t) => t.readOnly), true);
  await page.mouse.up();
  assert.equal(await page.$eval('#editor-source', (t) => t.readOnly), false);
  assert.equal(await source(page), '1. three\n2. one\n3. two\n');
  await waitSynced(page);
  assert.equal((await serverNote(id)).content, '1. three\n2. one\n3. two\n');
  assert.deepEqual(errors, []);
  await context.close();
});

test('following an internal link to a missing title creates that note', async () => {
  const { page, context, errors } = await writerWith('Index', 'Next: [[Fresh   Idea]] and `[[not a link]]`\n');
  assert.equal(await page.locator('#editor-preview a.internal-link').count(), 1);
  const before = await page.evaluate(() => location.pathname);
  await page.click('#editor-preview a.internal-link');
  await page.locator('#toast-region', { hasText: 'Created “Fresh Idea”.' }).waitFor();
  await page.waitForFunction((path) => location.pathname !== path, before);
  await page.waitForFunction(() => document.getElementById('editor-title').value === 'Fresh Idea');
  await waitSynced(page);
  const titles = (await serverNotes(env.browser, env.server.origin)).map((n) => n.title);
  assert.ok(titles.includes('Fresh Idea'), titles.join(', '));

  // Back on the index, the same link now opens the note that exists (any letter case).
  await page.goBack();
  await page.waitForFunction(() => document.getElementById('editor-title').value === 'Index');
  const created = (await serverNotes(env.browser, env.server.origin)).find((n) => n.title === 'Fresh Idea');
  await page.click('#editor-screen [data-view="split"]');
  await page.click('#editor-preview a.internal-link');
  await page.waitForFunction((id) => location.pathname === '/' + id, created.id);
  assert.equal((await serverNotes(env.browser, env.server.origin)).filter((n) => n.title === 'Fresh Idea').length, 1);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the save command (Mod+S) saves the note and syncs it', async () => {
  const { page, context, errors } = await signedInDevice(env);
  const id = await createNote(page, { title: 'Saved by command', content: 'first' });
  await waitSynced(page);
  await page.click('#editor-source');
  await page.keyboard.press('End');
  await page.keyboard.type(' and more');
  await page.keyboard.press('Control+s');
  await waitSynced(page);
  assert.equal((await serverNote(id)).content, 'first and more');
  assert.deepEqual(errors, []);
  await context.close();
});
