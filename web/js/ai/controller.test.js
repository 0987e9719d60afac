// node --test web/js: the AI panel's request, review and rebase paths against a scripted
// stand-in for the server's session routes.
'use strict';

const test = require('node:test');
const assert = require('node:assert');

const { MESSAGES, create } = require('../testing/load.js').load('ai/controller.js').TarnAIController;

const networkError = () => Object.assign(new Error('network request failed'),
  { kind: 'network', status: 0 });
const httpError = (message) => Object.assign(new Error(message), { kind: 'http', status: 400 });

// A session server in miniature: one session, plans, jobs that complete on the first poll
// with the hunks given, review and rebase that follow the real rules closely enough.
function fakeServer({ hunks = [], answer = 'Done.' } = {}) {
  const calls = [];
  const faults = {}; // route → [error, ...] thrown on the next calls
  let s = null;
  let plans = 0;
  let jobs = 0;
  const view = () => JSON.parse(JSON.stringify(s));
  const fault = (name) => {
    const queue = faults[name];
    if (queue && queue.length) throw queue.shift();
  };
  const route = (name, fn) => async (...args) => {
    calls.push(name);
    fault(name);
    return fn(args[args.length - 1]);
  };
  const client = {
    configurations: route('configurations', () => [{ id: 'c1', name: 'Local', url:
      'http://models.example:8080/v1', checked: true, is_default: true }]),
    capabilities: route('capabilities', () => ({ thinking_controllable: false })),
    makeDefault: route('default', () => null),
    create: route('create', ({ scope, text }) => {
      s = { id: 's1', configuration_id: 'c1', scope, draft: text, hunks: [], answer: '',
        version: 0, changed: false, original: text };
      return view();
    }),
    view: route('view', () => view()),
    plan: route('plan', ({ version }) => ({ id: 'p' + ++plans, version })),
    start: route('start', ({ plan_id: planID, version }) => {
      if (s.job && s.job.snapshot_id === planID) return s.job;
      s.job = { id: 'j' + ++jobs, snapshot_id: planID, version, status: 'running' };
      return s.job;
    }),
    job: route('job', () => {
      if (s.job.status === 'running') {
        s.job.status = 'completed';
        s.hunks = hunks.map((h) => Object.assign({ decision: '' }, h));
        s.answer = answer;
        s.version++;
      }
      return s.job;
    }),
    cancel: route('cancel', () => null),
    review: route('review', ({ action, hunk_id: id, version }) => {
      if (version !== s.version) throw httpError('AI draft changed; refresh the review');
      const h = s.hunks.find((x) => x.id === id);
      if (action === 'accept') {
        s.draft = s.draft.slice(0, h.start) + h.after + s.draft.slice(h.end);
        const delta = h.after.length - (h.end - h.start);
        for (const o of s.hunks) if (o !== h && o.start >= h.end) { o.start += delta; o.end += delta; }
        h.end = h.start + h.after.length;
        h.decision = 'accepted';
      } else h.decision = 'rejected';
      s.version++;
      s.changed = s.draft !== s.original;
      return view();
    }),
    rebase: route('rebase', ({ text }) => {
      // Enough of the server's rule for one edit: overlapping pending hunks go outdated.
      const T = globalThis.TarnAIText;
      const span = T.changedSpan(s.draft, text);
      for (const h of s.hunks) {
        if (h.decision === 'outdated' || h.end <= span.start) continue;
        if (h.start >= span.oldEnd) {
          h.start += span.newEnd - span.oldEnd;
          h.end += span.newEnd - span.oldEnd;
        } else if (!h.decision) Object.assign(h, { decision: 'outdated', start: 0, end: 0 });
      }
      s.draft = text;
      s.version++;
      return view();
    }),
    context: route('context', () => view()),
    configuration: route('configuration', () => view()),
    close: (id) => calls.push('close:' + id),
  };
  return { client, calls, faults, session: () => s };
}

// The editor the panel sits beside: a text, its revision and the writes apply made.
function fakeEditor(value) {
  const editor = { value, revision: 3, writes: [], failWrites: false };
  editor.snapshot = () => ({ noteId: 'n1', generation: 1, revision: editor.revision,
    value: editor.value, start: 0, end: 0, direction: 'none' });
  editor.apply = async (next, base) => {
    if (editor.failWrites || editor.value !== base) return false;
    editor.value = next;
    editor.writes.push(next);
    return true;
  };
  return editor;
}

function panel(server, editor, extra = {}) {
  const notes = [];
  const controller = create(Object.assign({
    client: server.client,
    snapshot: editor.snapshot,
    apply: editor.apply,
    notify: (m) => notes.push(m),
    ask: { discard: async () => true, consent: async () => true },
    setInterval: () => 1,
    clearInterval: () => {},
  }, extra));
  return { controller, notes };
}

