// node --test web/js: when the coordinator syncs, retries, pauses and reports.
'use strict';

const test = require('node:test');
const assert = require('node:assert');

const { load } = require('../testing/load.js');
const { TarnSyncCoordinator, TarnSyncLeader } = load('sync/coordinator.js');

// Fake timers: run() fires the earliest timer and reports its delay.
function fakeClock() {
  let now = 0;
  let next = 1;
  const timers = new Map();
  return {
    setTimeout: (fn, ms) => { timers.set(next, { fn, at: now + ms, ms }); return next++; },
    clearTimeout: (id) => timers.delete(id),
    now: () => now,
    pending: () => Array.from(timers.values()).map((t) => t.ms),
    async fire() {
      const [id, timer] = Array.from(timers.entries()).sort((a, b) => a[1].at - b[1].at)[0];
      timers.delete(id);
      now = timer.at;
      timer.fn();
      for (let i = 0; i < 20; i++) await Promise.resolve();
      await new Promise((resolve) => setImmediate(resolve));
      return timer.ms;
    },
  };
}

function setup(outcomes) {
  const clock = fakeClock();
  const messages = [];
  const paused = [];
  let cycles = 0;
  const store = { listQueue: async () => [], hasQueued: async () => false,
    getState: async () => 0 };
  const pull = {
    pull: async () => {
      cycles++;
      const outcome = outcomes.shift();
      if (outcome) throw outcome;
    },
    reconcile: async () => {},
  };
  const coordinator = TarnSyncCoordinator.create({
    store,
    pull,
    push: { flush: async () => 0 },
    leader: { run: (fn) => fn() },
    channel: { post: () => {} },
    notify: (m) => messages.push(m),
    hooks: { onPaused: (err) => paused.push(err.code) },
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
    now: clock.now,
  });
  return { clock, coordinator, messages, paused, cycles: () => cycles };
}

const failure = (status, message = 'failed', code = '') =>
  Object.assign(new Error(message), { status, code });

test('requests are debounced and merged into one cycle', async () => {
  const { clock, coordinator, cycles } = setup([]);
  coordinator.request();
  coordinator.request();
  coordinator.request();
  assert.deepStrictEqual(clock.pending(), [TarnSyncCoordinator.DEBOUNCE_MS]);
  await clock.fire();
  assert.strictEqual(cycles(), 1);
  assert.deepStrictEqual(clock.pending(), []);
});

test('offline failures back off 1 s, 5 s, 15 s, 60 s, then 300 s, and recovery is announced',
  async () => {
    const offline = () => failure(0, 'network request failed');
    const { clock, coordinator, messages } = setup([offline(), offline(), offline(), offline(),
      offline(), offline()]);
    coordinator.request();
    await clock.fire();
    const delays = [];
    for (let i = 0; i < 6; i++) delays.push(await clock.fire());
    assert.deepStrictEqual(delays, [1000, 5000, 15000, 60000, 300000, 300000]);
    assert.deepStrictEqual(messages, ['Working offline. Your changes are saved on this device.',
      'Back online. Changes synced.']);
    assert.strictEqual(coordinator.state(), 'idle');
  });

test('pausing errors wait for Retry; other 4xx are shown once without retries', async () => {
  const noProgress = failure(0, 'Sync paused because no progress was made.', 'sync_no_progress');
  const { clock, coordinator, messages, paused, cycles } = setup([noProgress,
    failure(400, 'bad thing'), failure(400, 'bad thing')]);
  coordinator.request();
  await clock.fire();
  assert.deepStrictEqual(paused, ['sync_no_progress']);
  coordinator.request();
  assert.deepStrictEqual(clock.pending(), [], 'nothing runs while paused');
  coordinator.retry();
  await clock.fire();
  coordinator.request();
  await clock.fire();
  assert.strictEqual(cycles(), 3);
  assert.deepStrictEqual(messages, ['Sync needs attention: bad thing']);
  assert.deepStrictEqual(clock.pending(), []);
});

test('the timer syncs once operations held for a blocked note are due again', async () => {
  for (const [due, expected] of [[null, 0], [60000, 0], [1000, 1]]) {
    const clock = fakeClock();
    let cycles = 0;
    const coordinator = TarnSyncCoordinator.create({
      store: { listQueue: async () => [], hasQueued: async () => false, getState: async () => 0,
        nextHeldRetry: async () => due },
      pull: { pull: async () => { cycles++; }, reconcile: async () => {} },
      push: { flush: async () => 0 },
      leader: { run: (fn) => fn() },
      channel: { post: () => {} },
      setTimeout: clock.setTimeout,
      clearTimeout: clock.clearTimeout,
      now: () => 30000,
    });
    coordinator.attachEvents({ healthy: () => true, isOpen: () => true, open: () => {} });
    coordinator.request();
    await clock.fire();
    cycles = 0;
    await coordinator.tick();
    if (clock.pending().length) await clock.fire();
    assert.strictEqual(cycles, expected, 'held ops due at ' + due);
  }
});

test('a tab without the leadership asks the leader and tries again in 500 ms', async () => {
  const clock = fakeClock();
  const posted = [];
  const coordinator = TarnSyncCoordinator.create({
    store: { listQueue: async () => [], hasQueued: async () => false,
      getState: async () => 0 },
    pull: { pull: async () => {}, reconcile: async () => {} },
    push: { flush: async () => 0 },
    leader: { run: async () => TarnSyncLeader.NOT_LEADER },
    channel: { post: (type) => posted.push(type) },
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
    now: clock.now,
  });
  coordinator.request();
  await clock.fire();
  assert.deepStrictEqual(posted, ['sync-request']);
  assert.deepStrictEqual(clock.pending(), [TarnSyncLeader.RETRY_MS]);
});

test('the lease fallback lets one tab lead until it expires', async () => {
  const { TarnOfflineStore, TarnIndexedDB } = load('core/idb.js', 'core/offline-store.js');
  const store = TarnOfflineStore.create({ db: TarnIndexedDB.openMemory(),
    randomHex: (n) => '0'.repeat(n) });
  let now = 1000;
  const intervals = { setInterval: () => 1, clearInterval: () => {} };
  const one = TarnSyncLeader.create(Object.assign({ store, tabID: 'tab_1', now: () => now },
    intervals));
  const two = TarnSyncLeader.create(Object.assign({ store, tabID: 'tab_2', now: () => now },
    intervals));
  let inside;
  const holding = one.run(() => new Promise((resolve) => { inside = resolve; }));
  await new Promise((resolve) => setImmediate(resolve));
  assert.strictEqual(await two.run(async () => 'ran'), TarnSyncLeader.NOT_LEADER);
  now += TarnSyncLeader.LEASE_MS + 1;
  assert.strictEqual(await two.run(async () => 'ran'), 'ran', 'an expired lease is taken over');
  inside('done');
  assert.strictEqual(await holding, 'done');
  assert.strictEqual(await store.getState('syncLease'), undefined);
});
