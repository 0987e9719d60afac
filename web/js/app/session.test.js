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
  screen = 'boot', vault = undefined, secure = true } = {}) {
  const log = [];
  let current = screen;
  const record = (name) => (...args) => {
    log.push(args.length ? name + ' ' + JSON.stringify(args[0]) : name);
    return undefined;
  };
  const session = TarnSessionController.create({
    win: { setInterval: () => 1, clearInterval: () => {}, isSecureContext: secure },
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
      vaultMode: (on) => log.push('vault mode ' + on),
      remember: () => true,
    },
    vault: vault && vault(log),
    askRecoveryKey: (unlock) => unlock('the words', false).then((m) => log.push('recovery ' + m)),
    recoverDraft: async () => log.push('draft'),
    reload: () => log.push('reload'),
    resumeSetup: () => log.push('resume setup'),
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
    ['a vault being prepared, seen from an insecure page', { secure: false },
      { mode: 'preparing' }, local, ['login ' + JSON.stringify(['', '']), 'screen login']],
    ['a vault being cleaned up', {}, { mode: 'cleaning' }, local,
      ['vault mode true', 'login ' + JSON.stringify(['', '']), 'screen login']],
    ['an encrypted vault', {}, { mode: 'encrypted' }, local,
      ['vault mode true', 'login ' + JSON.stringify(['', '']), 'screen login']],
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

// A vault controller that records what it was asked. opts: unlocked (initially), sealed
// (the local copy is encrypted), cached (the cached bootstrap), resumes, unlock (result or
// error), confirms.
function fakeVault(opts = {}) {
  return (log) => {
    let unlocked = !!opts.unlocked;
    const unlock = (kind) => async (secret, options) => {
      log.push(kind + ' ' + JSON.stringify([secret, options.boot ? options.boot.mode : null,
        options.remember]));
      if (opts.unlock instanceof Error) throw opts.unlock;
      unlocked = true;
      return opts.unlock || { info: { instance_id: 'i1' }, offline: false };
    };
    return {
      noteBootstrap() {},
      isUnlocked: () => unlocked,
      localEncrypted: async () => !!opts.sealed,
      cachedBootstrap: async () => opts.cached || null,
      resume: async (boot) => {
        log.push('resume ' + (boot ? boot.mode : null));
        unlocked = !!opts.resumes;
        return unlocked;
      },
      confirm: async () => opts.confirms !== false,
      lock: async (options) => {
        log.push('vault lock ' + JSON.stringify(options));
        unlocked = false;
      },
      unlockWithPassword: unlock('password'),
      unlockWithRecovery: unlock('recovery'),
    };
  };
}

const ENCRYPTED = { mode: 'encrypted', instance_id: 'i1' };

test('encrypted start-up: a remembered key opens the notes; else the sign-in screen', async () => {
  const local = async () => true;
  const cases = [
    ['remembered key', { vault: fakeVault({ resumes: true }) }, ENCRYPTED,
      ['vault mode true', 'resume encrypted', 'draft', 'build', 'identity', 'prefs', 'route',
        'sync start']],
    ['nothing remembered', { vault: fakeVault() }, ENCRYPTED,
      ['vault mode true', 'resume encrypted', 'login ' + JSON.stringify(['', '']),
        'screen login']],
    ['offline, encrypted copy, cached bootstrap, remembered key',
      { vault: fakeVault({ resumes: true, sealed: true, cached: ENCRYPTED }),
        api: { check: async () => { throw offline(); } } }, null,
      ['vault mode true', 'resume null', 'draft', 'sync offline']],
    ['offline, encrypted copy, no cached bootstrap', { vault: fakeVault({ sealed: true }) }, null,
      ['login ' + JSON.stringify(['', MESSAGES.couldNotStart]), 'screen login']],
    ['the check names another vault', { vault: fakeVault({ resumes: true, confirms: false }) },
      ENCRYPTED, ['vault mode true', 'resume encrypted', 'draft', 'reload']],
  ];
  for (const [name, options, bootstrap, expected] of cases) {
    const { session, log } = setup(options);
    await session.start(bootstrap, { renderFromLocal: local });
    assert.deepStrictEqual(log, expected, name);
  }
});

test('encrypted sign-in: password or recovery key, online or from the cached keys', async () => {
  const online = setup({ vault: fakeVault(), api: { bootstrap: async () => ENCRYPTED } });
  await online.session.submit();
  assert.deepStrictEqual(online.log, ['build', 'vault mode true', 'finish signout',
    'password ["pw","encrypted",true]', 'clear marker', 'draft', 'build', 'identity', 'prefs',
    'route', 'sync start']);

  const away = setup({ vault: fakeVault({ sealed: true, cached: ENCRYPTED,
    unlock: { info: null, offline: true } }),
  api: { bootstrap: async () => { throw offline(); } } });
  await away.session.submit();
  assert.deepStrictEqual(away.log, ['vault mode true', 'password ["pw",null,true]',
    'clear marker', 'draft', 'route', 'sync offline']);
  assert.strictEqual(away.session.isSignedIn(), true);

  const words = setup({ vault: fakeVault(), api: { bootstrap: async () => ENCRYPTED } });
  await words.session.recover();
  assert.deepStrictEqual(words.log.slice(0, 3), ['build', 'finish signout',
    'recovery ["the words","encrypted",false]']);
  assert.strictEqual(words.log.at(-1), 'recovery ');
});

test('encrypted sign-in failures say what went wrong, for each dialog', async () => {
  const vaultError = (code, message) => Object.assign(new Error(message), { code });
  const cases = [
    [httpError(401, 'invalid_credentials'), MESSAGES.wrongPassword, MESSAGES.wrongRecoveryKey],
    [httpError(429, 'login_rate_limited'), MESSAGES.rateLimited, MESSAGES.rateLimited],
    [vaultError('vault_recovery_format', 'Enter the 24 words from your recovery key.'),
      'Enter the 24 words from your recovery key.', 'Enter the 24 words from your recovery key.'],
    [vaultError('vault_authentication', 'encrypted data failed authentication'),
      MESSAGES.signInFailed, MESSAGES.signInFailed],
    // The unsynced notes of a replaced vault were left as they are: the new one stays shut.
    [vaultError('vault_replaced_kept', 'The new vault was not opened.'),
      'The new vault was not opened.', 'The new vault was not opened.'],
  ];
  for (const [err, password, recovery] of cases) {
    const options = { vault: fakeVault({ unlock: err }), api: { bootstrap: async () => ENCRYPTED } };
    const a = setup(options);
    await a.session.submit();
    assert.ok(a.log.includes('login ' + JSON.stringify(['', password])), err.code);
    const b = setup(options);
    await b.session.recover();
    assert.strictEqual(b.log.at(-1), 'recovery ' + recovery, err.code);
  }
});

test('an unlocked vault locks into a fresh page, after a 401 has been looked into', async () => {
  // The vault is told the bootstrap of the moment it locks (a vault replaced by a reset
  // keeps the key of unsynced notes); a sign-out that could not reach the server has none.
  const lockedWith = (boot, signedOut = false) => 'vault lock ' + JSON.stringify({ forget: true,
    current: boot, signedOut });
  const saved = setup({ vault: fakeVault({ unlocked: true }), screen: 'editor',
    api: { bootstrap: async () => ENCRYPTED } });
  await saved.session.lock();
  assert.deepStrictEqual(saved.log, ['save note', 'sync halt', lockedWith(ENCRYPTED), 'reload']);
  const away = setup({ vault: fakeVault({ unlocked: true }),
    api: { bootstrap: async () => { throw offline(); } } });
  await away.session.lock({ pendingSignout: true });
  assert.ok(away.log.includes(lockedWith(null, true)));
  // Unsaved text stays on this page with the warning.
  const unsaved = setup({ vault: fakeVault({ unlocked: true }), saved: false, screen: 'editor' });
  await unsaved.session.lock();
  assert.ok(!unsaved.log.includes('reload') && unsaved.log.includes('screen login'));

  const replaced = setup({ vault: fakeVault({ unlocked: true }), identityOK: false,
    api: { bootstrap: async () => ({ mode: 'encrypted', instance_id: 'other' }) } });
  await replaced.session.unauthorized();
  assert.deepStrictEqual(replaced.log, ['build', 'identity']);
  let reads = 0;
  const reset = { mode: 'encrypted', instance_id: 'i1', vault_id: 'v2', epoch: 2 };
  const revoked = setup({ vault: fakeVault({ unlocked: true }),
    api: { bootstrap: async () => {
      reads++;
      return reset;
    } } });
  await revoked.session.unauthorized();
  assert.deepStrictEqual(revoked.log, ['build', 'identity', 'save note', 'sync halt',
    lockedWith(reset), 'reload']);
  assert.strictEqual(reads, 1, 'the bootstrap of the 401 is the one the vault is told');
});

test('a password sign-in while encryption is half set up goes on with the setup', async () => {
  for (const [mode, resumes] of [['preparing', true], ['legacy', false]]) {
    const { session, log } = setup({ screen: 'login',
      api: { bootstrap: async () => ({ mode, instance_id: 'i1' }) } });
    await session.submit();
    assert.strictEqual(log.includes('resume setup'), resumes, mode);
    if (resumes) assert.strictEqual(log[log.length - 1], 'resume setup', 'after sync starts');
  }
  // A changed server database stops the sign-in before anything else happens.
  const { session, log } = setup({ screen: 'login', identityOK: false,
    api: { bootstrap: async () => ({ mode: 'preparing', instance_id: 'i2' }) } });
  await session.submit();
  assert.ok(!log.includes('resume setup'));
});