async function ask(controller, prompt) {
  controller.setInput(prompt);
  await controller.send();
}

const TEXT = 'alpha one\n\nbeta two\n';
const TWO = [
  { id: 'h1', ref: '@1', start: 0, end: 5, before: 'alpha', after: 'Alpha' },
  { id: 'h2', ref: '@2', start: 11, end: 15, before: 'beta', after: 'Beta' },
];

test('a request runs plan, start and poll, and shows the answer once', async () => {
  const server = fakeServer({ hunks: TWO, answer: 'Two fixes.' });
  const { controller } = panel(server, fakeEditor(TEXT));
  await controller.refreshProviders();
  await controller.setScope('note');
  await ask(controller, 'capitalise');
  const st = controller.state();
  assert.deepStrictEqual(server.calls.filter((c) => !/configurations|capabilities/.test(c)),
    ['create', 'plan', 'start', 'job', 'view']);
  assert.deepStrictEqual(st.entries, [{ role: 'user', text: 'capitalise' },
    { role: 'assistant', text: 'Two fixes.' }]);
  assert.match(st.status.text, /^Took \d/);
  assert.strictEqual(st.busy, false);
  assert.strictEqual(st.input, '');
});

test('a poll lost to the network is reconciled without a second job', async () => {
  const server = fakeServer({ hunks: TWO });
  const { controller } = panel(server, fakeEditor(TEXT));
  await controller.refreshProviders();
  await controller.setScope('note');
  server.faults.job = [networkError()];
  await ask(controller, 'capitalise');
  const starts = server.calls.filter((c) => c === 'start').length;
  assert.strictEqual(starts, 1, 'the session already had this plan\'s job');
  assert.strictEqual(controller.state().session.hunks.length, 2);

  // When even the reconcile cannot reach the server, the outcome waits for "Check status".
  server.faults.job = [networkError()];
  server.faults.view = [networkError()];
  await ask(controller, 'again');
  assert.strictEqual(controller.state().status.text, MESSAGES.unknown);
  assert.strictEqual(controller.state().status.action, 'check');
  await controller.checkStatus();
  assert.strictEqual(controller.state().recovery, null);
  assert.match(controller.state().status.text, /^Took /);
});

test('a failed job offers retry, and retry does not repeat the user entry', async () => {
  const server = fakeServer({ hunks: TWO });
  const { controller } = panel(server, fakeEditor(TEXT));
  await controller.refreshProviders();
  server.faults.plan = [httpError('suggestions overlap; no changes were published')];
  await ask(controller, 'fix it');
  let st = controller.state();
  assert.deepStrictEqual(st.status, { text: 'suggestions overlap; no changes were published',
    kind: 'error', action: 'retry' });
  await controller.retry();
  st = controller.state();
  assert.deepStrictEqual(st.entries.map((e) => e.role), ['user', 'assistant']);
});

test('stopping a job that already completed reports it and shows its answer', async () => {
  const server = fakeServer({ hunks: [], answer: 'It was already done.' });
  let release;
  const gate = new Promise((resolve) => { release = resolve; });
  const job = server.client.job;
  server.client.job = async () => {
    await gate;
    return job();
  };
  const { controller } = panel(server, fakeEditor(TEXT));
  await controller.refreshProviders();
  controller.setInput('anything?');
  const sending = controller.send();
  while (!server.calls.includes('start')) await new Promise((r) => setImmediate(r));
  // The job finished on the server while the page was waiting.
  server.session().job.status = 'completed';
  server.session().answer = 'It was already done.';
  await controller.stop();
  release();
  await sending;
  const st = controller.state();
  assert.strictEqual(st.status.text, MESSAGES.completed);
  assert.deepStrictEqual(st.entries.map((e) => e.text), ['anything?', 'It was already done.']);
  assert.strictEqual(st.busy, false);
});

test('a stop before the plan arrives cancels this request, not the one before it', async () => {
  const server = fakeServer({ hunks: [], answer: 'First answer.' });
  const { controller } = panel(server, fakeEditor(TEXT));
  await controller.refreshProviders();
  await ask(controller, 'first');
  assert.strictEqual(server.session().job.status, 'completed');

  let release;
  const gate = new Promise((resolve) => { release = resolve; });
  const plan = server.client.plan;
  server.client.plan = async (...args) => {
    await gate;
    return plan(...args);
  };
  controller.setInput('second');
  const sending = controller.send();
  while (!controller.state().busy) await new Promise((r) => setImmediate(r));
  // The first request's job is the session's job, completed; it is not this request's.
  await controller.stop();
  release();
  await sending;
  const st = controller.state();
  assert.strictEqual(st.status.text, MESSAGES.cancelled);
  assert.deepStrictEqual(st.entries.map((e) => e.text), ['first', 'First answer.', 'second']);
  assert.strictEqual(st.busy, false);
  assert.ok(!server.calls.slice(server.calls.lastIndexOf('cancel')).includes('start'),
    'the plan that came back after the stop is not started');
});

