// The AI panel end to end: the real server, the scripted fake endpoint and two devices.
// One flow: switch AI on and set up its configurations in Preferences, open the panel on a
// note, send a request that yields two suggestions, accept
// one (the note is saved and synced), another client edits the text of the other (its
// outdated notice shows), then a request that hangs is stopped.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import {
  useServer, signedInDevice, createNote, waitSynced, password,
} from './harness.mjs';

const env = useServer();
const COMPLETIONS = '/v1/chat/completions';
let fake = null;

// The fake endpoint as a child process; its first output line names its port, and it
// ends when its standard input closes.
function startFake() {
  const script = path.resolve('tests/support/fake_provider.mjs');
  const child = spawn(process.execPath, [script], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const line = out.split('\n')[0];
      if (!out.includes('\n')) return;
      const { http } = JSON.parse(line);
      resolve({ child, origin: `http://127.0.0.1:${http}` });
    });
    child.on('exit', (code) => reject(new Error('fake provider exited with ' + code)));
  });
}

// Every completion answers with the model's reply content; "hang" never answers.
async function modelSays(content, { hang = false } = {}) {
  const envelope = JSON.stringify({ choices: [{ message: { content }, finish_reason: 'stop' }] });
  const reply = hang ? { status: 200, headers: { 'Content-Type': 'application/json' },
    chunks: [], end: 'hang' } : { status: 200, headers: { 'Content-Type': 'application/json' },
    chunks: [{ data: envelope }] };
  const r = await fetch(fake.origin + '/__script', { method: 'POST',
    body: JSON.stringify({ path: COMPLETIONS, replies: [reply] }) });
  assert.equal(r.status, 204);
}

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'),
  'utf8');

// Text that fails 4.5:1 (3:1 when large), in both themes: by default in the panel and
// the review.
async function contrastFailures(page, include = [['.ai-panel'], ['.ai-review']]) {
  const failures = [];
  await page.evaluate(axeSource);
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    const violations = await page.evaluate(async (include) => (await window.axe.run(
      { include }, { runOnly: { type: 'rule', values: ['color-contrast'] },
        resultTypes: ['violations'] })).violations, include);
    failures.push(...violations.flatMap((v) => v.nodes.map((n) => colorScheme + ': ' +
      n.target.join(' '))));
  }
  await page.emulateMedia({ colorScheme: 'light' });
  return failures;
}

const reply = (answer, changes) => JSON.stringify({ answer, changes, tools: [] });

before(async () => {
  fake = await startFake();
});
after(() => fake?.child.stdin.end());

// A signed-in API client: another device as far as the server knows.
async function apiClient() {
  const context = await env.browser.newContext({ baseURL: env.server.origin });
  assert.ok((await context.request.post('/api/login', { data: { password } })).ok());
  return context;
}

// Preferences → AI as a user works it: the switch, a configuration tested in its form and
// saved (checked, and the default as the first ever checked), a second one saved untested
// after a refused URL, checked from its row and made the default, the first one renamed
// with its key left alone, then deleted.
async function setUpAIInPreferences(page, api) {
  await page.click('#open-preferences-button');
  await page.locator('#preferences-dialog[open]').waitFor();
  await page.click('.preferences-nav [data-section="ai"]');
  const section = page.locator('#ai-settings');
  await page.getByLabel('Use the AI assistant').check();
  await section.getByText('No AI configurations yet.').waitFor();
  const form = page.locator('#ai-config-form');
  const row = (name) => section.locator('[data-config-id]', { has: page.locator('strong')
    .getByText(name, { exact: true }) });

  await page.getByRole('button', { name: 'Add a configuration' }).click();
  await form.getByLabel('Name', { exact: true }).fill('Spare');
  await form.getByLabel('API base URL').fill(fake.origin + '/v1');
  await form.getByLabel('Model', { exact: true }).fill('fake-model');
  await form.getByLabel('API key').fill('sk-test');
  await modelSays(reply('Ready', []));
  await form.getByRole('button', { name: 'Test' }).click();
  await form.getByText('Test passed').waitFor();
  await form.getByRole('button', { name: 'Save' }).click();
  await row('Spare').getByText('✓ Checked').waitFor();
  await row('Spare').getByText('Default', { exact: true }).waitFor();

  await page.getByRole('button', { name: 'Add a configuration' }).click();
  await form.getByLabel('Name', { exact: true }).fill('Fake');
  await form.getByLabel('API base URL').fill('ftp://127.0.0.1/v1');
  await form.getByLabel('Model', { exact: true }).fill('fake-model');
  await form.getByRole('button', { name: 'Save' }).click();
  await page.locator('#ai-error-url', { hasText: 'enter an HTTP or HTTPS API base URL' })
    .waitFor();
  assert.equal(await form.getByLabel('API base URL').getAttribute('aria-invalid'), 'true');
  assert.deepEqual(await contrastFailures(page, [['#ai-settings']]), []);
  await form.getByLabel('API base URL').fill(fake.origin + '/v1');
  await form.getByRole('button', { name: 'Save' }).click();
  await row('Fake').getByText('Not checked yet').waitFor();
  await modelSays(reply('Ready', []));
  await page.getByRole('button', { name: 'Check Fake' }).click();
  await row('Fake').getByText('Check passed').waitFor();
  await row('Fake').getByText('✓ Checked').waitFor();
  await page.getByRole('button', { name: 'Make Fake the default' }).click();
  await row('Fake').getByText('Default', { exact: true }).waitFor();
  assert.equal(await row('Spare').getByText('Default', { exact: true }).count(), 0);

  // Editing shows that a key is saved, never the key; a rename leaves it and the check.
  await page.getByRole('button', { name: 'Edit Spare' }).click();
  await form.getByText('A key is saved.').waitFor();
  assert.equal(await form.getByLabel('API key').inputValue(), '');
  await form.getByLabel('Name', { exact: true }).fill('Spare two');
  await form.getByRole('button', { name: 'Save' }).click();
  await row('Spare two').getByText('✓ Checked').waitFor();
  const listed = await (await api.request.get('/api/ai/configurations')).json();
  assert.deepEqual(listed.map((c) => [c.name, c.has_key, c.checked, c.is_default]),
    [['Spare two', true, true, false], ['Fake', false, true, true]]);

  await page.getByRole('button', { name: 'Delete Spare two' }).click();
  await page.locator('#confirm-dialog').getByRole('button', { name: 'Delete' }).click();
  await row('Spare two').waitFor({ state: 'detached' });
  await page.click('#preferences-dialog [data-close]');
  await page.locator('#preferences-dialog').waitFor({ state: 'hidden' });
}

