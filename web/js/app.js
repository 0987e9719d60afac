// TarnApp: the application module. It loads last and wires the other modules together:
// the views over the page's elements, and the controllers that own the application's
// state (TarnPrefsController, TarnSyncWiring, TarnNavigation, TarnNotesController,
// TarnSessionController). It holds no state of its own beyond the objects it made.
//
// Start-up draws what the local store holds before the server answers, so the app works
// offline after one online visit; the server then confirms the session, its build and its
// database identity.
(function (global) {
  'use strict';

  function randomHex(crypto, digits) {
    const bytes = new Uint8Array(Math.ceil(digits / 2));
    crypto.getRandomValues(bytes);
    return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('').slice(0, digits);
  }

  // start({win, doc, nav, storage, logger}): boots the application in a page.
  function start({ win, doc, nav, storage, logger }) {
    const T = global;
    const views = T.TarnPageViews.create(doc);
    const { byID } = views;
    const revision = T.TarnBuilds.pageRevision(doc, storage);
    const tabID = 'tab_' + randomHex(win.crypto, 32);
    const isApple = /Mac|iPhone|iPad/.test(nav.platform || nav.userAgent || '');
    const mark = (name) => win.performance && win.performance.mark && win.performance.mark(name);

    // Late-bound: the controllers below need each other; every use happens after wiring.
    let sync = null;
    let navigation = null;
    let notes = null;
    let session = null;
    let editor = null;
    let conflicts = null;
    let preferencesView = null;
    let ai = null;
    let aiSettings = null;
    let transfer = null;

    const toast = T.TarnToast.create({ doc, region: byID('toast-region') });
    const notify = (message) => toast.show(message);
    const dialogs = T.TarnDialogs.create({ doc, validHref: T.TarnMarkdownLinks.inputHref });
    const themes = T.TarnThemes.bind({ root: doc.documentElement, storage });
    const http = T.TarnHTTP.create({ fetch: win.fetch.bind(win) });
    let vault = null;
    const api = T.TarnAPIClient.create({
      http,
      onUnauthorized: () => {
        sync.post('session-locked');
        session.unauthorized();
      },
      onSyncActivity: () => sync.showStatus(),
      instanceID: () => sync.knownInstance(),
      vaultProtocol: () => vault.encrypted(),
    });
    const vaultDialogs = T.TarnVaultDialogs.create({ doc, win });
    vault = T.TarnVaultController.create({
      win, doc, api, notify, dialogs: vaultDialogs,
      confirm: (options) => dialogs.confirm(options),
      hooks: {
        pauseSync: () => sync.halt(),
        resumeSync: () => {
          if (session.isSignedIn()) sync.start();
        },
        // The server refused our epoch: the vault was replaced; a fresh look decides.
        bootstrapChanged: () => session.unauthorized(),
        openDetail: (detail) => navigation.preferencesSection('encryption', detail),
        saveOpenNote: () => notes.saveOpenNote(),
        unlocked: (info) => session.vaultOpened(info),
        reload: () => win.location.reload(),
        exportNotes: (notes) => transfer.exportRecords(notes),
      },
    });
    const draftStorage = vault.draftStorage(storage);
    const requestSync = () => sync.request();

    const prefs = T.TarnPrefsController.create({
      storage,
      root: doc.documentElement,
      themes,
      api,
      queued: () => sync.store().hasQueued(T.TarnOfflineStore.PREFS_NOTE_ID),
      queue: (record, patch, base) => sync.store().queuePrefs(record, patch, base)
        .then(requestSync, () => sync.warnStorage()),
      onChange: () => {
        if (preferencesView && preferencesView.isOpen()) preferencesView.refresh();
        if (editor) editor.prefsChanged();
        if (ai) ai.describe();
        if (aiSettings) aiSettings.prefsChanged();
      },
    });

    const builds = T.TarnBuilds.create({ win, nav, storage, toast, revision,
      saveOpenNote: () => notes.saveOpenNote(),
      onVersion: (version) => {
        byID('version-label').textContent = 'v' + version;
      } });

    sync = T.TarnSyncWiring.create({
      win, nav, storage, api: vault.notesAPI(api), tabID, logger, toast, dialogs, builds, views,
      wrapDatabase: (db) => vault.attach(db),
      discardLocal: () => vault.discardLocal(),
      randomHex: (n) => randomHex(win.crypto, n),
      hooks: {
        editorDirty: (id) => navigation.screen() === 'editor' && editor.noteID() === id &&
          editor.isDirty(),
        saveOpenEditor: () => notes.saveOpenNote(),
        openResolver: (id) => notes.openResolver(id),
        refreshLocal: () => notes.refreshLocal(),
        synced: () => notes.showPendingConflicts(),
        localWork: () => notes.markStale(),
        lock: (options) => session.lock(options),
        prefsApplied: (rev) => prefs.applied(rev),
        prefsReplaced: (record) => prefs.replace(record),
        prefsHint: (hint) => prefs.hinted(hint),
        serverInfo: (info) => builds.note(info),
        listed: (list) => notes.showListing(list),
        refreshAI: () => {
          if (ai) ai.refreshProviders();
          if (aiSettings) aiSettings.refresh();
        },
      },
    });

    const dashboard = T.TarnDashboard.create({
      doc,
      win,
      elements: { list: byID('note-list'), empty: byID('note-list-empty'),
        more: byID('note-list-more'), tagBar: byID('tag-bar'), search: byID('search-input'),
        waiting: byID('waiting-notes'), waitingList: byID('waiting-notes-list') },
      onOpen: (id) => navigation.navigate({ screen: 'note', noteID: id }),
      onPin: (id, pinned) => notes.pin(id, pinned),
      isActive: () => navigation.screen() === 'dashboard' && !doc.querySelector('dialog[open]'),
    });

    // Made once the local store is open: the editor keeps the store it is given.
    const createEditor = () => T.TarnEditorScreen.create({
      doc,
      win,
      elements: views.editorElements(),
      store: sync.store(),
      prefs: prefs.current,
      notify,
      setStatus: (state) => sync.setEditorStatus(state),
      requestSync,
      onSaved: (note) => {
        notes.markStale();
        navigation.noteSaved(note);
      },
      openNote: (id, { replace = false } = {}) => {
        const next = { screen: 'note', noteID: id };
        return replace ? navigation.replace(next) : navigation.navigate(next);
      },
      confirm: (message) => dialogs.confirm({ title: 'Leave note', message,
        confirmLabel: 'Leave', danger: true }),
      askLink: (initial) => dialogs.askLink(initial),
      onBack: () => navigation.leaveEditor(),
      onPin: (pinned) => notes.pinOpenNote(pinned),
      onDelete: () => notes.deleteOpenNote(editor.title()),
      onReview: (id) => notes.openResolver(id),
      isVisible: () => doc.visibilityState !== 'hidden' && navigation.screen() === 'editor',
      storage: draftStorage,
      tab: tabID,
      describeCommand: (name) => T.TarnShortcuts.describe(
        T.TarnShortcuts.bindings(prefs.current())[name], isApple),
    });

    // The editor as the controllers see it before it exists: nothing open, nothing dirty.
    const editorProxy = {
      noteID: () => (editor ? editor.noteID() : ''),
      isDirty: () => !!editor && editor.isDirty(),
      save: (opts) => (editor ? editor.save(opts) : Promise.resolve(true)),
      open: (note) => {
        if (ai) {
          ai.closeNow();
          ai.describe();
        }
        return editor.open(note);
      },
      refresh: async (note) => {
        await editor.refresh(note);
        if (ai) ai.noteRefreshed(note);
      },
      leave: async () => (!ai || (await ai.leave())) && editor.leave(),
      showPinned: (pinned) => editor.showPinned(pinned),
      focus: (what) => editor.focus(what),
    };

    const account = T.TarnAccount.create({
      api,
      storage,
      dialogs,
      notify,
      post: (type) => sync.post(type),
      lock: (options) => session.lock(options),
      saveOpenNote: () => notes.saveOpenNote(),
      renderDevices: (devices, message) => preferencesView.renderDevices(devices, message),
    });

    const confirmShortcut = (what) => (other) => dialogs.confirm({ title: 'Use this shortcut?',
      message: 'These keys belong to “' + other.label + '”. ' + what, confirmLabel: 'Use it' });
    preferencesView = T.TarnPreferencesView.create({
      doc,
      dialog: byID('preferences-dialog'),
      prefs: prefs.current,
      isApple,
      onChange: (field, value) => prefs.change(field, value),
      onSection: (section) => navigation.preferencesSection(section),
      onShown: (section, detail) => {
        if (section === 'encryption') vault.showSettings(detail);
        if (section === 'ai') aiSettings.show();
      },
      onClose: () => navigation.preferencesClosed(),
      onSignOutDevice: (device) => account.signOutDevice(device),
      onSignOut: () => account.signOut(),
      onShortcut: (name, binding) => prefs.setShortcut(name, binding,
        confirmShortcut('Move them here and leave it without a shortcut?')),
      onPrefix: (binding) => prefs.setPrefix(binding,
        confirmShortcut('As the prefix they would hide it: leave it without a shortcut?')),
      onResetShortcuts: async () => {
        const ok = await dialogs.confirm({ title: 'Reset shortcuts', message:
          'Use the default keyboard shortcuts again?', confirmLabel: 'Reset' });
        if (ok) await prefs.change('keyboardShortcuts', {});
      },
    });

    aiSettings = T.TarnAISettingsView.create({
      doc,
      root: byID('ai-settings'),
      form: byID('ai-config-form'),
      client: T.TarnAIClient.create({ call: (method, url, options) => api.call(method, url,
        options), fetch: win.fetch.bind(win) }),
      enabled: () => !!prefs.current().aiEnabled,
      visible: () => preferencesView.isOpen() && preferencesView.section() === 'ai',
      confirm: (options) => dialogs.confirm(options),
    });

    navigation = T.TarnNavigation.create({
      win,
      views,
      editor: editorProxy,
      notes: { showDashboard: () => notes.showDashboard() },
      store: () => sync.store(),
      preferencesView,
      saveOpenNote: () => notes.saveOpenNote(),
      isSignedIn: () => session.isSignedIn(),
      notify,
      loadDevices: () => account.loadDevices(),
      onScreen: (name) => {
        session.screenChanged(name);
        sync.showStatus();
      },
    });

    notes = T.TarnNotesController.create({
      win,
      store: () => sync.store(),
      dashboard,
      editor: editorProxy,
      dialogs,
      conflicts: () => conflicts,
      navigation,
      prefs: prefs.current,
      requestSync,
      warnStorage: () => sync.warnStorage(),
      views,
      preferencesOpen: () => !!preferencesView && preferencesView.isOpen(),
    });

    transfer = T.TarnTransferController.create({
      win,
      doc,
      store: () => sync.store(),
      requestSync,
      refreshNotes: () => notes.markStale(),
    });

    session = T.TarnSessionController.create({
      win, api, account, builds, sync, prefs, navigation, notes, notify, views: views.login,
      vault,
      askRecoveryKey: (unlock) => vaultDialogs.askRecoveryKey(unlock),
      resumeSetup: () => vault.setup(),
      recoverDraft: () => recoverDraft(),
    });

    // ---- keyboard ---------------------------------------------------------------------

    function runCommand(name, event, { fromShortcut }) {
      const screen = navigation.screen();
      const inEditor = screen === 'editor';
      if (name === 'note.new') {
        if (!session.isSignedIn() && screen !== 'dashboard') return false;
        notes.newNote({ fromShortcut });
        return true;
      }
      if (name === 'preferences.open') {
        if (screen !== 'dashboard' && screen !== 'editor') return false;
        navigation.openPreferences();
        return true;
      }
      if (!inEditor) return false;
      if (name === 'note.save') return editor.command(name);
      if (name.startsWith('editor.')) {
        editor.focus(name.slice('editor.'.length));
        return true;
      }
      if (name === 'ai.open') {
        if (ai) ai.open();
        return true;
      }
      if (name === 'view.switch') {
        editor.switchView();
        return true;
      }
      if (name.startsWith('view.')) {
        editor.setView(name === 'view.write' ? 'editor' : name.slice('view.'.length));
        return true;
      }
      if (name.startsWith('format.') && doc.activeElement === byID('editor-source')) {
        return editor.command(name);
      }
      return false;
    }

    T.TarnShortcuts.bind({ target: doc, isApple, prefs: prefs.current, run: runCommand });
    byID('new-note-button').addEventListener('click', () => notes.newNote());
    byID('open-preferences-button').addEventListener('click', () => navigation.openPreferences());
    byID('login-form').addEventListener('submit', (event) => {
      event.preventDefault();
      session.submit();
    });
    byID('login-recovery').addEventListener('click', () => session.recover());
    byID('login-reset').addEventListener('click', () => vault.reset());
    byID('login-password').addEventListener('input', () => vault.prepare());
    byID('version-label').textContent = 'v' + (storageGet(storage, 'tarn-version') || 'dev');
    byID('revision-label').textContent = revision || 'unknown';

    // ---- browser events ---------------------------------------------------------------

    win.setInterval(() => sync.tick(), T.TarnSyncCoordinator.TICK_MS);
    win.addEventListener('online', () => session.online());
    win.addEventListener('offline', () => sync.showStatus());

    // ---- the AI panel -----------------------------------------------------------------

    const createAI = () => T.TarnAIWiring.create({
      doc, win, nav,
      button: byID('editor-ai'),
      elements: views.editorElements(),
      editor: () => editor,
      prefs: prefs.current,
      call: (method, url, options) => api.call(method, url, options),
      fetch: win.fetch.bind(win),
      encrypted: () => vault.encrypted(),
      notify,
      storage,
      countWords: T.TarnEditorScreen.countWords,
    });
    byID('editor-ai').addEventListener('click', () => ai && ai.toggle());
    for (const name of ['online', 'offline']) {
      win.addEventListener(name, () => ai && ai.setOnline());
    }
    doc.addEventListener('visibilitychange', () => sync.visibilityChanged());

    // ---- start-up ---------------------------------------------------------------------

    async function renderFromLocal() {
      const ready = storageGet(storage, 'tarn-offline-ready') === '1';
      if (!ready && !(await sync.store().countNotes().catch(() => 0))) return false;
      await navigation.showAfterSignIn();
      return true;
    }

    // Text a closed page left unsaved becomes the edit it was. An encrypted vault's draft
    // waits until the vault is unlocked (the session controller asks again then).
    async function recoverDraft() {
      if (vault.encrypted() && !vault.isUnlocked()) return;
      try {
        const note = await T.TarnNoteSaver.recoverDraft({ store: sync.store(),
          storage: draftStorage });
        if (note) notify('Kept the text you typed just before the page closed: “' +
          (note.title || 'Untitled') + '”.');
      } catch (err) {
        logger.warn('could not keep the text of the closed page:', err);
      }
    }

    async function boot() {
      mark('tarn-boot');
      prefs.apply();
      navigation.init();
      // The bootstrap and the session check travel while the local database opens.
      const bootstrapping = api.bootstrap({ timeout: 5000 });
      bootstrapping.catch(() => {});
      await sync.open();
      mark('tarn-store-open');
      if (!(await vault.localEncrypted())) await recoverDraft();
      editor = createEditor();
      editor.describeToolbar();
      ai = createAI();
      conflicts = T.TarnConflicts.create({ store: sync.store(), dialogs });
      const bootstrap = await bootstrapping.catch(() => null);
      if (bootstrap) builds.note(bootstrap);
      mark('tarn-bootstrap');
      await session.start(bootstrap, { renderFromLocal });
      // The offline copy of the app is fetched once the first screen is up, so its many
      // downloads never hold up the first one.
      T.TarnBuilds.registerServiceWorker(nav, revision).catch((err) => {
        logger.warn('service worker registration failed:', err);
      });
    }

    boot().catch((err) => {
      logger.error('start-up failed:', err);
      session.showLogin({ error: T.TarnSessionController.MESSAGES.couldNotStart });
    });

    return Object.freeze({ revision, tabID });
  }

  function storageGet(storage, key) {
    try {
      return storage ? storage.getItem(key) : null;
    } catch {
      return null;
    }
  }

  const TarnApp = Object.freeze({ start });
  global.TarnApp = TarnApp;

  if (global.document && global.TarnHTTP && global.document.getElementById('app')) {
    let storage = null;
    try {
      storage = global.localStorage;
    } catch {
      storage = null;
    }
    TarnApp.start({ win: global, doc: global.document, nav: global.navigator, storage,
      logger: console });
  }
})(globalThis);
