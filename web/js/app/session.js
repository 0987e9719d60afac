// TarnSessionController: signing in, staying signed in, and locking, for a plaintext store
// and for an encrypted vault.
//
// Rules it keeps:
//  - locking (a 401, an expired stream, a sign-out) saves the open note on this device
//    first, and says so when that failed; it never discards local edits. An unlocked vault
//    then drops its keys and forgets any remembered one, and the page starts afresh, so
//    nothing decrypted stays in it. The bootstrap is read first: a vault replaced under
//    unsynced notes (or one that could not be asked about, unless signing out) keeps the
//    key that opens them;
//  - a 401 while a vault is unlocked re-reads the bootstrap first: a replaced server
//    database is shown as such instead of being taken for a revoked session;
//  - after a sign-in or a successful session check the order is: the server's build, its
//    database identity (a changed one stops here), the preferences, the route, then sync;
//  - an encrypted vault is unlocked online with a proof, offline with the cached wraps, or
//    at start-up with a remembered key; the local notes show only once it is unlocked;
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
    wrongRecoveryKey: 'That recovery key did not unlock your notes. Check the words and ' +
      'their order.',
    lockSaveFailed: 'Could not save local changes before locking. Keep this tab open.',
    signOutPending: 'Signed out on this device. The server sign-out is still pending; it ' +
      'finishes as soon as the server can be reached.',
  });

  const encrypted = (boot) => !!boot && (boot.mode === 'encrypted' || boot.mode === 'cleaning');

  // Vault failures whose own words help the user more than a generic failure would.
  const VAULT_CODES_SHOWN = Object.freeze(['vault_no_offline_copy', 'vault_recovery_format',
    'vault_kdf_unsupported', 'vault_invalid_password', 'vault_keys_changed', 'vault_library',
    'vault_replaced_kept']);

  function signInMessage(err, { recovery = false } = {}) {
    if (err && err.code === 'invalid_credentials') {
      return recovery ? MESSAGES.wrongRecoveryKey : MESSAGES.wrongPassword;
    }
    if (err && err.code === 'login_rate_limited') return MESSAGES.rateLimited;
    if (err && VAULT_CODES_SHOWN.includes(err.code)) return err.message;
    return MESSAGES.signInFailed;
  }

  // The controller's view of a server without a vault: nothing to unlock, ever.
  const NO_VAULT = Object.freeze({
    noteBootstrap() {},
    isUnlocked: () => false,
    localEncrypted: async () => false,
    cachedBootstrap: async () => null,
    resume: async () => false,
    confirm: async () => true,
    lock: async () => {},
  });

  // create({win, api, account, builds, sync, prefs, navigation, notes, notify, views,
  //   vault, askRecoveryKey, recoverDraft, reload, resumeSetup}).
  // views: showLogin({notice, error}), loginNotice() → text, hideLoginNotice(),
  //   password() → text, clearPassword(), busy(on), vaultMode(on), remember() → boolean.
  // vault: the TarnVaultController (absent: plaintext only). askRecoveryKey(unlock) opens
  //   the recovery sign-in; recoverDraft() keeps the text a closed page left; reload()
  //   starts the page afresh; resumeSetup() takes up an encryption setup begun earlier.
  function create(options) {
    const { win, api, account, builds, sync, prefs, navigation, notes, notify, views } = options;
    const vault = options.vault || NO_VAULT;
    const recoverDraft = options.recoverDraft || (async () => {});
    const reload = options.reload || (() => win.location.reload());
    const vaultMode = (on) => views.vaultMode && views.vaultMode(on);
    let signedIn = false;
    let locking = false;
    let pollTimer = null;

    function showLogin({ notice = '', error = '' } = {}) {
      navigation.closePreferencesQuietly();
      const text = notice || (account.pending() ? MESSAGES.signOutPending : '');
      views.showLogin({ notice: text, error });
      navigation.showScreen('login');
    }

    // boot: the bootstrap just read, when the caller has one.
    async function lock({ pendingSignout = false, boot = null } = {}) {
      if (locking) return;
      locking = true;
      try {
        const saved = await notes.saveOpenNote().catch(() => false);
        if (!saved) notify(MESSAGES.lockSaveFailed);
        signedIn = false;
        sync.halt();
        if (vault.isUnlocked()) {
          const current = boot || (pendingSignout ? null
            : await api.bootstrap({ timeout: 5000 }).catch(() => null));
          await vault.lock({ forget: true, current, signedOut: pendingSignout });
          // Decrypted notes live in this page; a fresh one holds none. Unsaved text stays
          // on screen instead, for the user to keep.
          if (saved) {
            reload();
            return;
          }
        }
        showLogin({ notice: pendingSignout ? MESSAGES.signOutPending : '' });
      } finally {
        locking = false;
      }
    }

    // A current request was refused with 401.
    async function unauthorized() {
      let boot = null;
      if (vault.isUnlocked()) {
        boot = await api.bootstrap({ timeout: 5000 }).catch(() => null);
        if (boot) {
          builds.note(boot);
          // A replaced database under unsynced work: its dialog is up, nothing else happens.
          if (!(await sync.checkIdentity(boot.instance_id).catch(() => true))) return;
        }
      }
      await lock({ boot });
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

    // The bootstrap to sign in against: the server's, else (unreachable) the one an
    // encrypted copy on this device was cached with. live tells them apart.
    async function signInBootstrap() {
      const live = await api.bootstrap({ timeout: 5000 }).catch(() => null);
      if (live) {
        builds.note(live);
        vault.noteBootstrap(live);
        return { live, boot: live };
      }
      const cached = await vault.cachedBootstrap();
      if (cached) vault.noteBootstrap(cached);
      return { live: null, boot: cached };
    }

    // The vault is open: the rest of a sign-in, online or from the cached keys.
    async function afterUnlock({ info }) {
      account.clearMarker();
      await recoverDraft();
      if (info) {
        await signedInWith(info);
        return;
      }
      signedIn = true;
      await navigation.showAfterSignIn();
      sync.startOffline();
    }

    function unlockFailed(err) {
      if (err && err.code === 'server_instance_changed') sync.openDataset(err.message);
    }

    async function submit() {
      views.busy(true);
      try {
        const { live, boot } = await signInBootstrap();
        if (encrypted(boot)) {
          vaultMode(true);
          if (live) await account.finishPendingSignout();
          const result = await vault.unlockWithPassword(views.password(),
            { boot: live, remember: views.remember() });
          views.clearPassword();
          await afterUnlock(result);
          return;
        }
        vaultMode(false);
        await account.finishPendingSignout();
        const info = await api.login({ password: views.password() });
        account.clearMarker();
        views.clearPassword();
        if (!(await signedInWith(info))) return;
        // Signed in to go on with encryption: its dialog takes over.
        if (boot && boot.mode === 'preparing' && options.resumeSetup) options.resumeSetup();
      } catch (err) {
        unlockFailed(err);
        views.showLogin({ notice: views.loginNotice(), error: signInMessage(err) });
      } finally {
        views.busy(false);
      }
    }

    // The recovery sign-in: its dialog stays open with the reason until a key unlocks.
    function recover() {
      return options.askRecoveryKey(async (words, remember) => {
        try {
          const { live, boot } = await signInBootstrap();
          if (!encrypted(boot)) return MESSAGES.signInFailed;
          if (live) await account.finishPendingSignout();
          await afterUnlock(await vault.unlockWithRecovery(words, { boot: live, remember }));
          return '';
        } catch (err) {
          unlockFailed(err);
          return signInMessage(err, { recovery: true });
        }
      });
    }

    // GET /api/check: "ok", "signed-out" or "unreachable".
    async function checkSession() {
      try {
        const check = await api.check();
        // The vault unlocked here is no longer the server's: locked and forgotten.
        if (!(await vault.confirm(check))) {
          signedIn = false;
          reload();
          return 'signed-out';
        }
        await signedInWith(check);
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
        vault.noteBootstrap(boot);
        if (navigation.screen() === 'login') vaultMode(encrypted(boot));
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
      if (bootstrap) vault.noteBootstrap(bootstrap);
      if (account.pending()) {
        if (bootstrap) await account.finishPendingSignout();
        showLogin();
        return;
      }
      let boot = bootstrap;
      if (!boot) {
        // Offline: the bootstrap of the last vault sign-in here stands in. An encrypted copy
        // without one cannot be opened at all.
        boot = await vault.cachedBootstrap();
        if (!boot && (await vault.localEncrypted())) {
          showLogin({ error: MESSAGES.couldNotStart });
          return;
        }
        if (boot) vault.noteBootstrap(boot);
      }
      if (boot && boot.mode === 'preparing') {
        // Resuming the setup needs the browser's cryptography, which only a secure page has.
        showLogin({ notice: win.isSecureContext === false ? '' : MESSAGES.resumeEncryption });
        return;
      }
      if (encrypted(boot)) {
        vaultMode(true);
        if (!(await vault.resume(bootstrap).catch(() => false))) {
          showLogin();
          return;
        }
        await recoverDraft();
      } else if (bootstrap && !(await sync.checkIdentity(bootstrap.instance_id))) {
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

    // This tab made the vault it now runs on (encryption turned on, a new empty vault) and
    // is signed in to it: the rest of a sign-in, and the local notes shown afresh.
    async function vaultOpened(info) {
      vaultMode(true);
      account.clearMarker();
      navigation.closePreferencesQuietly();
      await signedInWith(info);
      await notes.refreshLocal();
    }

    return Object.freeze({
      isSignedIn: () => signedIn,
      vaultOpened,
      showLogin,
      lock,
      unauthorized,
      submit,
      recover,
      signedInWith,
      checkSession,
      screenChanged,
      online,
      start,
      pollBootstrap,
    });
  }

  const TarnSessionController = Object.freeze({ MESSAGES, create });
  global.TarnSessionController = TarnSessionController;
})(globalThis);
