// TarnSessionController: signing in, staying signed in, and locking.
//
// Rules it keeps:
//  - locking (a 401, an expired stream, a sign-out) saves the open note on this device
//    first, and says so when that failed; it never discards local edits;
//  - after a sign-in or a successful session check the order is: the server's build, its
//    database identity (a changed one stops here), the preferences, the route, then sync;
//  - while the sign-in screen is up the vault bootstrap is re-read every minute, which
//    also finishes a sign-out that could not reach the server before.
(function (global) {
  'use strict';

  const BOOTSTRAP_POLL_MS = 60000;
  const MESSAGES = Object.freeze({
    couldNotStart: 'Could not start the app. Please reload.',
    wrongPassword: 'Wrong password',
    rateLimited: 'Too many attempts. Please try again later.',
    signInFailed: 'Could not sign in. Please try again.',
    resumeEncryption: 'Sign in with your current Tarn password to resume encryption.',
    vaultLater: 'This server keeps its notes encrypted. This version of the app cannot ' +
      'unlock them yet.',
    lockSaveFailed: 'Could not save local changes before locking. Keep this tab open.',
    signOutPending: 'Signed out on this device. The server sign-out is still pending; it ' +
      'finishes as soon as the server can be reached.',
  });

  const encrypted = (boot) => !!boot && (boot.mode === 'encrypted' || boot.mode === 'cleaning');

  function signInMessage(err) {
    if (err && err.code === 'invalid_credentials') return MESSAGES.wrongPassword;
    if (err && err.code === 'login_rate_limited') return MESSAGES.rateLimited;
    return MESSAGES.signInFailed;
  }

  // create({win, api, account, builds, sync, prefs, navigation, notes, notify, views}).
  // views: showLogin({notice, error}), loginNotice() → text, hideLoginNotice(),
  //   password() → text, clearPassword(), busy(on).
  function create(options) {
    const { win, api, account, builds, sync, prefs, navigation, notes, notify, views } = options;
    let signedIn = false;
    let locking = false;
    let pollTimer = null;

    function showLogin({ notice = '', error = '' } = {}) {
      navigation.closePreferencesQuietly();
      const text = notice || (account.pending() ? MESSAGES.signOutPending : '');
      views.showLogin({ notice: text, error });
      navigation.showScreen('login');
    }

    async function lock({ pendingSignout = false } = {}) {
      if (locking) return;
      locking = true;
      try {
        const saved = await notes.saveOpenNote().catch(() => false);
        if (!saved) notify(MESSAGES.lockSaveFailed);
        signedIn = false;
        sync.halt();
        showLogin({ notice: pendingSignout ? MESSAGES.signOutPending : '' });
      } finally {
        locking = false;
      }
    }

    // After a successful check or sign-in. Resolves to false when the server's database
    // changed under unsynced local work (the database-switch dialog is up).
    async function signedInWith(info) {
      signedIn = true;
      builds.note(info);
      if (!(await sync.checkIdentity(info.instance_id))) return false;
      await prefs.loadFromServer();
      const screen = navigation.screen();
      if (screen === 'login' || screen === 'boot') await navigation.showAfterSignIn();
      sync.start();
      return true;
    }

    async function submit() {
      views.busy(true);
      try {
        const boot = await api.bootstrap({ timeout: 5000 }).catch(() => null);
        if (boot) builds.note(boot);
        if (encrypted(boot)) {
          showLogin({ notice: MESSAGES.vaultLater });
          return;
        }
        await account.finishPendingSignout();
        const info = await api.login({ password: views.password() });
        account.clearMarker();
        views.clearPassword();
        await signedInWith(info);
      } catch (err) {
        views.showLogin({ notice: views.loginNotice(), error: signInMessage(err) });
      } finally {
        views.busy(false);
      }
    }

    // GET /api/check: "ok", "signed-out" or "unreachable".
    async function checkSession() {
      try {
        await signedInWith(await api.check());
        return 'ok';
      } catch (err) {
        // A newer sign-in already happened in this tab: its own flow goes on.
        if (err.code === 'authentication_superseded') return 'ok';
        if (err.status === 401) {
          signedIn = false;
          showLogin();
          return 'signed-out';
        }
        return 'unreachable';
      }
    }

    async function pollBootstrap() {
      try {
        const boot = await api.bootstrap({ timeout: 5000 });
        builds.note(boot);
        await account.finishPendingSignout();
        if (navigation.screen() === 'login' && !account.pending() &&
            views.loginNotice() === MESSAGES.signOutPending) {
          views.hideLoginNotice();
        }
        await sync.checkIdentity(boot.instance_id);
      } catch {
        // Unreachable: try again at the next tick.
      }
    }

    // The sign-in screen came up or went away.
    function screenChanged(name) {
      if (name === 'login' && pollTimer === null) {
        pollTimer = win.setInterval(pollBootstrap, BOOTSTRAP_POLL_MS);
      } else if (name !== 'login' && pollTimer !== null) {
        win.clearInterval(pollTimer);
        pollTimer = null;
      }
    }

    async function online() {
      sync.showStatus();
      if (!(await account.finishPendingSignout())) return;
      if (signedIn) {
        sync.online();
        return;
      }
      const screen = navigation.screen();
      if (screen === 'dashboard' || screen === 'editor') checkSession();
    }

    // Start-up after the local store is open and the bootstrap has answered (or not).
    // Shows the sign-in screen, the local notes, or both in turn.
    async function start(bootstrap, { renderFromLocal }) {
      if (account.pending()) {
        if (bootstrap) await account.finishPendingSignout();
        showLogin();
        return;
      }
      if (bootstrap && bootstrap.mode === 'preparing') {
        showLogin({ notice: MESSAGES.resumeEncryption });
        return;
      }
      if (encrypted(bootstrap)) {
        showLogin({ notice: MESSAGES.vaultLater });
        return;
      }
      if (bootstrap && !(await sync.checkIdentity(bootstrap.instance_id))) {
        showLogin();
        return;
      }
      const shown = await renderFromLocal();
      const outcome = await checkSession();
      if (outcome !== 'unreachable') return;
      if (shown) {
        sync.startOffline();
        return;
      }
      showLogin({ error: MESSAGES.couldNotStart });
    }

    return Object.freeze({
      isSignedIn: () => signedIn,
      showLogin,
      lock,
      submit,
      signedInWith,
      checkSession,
      screenChanged,
      online,
      start,
      pollBootstrap,
    });
  }

  const TarnSessionController = Object.freeze({ MESSAGES, BOOTSTRAP_POLL_MS, signInMessage,
    create });
  global.TarnSessionController = TarnSessionController;
})(globalThis);