test('accepting saves through apply, merged with a synced edit elsewhere', async () => {
  const server = fakeServer({ hunks: TWO });
  const editor = fakeEditor(TEXT);
  const { controller, notes } = panel(server, editor);
  await controller.refreshProviders();
  await controller.setScope('note');
  await ask(controller, 'capitalise');
  // Another device appended a line, and the editor already shows it.
  editor.value = TEXT + 'gamma\n';
  await controller.review('accept', 'h1');
  assert.deepStrictEqual(editor.writes, ['Alpha one\n\nbeta two\ngamma\n']);
  // The draft no longer matches the note: the session was rebased onto the merge.
  assert.strictEqual(server.session().draft, 'Alpha one\n\nbeta two\ngamma\n');
  assert.strictEqual(notes.length, 0);

  // A synced edit inside the other suggestion makes it outdated.
  editor.value = 'Alpha one\n\nbeat two\ngamma\n';
  await controller.rebase();
  const h2 = controller.state().session.hunks.find((h) => h.id === 'h2');
  assert.strictEqual(h2.decision, 'outdated');
  assert.deepStrictEqual(notes, ['The note changed on another device. 1 AI suggestion is outdated.']);
});

test('an accept over text another device changed reports the conflict', async () => {
  const server = fakeServer({ hunks: TWO });
  const editor = fakeEditor(TEXT);
  const { controller } = panel(server, editor);
  await controller.refreshProviders();
  await controller.setScope('note');
  await ask(controller, 'capitalise');
  editor.value = TEXT.replace('alpha', 'ALPHA');
  await controller.review('accept', 'h1');
  assert.strictEqual(controller.state().status.text, MESSAGES.conflict);
  assert.deepStrictEqual(editor.writes, []);
  // A save that fails offers Retry save and keeps the review.
  editor.value = TEXT;
  editor.failWrites = true;
  await controller.retrySave();
  assert.strictEqual(controller.state().status.action, 'retrySave');
  editor.failWrites = false;
  await controller.retrySave();
  assert.deepStrictEqual(editor.writes, ['Alpha one\n\nbeta two\n']);
});

test('an encrypted vault asks before the note leaves, and a refusal sends nothing', async () => {
  const server = fakeServer({ hunks: TWO });
  const asked = [];
  let answer = false;
  const { controller } = panel(server, fakeEditor(TEXT), {
    encrypted: () => true,
    ask: { discard: async () => true, consent: async (host) => {
      asked.push(host);
      return answer;
    } },
  });
  await controller.refreshProviders();
  await controller.setScope('note');
  await ask(controller, 'capitalise');
  assert.deepStrictEqual(asked, ['models.example:8080']);
  assert.ok(!server.calls.includes('create') && !server.calls.includes('plan'));
  assert.strictEqual(controller.state().status.text, MESSAGES.declined);
  assert.strictEqual(controller.state().input, 'capitalise', 'the prompt is kept');
  answer = true;
  await controller.send();
  await ask(controller, 'and again');
  assert.strictEqual(asked.length, 2, 'asked once more, then never again for this host');
  assert.strictEqual(server.calls.filter((c) => c === 'plan').length, 2);
});

test('the prompt limit counts UTF-8 bytes', async () => {
  const server = fakeServer();
  const { controller } = panel(server, fakeEditor(TEXT));
  await controller.refreshProviders();
  await ask(controller, '€'.repeat(5462)); // 5,462 characters, 16,386 bytes
  assert.strictEqual(controller.state().status.text, MESSAGES.promptTooLong);
  assert.ok(!server.calls.includes('create'));
});

test('on a narrow screen a scope change keeps the session and re-sends the context', async () => {
  const server = fakeServer({ hunks: TWO });
  const editor = fakeEditor(TEXT);
  const { controller } = panel(server, editor, { narrow: () => true });
  await controller.refreshProviders();
  await controller.setScope('note');
  await ask(controller, 'capitalise');
  // Pending suggestions hold the shared text in place.
  await controller.setScope('selection', { start: 0, end: 5 });
  assert.strictEqual(controller.state().status.text, MESSAGES.reviewFirst);
  assert.strictEqual(controller.state().scope, 'note');
  await controller.review('reject', 'h1');
  await controller.review('reject', 'h2');
  await controller.setScope('selection', { start: 0, end: 5 });
  assert.strictEqual(controller.state().entries.length, 2, 'the conversation stays');
  server.calls.length = 0;
  await ask(controller, 'and this?');
  assert.deepStrictEqual(server.calls.slice(0, 3), ['context', 'plan', 'start']);
});