test('suggestions are reviewed inline, saved as an edit, outdated by a synced edit, and a request is stopped',
  async () => {
    const api = await apiClient();
    const a = await signedInDevice(env);
    await setUpAIInPreferences(a.page, api);
    const text = 'alpha one\n\nbeta two\n';
    const id = await createNote(a.page, { title: 'Draft', content: text });
    await waitSynced(a.page);

    // Open the panel and share the whole note.
    await a.page.locator('#editor-ai:not([hidden])').click();
    await a.page.locator('.ai-panel').waitFor();
    await a.page.selectOption('.ai-scope', 'note');
    await modelSays(reply('Two fixes.', [{ id: 'b0_0', before: 'alpha', after: 'Alpha' },
      { id: 'b0_11', before: 'beta', after: 'Beta' }]));
    await a.page.fill('.ai-prompt', 'Capitalise the first words.');
    // Send waits for the panel's list of models, as a person would see by its button.
    await a.page.locator('.ai-send:enabled').waitFor();
    await a.page.press('.ai-prompt', 'Enter');
    await a.page.locator('.ai-hunk').nth(1).waitFor();
    assert.equal(await a.page.locator('.ai-entry-assistant p').innerText(), 'Two fixes.');
    assert.match(await a.page.locator('.ai-status-text').innerText(), /^Took \d/);
    assert.equal(await a.page.locator('#editor-source').isHidden(), true);
    assert.deepEqual(await contrastFailures(a.page), []);

    // Accepting one writes it into the note through the normal save, which syncs.
    await a.page.locator('.ai-hunk', { hasText: 'alpha' }).getByRole('button',
      { name: 'Accept change' }).click();
    await a.page.locator('.ai-status-text', { hasText: '1 change left to review.' }).waitFor();
    assert.equal(await a.page.inputValue('#editor-source'), 'Alpha one\n\nbeta two\n');
    await waitSynced(a.page);
    const saved = await (await api.request.get('/api/notes/' + id)).json();
    assert.equal(saved.content, 'Alpha one\n\nbeta two\n');

    // Another client changes the text the remaining suggestion replaces.
    const edited = await api.request.post('/api/notes', { data: { id, title: 'Draft', tags: '',
      content: 'Alpha one\n\nbetta two\n', base_revision: saved.revision } });
    assert.ok(edited.ok(), await edited.text());
    const warning = 'The note changed on another device. 1 AI suggestion is outdated.';
    await a.page.locator('.toast', { hasText: warning }).waitFor({ timeout: 15000 });
    assert.equal(await a.page.locator('.ai-hunk').count(), 0);
    assert.equal(await a.page.inputValue('#editor-source'), 'Alpha one\n\nbetta two\n');
    // Dismissing it is a reject.
    await a.page.getByRole('button', { name: 'Dismiss outdated change' }).click();
    await a.page.locator('.ai-outdated').waitFor({ state: 'hidden' });

    // A request whose model never answers is stopped.
    await modelSays('', { hang: true });
    await a.page.fill('.ai-prompt', 'Anything else?');
    await a.page.press('.ai-prompt', 'Enter');
    await a.page.getByRole('button', { name: 'Stop' }).click();
    await a.page.locator('.ai-status-text', { hasText: 'Request cancelled.' }).waitFor();
    assert.equal(await a.page.locator('.ai-send').innerText(), 'Send');

    // Closing restores the editor.
    await a.page.click('.ai-close');
    await a.page.getByRole('button', { name: 'Discard conversation' }).click();
    await a.page.locator('.ai-panel').waitFor({ state: 'detached' });
    assert.equal(await a.page.locator('#editor-source').isEditable(), true);
    assert.deepEqual(a.errors, []);
    await a.context.close();
    await api.close();
  });
