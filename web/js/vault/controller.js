// TarnVaultController: the encrypted vault inside the application: it owns the vault
// session, gives the offline store its guarded database and the sync code its
// envelope-speaking API, loads the cryptography libraries when a vault needs them, keeps
// the unsaved-text draft of a closing page sealed, and runs the encryption section of the
// preferences (credential changes, turning encryption on, a new empty vault).
//
// Rules it keeps:
//  - libsodium, the word list and the strength estimator load only when a vault needs
//    them, never for a plaintext store;
//  - sync is halted for the length of a credential change: the server ends this browser's
//    session with the change, and a sync request caught in between would lock the app;
//  - a draft written while the vault is encrypted is sealed like the offline copy, or not
//    written at all while locked;
//  - a new vault opens over the offline copy of a replaced one only once none of its
//    unsynced notes would be lost: the user exported or discarded them
//    (TarnVaultReplacedController).
(function (global) {
  'use strict';

  const LIBRARIES = Object.freeze({
    sodium: '/vendor/libsodium-sumo.min.js',
    bip39: '/vendor/bip39.min.js',
    zxcvbn: '/vendor/zxcvbn.js',
  });
  const MESSAGES = Object.freeze({
    passwordChanged: 'Encryption password changed.',
    recoveryChanged: 'New recovery key saved. The old one no longer works.',
    unavailable: 'Could not load the encryption library. Check the connection and reload.',
  });

  // create({win, doc, api, storage, dialogs (TarnVaultDialogs), confirm(options) →
  //   Promise<boolean> (TarnDialogs.confirm), notify, hooks: {pauseSync(), resumeSync(),
  //   bootstrapChanged(boot), openDetail(detail), saveOpenNote() → Promise<boolean>,
  //   unlocked(info) (this tab now runs on a vault made here), reload(),
  //   exportNotes(notes) → Promise<{exported} | null>}}).
  function create(options) {
    const { win, doc, api, notify, hooks } = options;
    const T = global;
    const loading = new Map();
    let session = null;
    let localDB = null;
    let settings = null;
    let setupFlows = null;
    let busyFlow = null;
    let replacedFlow = null;
    const envelopes = T.TarnVaultEnvelope.create({ subtle: win.crypto.subtle, crypto: win.crypto });

    function loadScript(src) {
      if (!loading.has(src)) {
        loading.set(src, new Promise((resolve, reject) => {
          const script = doc.createElement('script');
          script.src = src;
          script.onload = () => resolve();
          script.onerror = () => {
            loading.delete(src);
            script.remove();
            reject(new T.TarnVaultBytes.TarnVaultError(MESSAGES.unavailable, 'vault_library'));
          };
          doc.head.append(script);
        }));
      }
      return loading.get(src);
    }

    async function sodium() {
      if (!win.sodium) await loadScript(LIBRARIES.sodium);
      await win.sodium.ready;
      return win.sodium;
    }

    async function bip39() {
      if (!win.bip39) await loadScript(LIBRARIES.bip39);
      return win.bip39;
    }

    async function zxcvbn() {
      if (!win.zxcvbn) await loadScript(LIBRARIES.zxcvbn);
      return win.zxcvbn;
    }

    // The unsynced notes of a replaced vault, settled by the user before a new vault opens.
    function settleReplaced(copy) {
      if (!replacedFlow) {
        replacedFlow = T.TarnVaultReplacedController.create({
          view: T.TarnVaultReplacedDialog.create({ doc }),
          confirm: options.confirm,
          exportNotes: hooks.exportNotes,
        });
      }
      return replacedFlow.settle(copy);
    }

    // The offline store's database: the raw one behind the format marker's guard.
    function attach(rawDB) {
      localDB = T.TarnVaultLocalDB.create({ db: rawDB, active: () => (session ? session.active()
        : null) });
      session = T.TarnVaultSession.create({ api, db: localDB, subtle: win.crypto.subtle,
        crypto: win.crypto, Worker: win.Worker, sodium, bip39, onReplaced: settleReplaced });
      return localDB;
    }

    // The API as the sync code uses it: note routes in envelopes while encrypted.
    function notesAPI(base) {
      return T.TarnVaultNotes.wrap(base, {
        encrypted: () => !!session && session.encrypted(),
        noteKeys: () => (session ? session.noteKeys() : null),
        envelopes,
      }, { onStaleEpoch: () => hooks.bootstrapChanged() });
    }

    // A vault needs the words later, possibly offline: fetch them once the vault is open, so
    // the service worker keeps a copy.
    function prefetch() {
      bip39().catch(() => {});
    }

    async function unlocked(result) {
      prefetch();
      return result;
    }

    // ---- the encryption section --------------------------------------------------------

    function credentials() {
      return T.TarnVaultCredentials.create({ api, session, crypto: win.crypto, bip39 });
    }

    async function changing(run, done) {
      hooks.pauseSync();
      try {
        await run();
        notify(done);
        return '';
      } catch (err) {
        return err && err.message ? err.message : 'Could not change the credential.';
      } finally {
        hooks.resumeSync();
      }
    }

    async function onPassphrase(values) {
      const boot = session.bootstrap() || {};
      const strength = T.TarnVaultStrength;
      const problem = strength.problem(await zxcvbn(), {
        password: values.password,
        confirmation: values.confirmation,
        replaced: values.current.type === 'password' ? values.current.secret : '',
        requireStrong: boot.require_strong_passwords === true,
        acceptedWeak: values.acceptedWeak,
      });
      if (problem) return problem;
      return changing(() => credentials().change({ kind: 'master', current: values.current,
        newPassword: values.password, signOutOthers: values.signOutOthers }),
      MESSAGES.passwordChanged);
    }

    function onRecovery(values) {
      return changing(() => credentials().change({ kind: 'recovery', current: values.current,
        confirmRecovery: (words) => options.dialogs.presentRecoveryKey(words) }),
      MESSAGES.recoveryChanged);
    }

    // ---- turning encryption on, a new empty vault ----------------------------------------

    const rate = async (password, replaced) => T.TarnVaultStrength.rate(await zxcvbn(), password,
      replaced);

    function flows() {
      if (!setupFlows) {
        setupFlows = T.TarnVaultSetupController.create({
          win, api, session, notify,
          dialogs: T.TarnVaultSetupDialogs.create({ doc, rate }),
          presentRecoveryKey: (words) => options.dialogs.presentRecoveryKey(words),
          zxcvbn, bip39,
          discardLocal: () => localDB.discard(),
          hooks: {
            pauseSync: hooks.pauseSync,
            resumeSync: hooks.resumeSync,
            saveOpenNote: hooks.saveOpenNote,
            unlocked: async (info) => {
              prefetch();
              await hooks.unlocked(info);
            },
            reload: hooks.reload,
          },
        });
      }
      return setupFlows;
    }

    // One flow at a time: a second click or a route opening the same dialog is ignored.
    async function once(name) {
      if (busyFlow) return;
      busyFlow = name;
      try {
        await flows()[name]();
      } catch (err) {
        notify(err && err.message ? err.message : 'Something went wrong. Try again.');
      } finally {
        busyFlow = null;
        refreshSettings();
      }
    }

    function settingsView() {
      if (!settings) {
        settings = T.TarnVaultSettingsView.create({
          doc,
          section: doc.querySelector('.preferences-section[data-section="encryption"]'),
          rate,
          onDetail: (detail) => hooks.openDetail(detail),
          onPassphrase,
          onRecovery,
          onSetup: () => once('setup'),
          onReset: () => once('reset'),
        });
      }
      return settings;
    }

    function settingsState() {
      const boot = session ? session.bootstrap() : null;
      return { mode: (boot && boot.mode) || 'legacy', unlocked: !!session && session.isUnlocked(),
        resetAvailable: !!boot && boot.reset_available === true,
        secure: win.isSecureContext !== false };
    }

    function refreshSettings() {
      if (settings && settings.visible()) settings.show(settingsState(), '');
    }

    function showSettings(detail) {
      const state = settingsState();
      settingsView().show(state, detail === 'setup' ? '' : detail);
      const settingUp = state.mode === 'legacy' || state.mode === 'preparing';
      if (detail === 'setup' && settingUp && state.secure) once('setup');
    }

    return Object.freeze({
      attach,
      notesAPI,
      draftStorage: (storage) => T.TarnVaultLocal.draftStorage(storage, {
        encrypted: () => !!session && session.encrypted(),
        active: () => (session ? session.active() : null),
      }),
      showSettings,
      // Turning encryption on (or going on with it), and a new empty vault.
      setup: () => once('setup'),
      reset: () => once('reset'),
      // The sign-in form is being filled in: get the key derivation ready.
      prepare: () => session && session.encrypted() && session.prepare(),
      noteBootstrap: (boot) => session && session.noteBootstrap(boot),
      bootstrap: () => (session ? session.bootstrap() : null),
      encrypted: () => !!session && session.encrypted(),
      isUnlocked: () => !!session && session.isUnlocked(),
      localEncrypted: async () => !!localDB && !!(await localDB.marker().catch(() => null)),
      cachedBootstrap: () => (session ? session.cachedBootstrap() : Promise.resolve(null)),
      resume: async (boot) => !!session && (await session.resume(boot)) && unlocked(true),
      unlockWithPassword: (password, opts) => session.unlockWithPassword(password, opts)
        .then(unlocked),
      unlockWithRecovery: (words, opts) => session.unlockWithRecovery(words, opts).then(unlocked),
      confirm: (check) => (session ? session.confirm(check) : Promise.resolve(true)),
      lock: (opts) => (session ? session.lock(opts) : Promise.resolve()),
      discardLocal: () => localDB.discard(),
    });
  }

  const TarnVaultController = Object.freeze({ MESSAGES, create });
  global.TarnVaultController = TarnVaultController;
})(globalThis);
