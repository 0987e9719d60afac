// The live event stream in a real browser: Chromium's EventSource, signed in through
// the page's own fetch, hears "change" when another signed-in browser saves a note.
//
// The page is a small one served by this test on the server's origin (so cookies and the
// stream are same-origin) and records every event it receives.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useServer, password } from './harness.mjs';

const env = useServer();

// The test page: records events with the time they arrived.
const pageHTML = `<!doctype html><meta charset="utf-8"><title>events</title>
<script>
window.received = [];
window.signIn = async (password) => {
  const r = await fetch('/api/login', { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ password }) });
  return r.status;
};
window.follow = () => new Promise((resolve) => {
  const source = new EventSource('/api/events');
  for (const name of ['server', 'heartbeat', 'change', 'session-expired']) {
    source.addEventListener(name, (e) => {
      window.received.push({ name, data: JSON.parse(e.data), at: Date.now() });
      if (name === 'server') resolve();
    });
  }
  window.source = source;
});
window.save = async (note) => {
  const sentAt = Date.now();
  const r = await fetch('/api/notes', { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(note) });
  const repliedAt = Date.now();
  return { status: r.status, body: await r.json(), sentAt, repliedAt };
};
</script>`;

async function openSignedInPage() {
  const context = await env.browser.newContext();
  const page = await context.newPage();
  await page.route(`${env.server.origin}/events-test`, (route) =>
    route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: pageHTML }));
  await page.goto(`${env.server.origin}/events-test`);
  assert.equal(await page.evaluate((pw) => window.signIn(pw), password), 200);
  return { context, page };
}

test('EventSource receives the opening events and a change saved by another browser', async () => {
  const listener = await openSignedInPage();
  const writer = await openSignedInPage();
  await listener.page.evaluate(() => window.follow());

  const opening = await listener.page.evaluate(() => window.received.map((e) => e.name));
  assert.deepEqual(opening.slice(0, 2), ['server', 'heartbeat']);
  const info = await listener.page.evaluate(() => window.received[0].data);
  assert.equal(info.version, '3.1.3');
  assert.match(info.revision, /^([0-9a-f]{16}|unknown)$/);

  const saved = await writer.page.evaluate(() => window.save({ title: 'From the browser', content: '# Hi\n' }));
  assert.equal(saved.status, 200);

  await listener.page.waitForFunction(() => window.received.some((e) => e.name === 'change'),
    null, { timeout: 15000 });
  const change = await listener.page.evaluate(() => window.received.find((e) => e.name === 'change'));
  assert.equal(change.data.type, 'notes');

  // The hint's sequence is the feed's newest one.
  const feed = await writer.page.evaluate(async () => (await fetch('/api/sync?since=0')).json());
  assert.equal(change.data.sequence, feed.nextSequence);
  // Publishing precedes the reply, so the event may even arrive first.
  console.log(`change event ${change.at - saved.sentAt} ms after the save was sent, ` +
    `${change.at - saved.repliedAt} ms after its reply`);

  await listener.context.close();
  await writer.context.close();
});

test('a signed-out browser cannot open the stream', async () => {
  const context = await env.browser.newContext();
  const page = await context.newPage();
  await page.route(`${env.server.origin}/events-test`, (route) =>
    route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: pageHTML }));
  await page.goto(`${env.server.origin}/events-test`);
  const status = await page.evaluate(async () => (await fetch('/api/events')).status);
  assert.equal(status, 401);
  await context.close();
});
