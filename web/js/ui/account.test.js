// node --test web/js: signing out, and the server sign-out that waits for the server.
'use strict';

const test = require('node:test');
const assert = require('node:assert');

require('./account.js');
const { TarnAccount } = globalThis;

function memoryStorage() {
  const values = {};
  return { values, getItem: (k) => (k in values ? values[k] : null),
    setItem: (k, v) => { values[k] = String(v); }, removeItem: (k) => { delete values[k]; } };
}

function setup(logout) {
  const storage = memoryStorage();
  const posted = [];
  const locks = [];
  const messages = [];
  const account = TarnAccount.create({
    api: { logout },
    storage,
    dialogs: {},
    notify: (m) => messages.push(m),
    post: (type) => posted.push(type),
    lock: (options = {}) => locks.push(!!options.pendingSignout),
    saveOpenNote: async () => true,
    renderDevices: () => {},
  });
  return { account, storage, posted, locks, messages };
}

const offline = () => Object.assign(new Error('network request failed'), { kind: 'network',
  status: 0 });

test('an unreachable server leaves the sign-out pending until it succeeds there', async () => {
  let reachable = false;
  let calls = 0;
  const { account, storage, posted, locks } = setup(async () => {
    calls++;
    if (!reachable) throw offline();
    return null;
  });
  await account.signOut();
  assert.strictEqual(storage.values['tarn-local-signout'], '1');
  assert.deepStrictEqual(posted, ['local-signout']);
  assert.deepStrictEqual(locks, [true]);

  assert.strictEqual(await account.finishPendingSignout(), false);
  assert.strictEqual(storage.values['tarn-local-signout'], '1', 'kept while unreachable');
  reachable = true;
  assert.strictEqual(await account.finishPendingSignout(), true);
  assert.strictEqual(storage.values['tarn-local-signout'], undefined);
  assert.strictEqual(await account.finishPendingSignout(), true);
  assert.strictEqual(calls, 3, 'nothing is sent once no sign-out is pending');
});

test('a server that refuses the sign-out keeps the session and says so', async () => {
  const { account, storage, locks, messages } = setup(async () => {
    throw Object.assign(new Error('could not sign out device'), { status: 500, kind: 'http' });
  });
  await account.signOut();
  assert.deepStrictEqual(locks, []);
  assert.deepStrictEqual(messages, ['Could not sign out. Your local data is kept; try again.']);
  assert.strictEqual(storage.values['tarn-local-signout'], undefined);
});
