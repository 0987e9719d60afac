// node --test web/js: signing in, locking and the start-up decisions, with recording fakes
// for every collaborator.
'use strict';

const test = require('node:test');
const assert = require('node:assert');

require('./session.js');
const { TarnSessionController } = globalThis;
const { MESSAGES } = TarnSessionController;

const httpError = (status, code) => Object.assign(new Error('failed'), { status, code });
const offline = () => Object.assign(new Error('network request failed'), { status: 0,
  kind: 'network' });

function setup({ api = {}, saved = true, identityOK = true, pendingSignout = false,
  screen = 'boot' } = {}) {
  const log = [];
  let current = screen;
  const record = (name) => (...args) => {
    log.push(args.length ? name + ' ' + JSON.stringify(args[0]) : name);
    return undefined;
  };
  const session = TarnSessionController.create({
    win: { setInterval: () => 1, clearInterval: () => {} },
    api: Object.assign({
      bootstrap: async () => ({ mode: 'legacy' }),
      check: async () => ({ instance_id: 'i1' }),
      login: async () => ({ instance_id: 'i1' }),
    }, api),
    account: {
      pending: () => pendingSignout,
      finishPendingSignout: async () => {
        log.push('finish signout');
        return true;
      },
      clearMarker: record('clear marker'),
    },
    builds: { note: () => log.push('build') },
    sync: {
      checkIdentity: async () => {
        log.push('identity');
        return identityOK;
      },
      start: record('sync start'),
      halt: record('sync halt'),
      startOffline: record('sync offline'),
      showStatus: () => {},
      online: record('sync online'),
    },
    prefs: { loadFromServer: async () => log.push('prefs') },
    navigation: {
      screen: () => current,
      showScreen: (name) => {
        current = name;
        log.push('screen ' + name);
      },
      closePreferencesQuietly: () => {},
      showAfterSignIn: async () => {
        current = 'dashboard';
        log.push('route');
      },
    },
    notes: {
      saveOpenNote: async () => {
        log.push('save note');
        if (saved === 'throws') throw new Error('quota');
        return saved;
      },
    },
    notify: (m) => log.push('notify ' + m),
    views: {
      showLogin: ({ notice, error }) => log.push('login ' + JSON.stringify([notice, error])),
      loginNotice: () => '',
      hideLoginNotice: () => {},
      password: () => 'pw',
      clearPassword: () => {},
      busy: () => {},
    },
  });
  return { session, log };
}

test('locking saves the open note first and says so when that failed', async () => {
  for (const [saved, warned] of [[true, false], [false, true], ['throws', true]]) {
    const { session, log } = setup({ saved, screen: 'editor' });
    await session.lock();
    assert.strictEqual(log[0], 'save note');
    assert.strictEqual(log.includes('notify ' + MESSAGES.lockSaveFailed), warned, String(saved));
    assert.ok(log.includes('sync halt'));
    assert.ok(log.includes('screen login'));
    assert.strictEqual(session.isSignedIn(), false);
  }
});

test('after a sign-in: build, identity, preferences, route, then sync', async () => {
  const { session, log } = setup({ screen: 'login' });
  assert.strictEqual(await session.signedInWith({ instance_id: 'i1' }), true);
  assert.deepStrictEqual(log, ['build', 'identity', 'prefs', 'route', 'sync start']);

  const changed = setup({ identityOK: false, screen: 'login' });
  assert.strictEqual(await changed.session.signedInWith({ instance_id: 'i2' }), false);
  assert.deepStrictEqual(changed.log, ['build', 'identity'],
    'a changed database stops before anything is loaded or synced');
});

test('sign-in failures show their messages', async () => {
  const cases = [
    [httpError(401, 'invalid_credentials'), MESSAGES.wrongPassword],
    [httpError(429, 'login_rate_limited'), MESSAGES.rateLimited],
    [offline(), MESSAGES.signInFailed],
  ];
  for (const [err, message] of cases) {
    const { session, log } = setup({ api: { login: async () => { throw err; } } });
    await session.submit();
    assert.deepStrictEqual(log.filter((l) => l.startsWith('login ')),
      ['login ' + JSON.stringify(['', message])]);
  }
});

test('start-up decides between the sign-in screen, the local notes and both', async () => {
  const local = async () => true;
  const none = async () => false;
  const cases = [
    ['a pending sign-out', { pendingSignout: true }, { mode: 'legacy' }, local,
      ['finish signout', 'login ' + JSON.stringify([MESSAGES.signOutPending, '']),
        'screen login']],
    ['a vault being prepared', {}, { mode: 'preparing' }, local,
      ['login ' + JSON.stringify([MESSAGES.resumeEncryption, '']), 'screen login']],
    ['an encrypted vault', {}, { mode: 'encrypted' }, local,
      ['login ' + JSON.stringify([MESSAGES.vaultLater, '']), 'screen login']],
    ['another database under local work', { identityOK: false }, { instance_id: 'x' }, local,
      ['identity', 'login ' + JSON.stringify(['', '']), 'screen login']],
    ['offline with local notes', { api: { check: async () => { throw offline(); } } }, null,
      local, ['sync offline']],
    ['offline with nothing local', { api: { check: async () => { throw offline(); } } }, null,
      none, ['login ' + JSON.stringify(['', MESSAGES.couldNotStart]), 'screen login']],
    ['signed out on the server', { api: { check: async () => { throw httpError(401); } } },
      null, local, ['login ' + JSON.stringify(['', '']), 'screen login']],
    ['signed in', {}, null, local, ['build', 'identity', 'prefs', 'route', 'sync start']],
  ];
  for (const [name, options, bootstrap, renderFromLocal, expected] of cases) {
    const { session, log } = setup(options);
    await session.start(bootstrap, { renderFromLocal });
    assert.deepStrictEqual(log, expected, name);
  }
});

test('a 401 answering a request of an older sign-in leaves this one alone', async () => {
  const { session, log } = setup({ api: { check: async () => {
    throw Object.assign(httpError(401), { code: 'authentication_superseded' });
  } } });
  assert.strictEqual(await session.checkSession(), 'ok');
  assert.deepStrictEqual(log, []);
});
