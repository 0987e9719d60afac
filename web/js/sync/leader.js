// TarnSyncLeader: at most one tab of a browser profile syncs at a time.
//
// Where the browser offers locks, the tab asks for "tarn-sync" without queueing and keeps it
// for one sync cycle; if another tab has it, this one does not sync now and its caller
// tries again half a second later. Elsewhere a "syncLease" record {owner, expiresAt} in the
// local state store plays the lock: a tab may take it when nobody holds it, when it holds
// it already, or when it ran out. It is good for a minute, extended every 20 seconds of a
// running cycle, and removed by its holder at the end of the cycle.
(function (global) {
  'use strict';

  const LOCK_NAME = 'tarn-sync';
  const LEASE_KEY = 'syncLease';
  const LEASE_MS = 60000;
  const RENEW_MS = 20000;
  const RETRY_MS = 500;
  const NOT_LEADER = Object.freeze({ notLeader: true });

  // create({locks, store, tabID, now, setInterval, clearInterval}). run(fn) resolves to
  // fn's result, or NOT_LEADER when another tab holds the leadership.
  function create({ locks, store, tabID, now = () => Date.now(),
    setInterval: every = global.setInterval, clearInterval: stopEvery = global.clearInterval }) {
    async function runWithLocks(fn) {
      return locks.request(LOCK_NAME, { ifAvailable: true }, async (lock) => {
        if (!lock) return NOT_LEADER;
        return fn();
      });
    }

    async function takeLease() {
      return store.transaction(async (t) => {
        const lease = await t.getState(LEASE_KEY);
        if (lease && lease.owner !== tabID && lease.expiresAt > now()) return false;
        await t.setState(LEASE_KEY, { owner: tabID, expiresAt: now() + LEASE_MS });
        return true;
      });
    }

    async function releaseLease() {
      await store.transaction(async (t) => {
        const lease = await t.getState(LEASE_KEY);
        if (lease && lease.owner === tabID) await t.deleteState(LEASE_KEY);
      });
    }

    async function runWithLease(fn) {
      if (!(await takeLease())) return NOT_LEADER;
      const renewal = every(() => {
        takeLease().catch(() => {});
      }, RENEW_MS);
      try {
        return await fn();
      } finally {
        stopEvery(renewal);
        await releaseLease().catch(() => {});
      }
    }

    function run(fn) {
      return locks && typeof locks.request === 'function' ? runWithLocks(fn) : runWithLease(fn);
    }

    return Object.freeze({ run });
  }

  const TarnSyncLeader = Object.freeze({ LEASE_MS, RETRY_MS, NOT_LEADER, create });
  global.TarnSyncLeader = TarnSyncLeader;
})(globalThis);
