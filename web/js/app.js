// TarnApp: the application module. It loads last, wires the other modules together and
// owns the screens: boot, sign-in, dashboard and editor, and the dialogs over them.
//
// Start-up renders what the local store holds before the server answers, so the app
// works offline after one online visit; the server then confirms the session, its build
// revision and its database identity. Invariants:
//  - local edits are never discarded: a 401 saves the open note before locking, a replaced
//    server database pauses sync behind the database-switch dialog, sign-out keeps data;
//  - the service worker is registered for the revision the page was built with;
//  - a sign-out made while the server was unreachable ("tarn-local-signout") is completed
//    with POST /api/logout as soon as the server answers, and the marker is cleared only
//    when that succeeded, so the session cookie never outlives the user's sign-out.
(function (global) {
  'use strict';

  const KEYS = Object.freeze({
    prefs: 'tarn-prefs',
    version: 'tarn-version',
    offlineReady: 'tarn-offline-ready',
    layout: ['tarn-panel-ratio', 'tarn-ai-panel-width'],
  });
  const MESSAGES = Object.freeze({
    offlineStart: "You're offline. Changes are saved on this device.",
    couldNotStart: 'Could not start the app. Please reload.',
    wrongPassword: 'Wrong password',
    rateLimited: 'Too many attempts. Please try again later.',
    signInFailed: 'Could not sign in. Please try again.',
    resumeEncryption: 'Sign in with your current Tarn password to resume encryption.',
    vaultLater: 'This server keeps its notes encrypted. This version of the app cannot ' +
      'unlock them yet.',
    datasetChanged: 'Notes database changed. Your local changes are kept. Restore the ' +
      'previous database and notes directory, then reload.',
    changedAgain: 'The server changed again. Review the current database before switching.',
    signOutFailed: 'Could not sign out. Your local data is kept; try again.',
    storage: 'Local storage is unavailable. Your changes may not be saved.',
    lockSaveFailed: 'Could not save local changes before locking. Keep this tab open.',
    signOutPending: 'Signed out on this device. The server sign-out is still pending; it ' +
      'finishes as soon as the server can be reached.',
    notOnDevice: 'That note is not on this device yet.',
  });
  const STATUS_TEXT = Object.freeze({ saved: 'Saved', saving: 'Saving', syncing: 'Syncing',
    offline: 'Offline', unsaved: 'Not saved' });
  const DEFAULT_PREFS = Object.freeze({ autoSave: true, startView: 'editor',
    interactivePreview: true, contentWidth: 'standard', fontSize: '1rem',
    shortcutPrefix: { steps: [{ key: 'e', modifiers: ['Mod'] }] }, keyboardShortcuts: {},
    shortcutConfirmationSkips: {} });
  const BOOTSTRAP_POLL_MS = 60000;

  function randomHex(crypto, digits) {
    const bytes = new Uint8Array(Math.ceil(digits / 2));
    crypto.getRandomValues(bytes);
    return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('').slice(0, digits);
  }

  function storageGet(storage, key) {
    try {
      return storage ? storage.getItem(key) : null;
    } catch {
      return null;
    }
  }

  function storageSet(storage, key, value) {
    try {
      if (!storage) return;
      if (value === null) storage.removeItem(key);
      else storage.setItem(key, value);
    } catch {
      // Storage may be blocked; these keys are hints only.
    }
  }

  // start({win, doc, nav, storage, logger}): boots the application in a page.
  function start({ win, doc, nav, storage, logger }) {
    const T = global;
    const byID = (id) => doc.getElementById(id);
    const revision = T.TarnBuilds.pageRevision(doc, storage);
    const tabID = 'tab_' + randomHex(win.crypto, 32);
    const isApple = /Mac|iPhone|iPad/.test(nav.platform || nav.userAgent || '');
    const visible = () => doc.visibilityState !== 'hidden';

    let prefs = loadLocalPrefs();
    let signedIn = false;
    let screen = 'boot';
    let route = T.TarnRoutes.DASHBOARD;
    let pendingNoteID = '';
    let storageWarned = false;
    let serverVersion = storageGet(storage, KEYS.version) || '';
    let knownInstance = '';
    let datasetBlocked = false;
    let restoringRoute = false;
    let bootstrapTimer = null;
    let preferencesDepth = 0;
    let dashboardStale = true;
    // Whether Back from the current note leads to the dashboard entry beneath it.
    let backLeadsToDashboard = false;
    const status = { editor: 'saved', sync: 'idle' };

    const toast = T.TarnToast.create({ doc, region: byID('toast-region') });
    const notify = (message) => toast.show(message);
    const dialogs = T.TarnDialogs.create({ doc });
    const themes = T.TarnThemes.bind({ root: doc.documentElement, storage });

    function warnStorage() {
      if (storageWarned) return;
      storageWarned = true;
      toast.show(MESSAGES.storage, { sticky: true, key: 'storage' });
    }

    // ---- preferences -----------------------------------------------------------------

    function loadLocalPrefs() {
      try {
        const raw = storageGet(storage, KEYS.prefs);
        const parsed = raw ? JSON.parse(raw) : null;
        return Object.assign({}, DEFAULT_PREFS, parsed && typeof parsed === 'object' ? parsed : {});
      } catch {
        return Object.assign({}, DEFAULT_PREFS);
      }
    }

    function keepPrefs(next) {
      prefs = Object.assign({}, DEFAULT_PREFS, next);
      storageSet(storage, KEYS.prefs, JSON.stringify(prefs));
      applyPrefs();
    }

    function applyPrefs() {
      const root = doc.documentElement;
      const theme = typeof prefs.theme === 'string' ? prefs.theme : '';
      if (themes.current() !== theme) themes.set(theme);
      for (const width of ['compact', 'wide', 'full']) {
        root.classList.toggle('width-' + width, prefs.contentWidth === width);
      }
      root.style.setProperty('--font-size', /^\d(\.\d+)?rem$/.test(prefs.fontSize || '')
        ? prefs.fontSize : '1rem');
    }

    async function loadServerPrefs() {
      let remote;
      try {
        remote = await api.getPrefs();
      } catch {
        return;
      }
      const queued = (await store.listQueue()).some((op) => op.type === 'prefs.save');
      if (queued || (prefs.revision || 0) > (remote.revision || 0)) return;
      keepPrefs(remote);
      if (preferencesView.isOpen()) preferencesView.refresh();
    }

    function changePref(field, value) {
      const before = prefs[field];
      keepPrefs(Object.assign({}, prefs, { [field]: value }));
      const base = before === undefined || before === null ? '' : before;
      store.queuePrefs(prefs, { [field]: value }, { [field]: base }).catch(warnStorage);
    }

    // ---- server calls and sync -------------------------------------------------------

    const http = T.TarnHTTP.create({ fetch: win.fetch.bind(win) });
    const api = T.TarnAPIClient.create({
      http,
      onUnauthorized: () => {
        if (channel) channel.post('session-locked');
        lock();
      },
      onSyncActivity: () => showStatus(),
      instanceID: () => knownInstance,
      vaultProtocol: () => false,
    });

    let store = null;
    let coordinator = null;
    let events = null;
    let channel = null;

    async function openStore() {
      let db;
      try {
        db = await T.TarnIndexedDB.open({ indexedDB: win.indexedDB, onStorageError: warnStorage });
      } catch (err) {
        logger.warn('local database unavailable:', err);
        warnStorage();
        db = T.TarnIndexedDB.openMemory();
      }
      store = T.TarnOfflineStore.create({
        db,
        randomHex: (n) => randomHex(win.crypto, n),
        onQueued: () => {
          if (channel) channel.post('sync-request');
          if (coordinator) coordinator.request();
          markDashboardStale();
        },
      });
      knownInstance = (await store.getState('serverInstanceID').catch(() => '')) || '';
    }

    function wireSync() {
      channel = T.TarnTabChannel.create({ BroadcastChannel: win.BroadcastChannel, tabID });
      const hooks = {
        editorDirty: (id) => screen === 'editor' && editor.noteID() === id && editor.isDirty(),
        openResolver: (id) => openResolver(id),
        prefsApplied: (rev) => keepPrefs(Object.assign({}, prefs, { revision: rev })),
        prefsReplaced: (record) => keepPrefs(record),
      };
      const push = T.TarnSyncPush.create({ store, api, merge: T.TarnMerge, notify, hooks });
      const pull = T.TarnSyncPull.create({ store, api, hooks });
      const leader = T.TarnSyncLeader.create({ locks: nav.locks, store, tabID });
      coordinator = T.TarnSyncCoordinator.create({
        store,
        push,
        pull,
        leader,
        channel,
        notify,
        isVisible: visible,
        storage,
        abortActive: () => api.abortSync(),
        hooks: {
          saveOpenEditor: async () => {
            if (screen === 'editor' && editor.isDirty()) await editor.save({ sync: false });
          },
          onState: (state) => {
            status.sync = state;
            showStatus();
          },
          onPaused: (err) => {
            if (err.code === 'server_instance_changed') {
              openDatasetDialog(err.message);
              return;
            }
            showNotice(err.message, { label: 'Retry', run: () => retrySync() });
            toast.show(err.message, { key: 'sync-paused', sticky: true,
              action: { label: 'Retry', run: () => retrySync() } });
          },
          onSynced: async () => {
            knownInstanceRefresh();
            hideNotice();
            await refreshLocal();
            await showPendingConflicts();
          },
          reloadPrefs: (hint) => {
            if (Number.isSafeInteger(hint.revision) && hint.revision <= (prefs.revision || 0)) {
              return;
            }
            loadServerPrefs();
          },
          refreshAI: () => {},
        },
      });
      events = T.TarnEventStream.create({
        EventSource: win.EventSource,
        onHint: (hint) => coordinator.onHint(hint),
        onServer: (info) => noteServerBuild(info),
        onSessionExpired: () => lock(),
        onDead: () => coordinator.request({ reconcile: true, now: true }),
      });
      coordinator.attachEvents(events);

      channel.on('sync-request', () => coordinator.request());
      channel.on('sync-complete', () => refreshLocal());
      channel.on('logout', () => {
        lock();
        win.location.reload();
      });
      channel.on('session-locked', () => {
        api.check().catch(() => {});
      });
      channel.on('local-signout', () => lock({ pendingSignout: true }));
      channel.on('dataset-changed', () => {
        api.bootstrap({ timeout: 5000 }).then((b) => checkIdentity(b.instance_id))
          .catch(() => {});
      });
      channel.on('dataset-switched', () => {
        coordinator.stop({ forever: true });
        win.location.replace('/');
      });
    }

    async function knownInstanceRefresh() {
      knownInstance = (await store.getState('serverInstanceID').catch(() => '')) || knownInstance;
    }

    function retrySync() {
      hideNotice();
      toast.dismiss('sync-paused');
      coordinator.retry();
    }

    // ---- status, notices, screens ----------------------------------------------------

    function statusKey() {
      if (status.editor === 'unsaved') return 'unsaved';
      if (status.editor === 'saving') return 'saving';
      if (status.sync === 'running') return 'syncing';
      if (status.sync === 'offline' || !nav.onLine) return 'offline';
      return 'saved';
    }

    function showStatus() {
      const key = statusKey();
      for (const node of doc.querySelectorAll('[data-sync-status]')) {
        if (node.dataset.state === key) continue;
        node.dataset.state = key;
        node.textContent = STATUS_TEXT[key];
      }
    }

    function showNotice(message, action) {
      byID('notice-text').textContent = message;
      const button = byID('notice-action');
      button.hidden = !action;
      if (action) {
        button.textContent = action.label;
        button.onclick = action.run;
      }
      byID('notice-bar').hidden = false;
    }

    function hideNotice() {
      byID('notice-bar').hidden = true;
    }

    function showScreen(name) {
      screen = name;
      byID('boot-screen').hidden = name !== 'boot';
      byID('login-screen').hidden = name !== 'login';
      byID('dashboard-screen').hidden = name !== 'dashboard';
      byID('editor-screen').hidden = name !== 'editor';
      if (name === 'login') startBootstrapPolling();
      else stopBootstrapPolling();
    }

    // ---- dashboard and editor --------------------------------------------------------

    const dashboard = T.TarnDashboard.create({
      doc,
      elements: { list: byID('note-list'), empty: byID('note-list-empty'),
        more: byID('note-list-more'), tagBar: byID('tag-bar'), search: byID('search-input') },
      onOpen: (id) => navigate({ screen: 'note', noteID: id }),
      onPin: (id, pinned) => pinNote(id, pinned),
    });

    // Made once the local store is open: the editor keeps the store it is given.
    let editor = null;
    const createEditor = () => T.TarnEditorScreen.create({
      doc,
      elements: {
        root: byID('editor-screen'),
        title: byID('editor-title'),
        tags: byID('editor-tags'),
        source: byID('editor-source'),
        preview: byID('editor-preview'),
        body: byID('editor-body'),
        details: byID('editor-details'),
        detailsToggle: byID('editor-details-toggle'),
        meta: byID('editor-meta'),
        pin: byID('editor-pin'),
        remove: byID('editor-delete'),
        back: byID('editor-back'),
        save: byID('editor-save'),
        viewButtons: Array.from(doc.querySelectorAll('#editor-screen [data-view]')),
      },
      store,
      prefs: () => prefs,
      notify,
      setStatus: (state) => {
        status.editor = state;
        showStatus();
      },
      requestSync: () => coordinator && coordinator.request(),
      onSaved: (note) => {
        markDashboardStale();
        if (restoringRoute || route.screen !== 'note' || route.noteID === note.id) return;
        route = { screen: 'note', noteID: note.id };
        win.history.replaceState(T.TarnRoutes.stateFor(route), '', T.TarnRoutes.pathFor(route));
      },
      win,
      openNote: (id, { replace = false } = {}) => {
        const next = { screen: 'note', noteID: id };
        if (replace) replaceRoute(next);
        else navigate(next);
      },
      confirm: (message) => dialogs.confirm({ title: 'Leave note', message,
        confirmLabel: 'Leave', danger: true }),
      onBack: () => leaveEditor(),
      onPin: (pinned) => pinOpenNote(pinned),
      onDelete: () => deleteOpenNote(),
      isVisible: () => visible() && screen === 'editor',
    });

    function markDashboardStale() {
      dashboardStale = true;
      if (screen === 'dashboard') refreshDashboard();
    }

    // The dashboard first draws from a small summary of every note kept in the local state
    // store, then from the notes themselves: reading thousands of full notes is the slow
    // part of a start, and the summary is enough to show the list.
    const SUMMARY_KEY = 'dashboardSummaries';
    let dashboardMarked = false;
    let summaryTimer = null;

    function markDashboardReady() {
      if (dashboardMarked) return;
      dashboardMarked = true;
      // For start-up measurements: the first dashboard with its notes on screen.
      if (win.performance && win.performance.mark) win.performance.mark('tarn-dashboard-ready');
    }

    function keepSummaries(notes) {
      if (summaryTimer !== null) win.clearTimeout(summaryTimer);
      summaryTimer = win.setTimeout(() => {
        summaryTimer = null;
        store.setState(SUMMARY_KEY, notes.map(T.TarnDashboard.summary)).catch(() => {});
      }, 3000);
    }

    async function refreshDashboard() {
      if (!store) return;
      dashboardStale = false;
      if (!dashboardMarked) {
        const summaries = await store.getState(SUMMARY_KEY).catch(() => null);
        if (Array.isArray(summaries) && summaries.length) {
          dashboard.setNotes(summaries);
          markDashboardReady();
        }
      }
      const notes = await store.listNotes();
      dashboard.setNotes(notes);
      markDashboardReady();
      keepSummaries(notes);
    }

    // Re-reads local state after a sync or a change in another tab.
    async function refreshLocal() {
      if (!store) return;
      if (screen === 'dashboard') await refreshDashboard();
      else dashboardStale = true;
      if (screen === 'editor' && editor.noteID()) editor.refresh(await store.getNote(editor.noteID()));
      if (pendingNoteID && route.screen === 'note' && route.noteID === pendingNoteID) {
        const note = await store.getNote(pendingNoteID);
        if (note) {
          pendingNoteID = '';
          showRoute(route);
        }
      }
    }

    async function saveOpenNote() {
      if (screen === 'editor' && editor.isDirty()) return editor.save({ sync: false });
      return true;
    }

    async function leaveEditor() {
      if (screen === 'editor' && !(await editor.leave())) return;
      if (win.history.state && win.history.state.app === 'tarn' && win.history.length > 1 &&
          backLeadsToDashboard) {
        win.history.back();
        return;
      }
      navigate(T.TarnRoutes.DASHBOARD);
    }

    async function pinNote(id, pinned) {
      try {
        await store.setPinned(id, pinned);
      } catch {
        warnStorage();
      }
      markDashboardStale();
    }

    async function pinOpenNote(pinned) {
      if (!editor.noteID()) await editor.save({ sync: false });
      const id = editor.noteID();
      if (!id) return;
      await saveOpenNote();
      await pinNote(id, pinned);
      editor.showPinned(pinned);
    }

    async function deleteOpenNote() {
      const id = editor.noteID();
      const title = (byID('editor-title').value || '').trim() || 'Untitled';
      const ok = await dialogs.confirm({ title: 'Delete note', message: 'Delete “' + title +
        '”? It is removed from every device.', confirmLabel: 'Delete', danger: true });
      if (!ok) return;
      editor.open(null);
      if (id) {
        try {
          await store.removeLocalNoteAndQueue(id);
        } catch {
          warnStorage();
        }
      }
      replaceRoute(T.TarnRoutes.DASHBOARD);
    }

    async function newNote({ fromShortcut = false } = {}) {
      if (fromShortcut && !(prefs.shortcutConfirmationSkips || {})['note.new']) {
        const ok = await dialogs.confirm({ title: 'New note', message: 'Start a new note?',
          confirmLabel: 'New note' });
        if (!ok) return;
      }
      await saveOpenNote();
      closePreferencesQuietly();
      route = { screen: 'note', noteID: '' };
      win.history.pushState({ app: 'tarn', screen: 'note', noteID: '' }, '', '/');
      backLeadsToDashboard = true;
      editor.open(null);
      showScreen('editor');
      showStatus();
      byID('editor-title').focus();
    }

    // ---- routing ---------------------------------------------------------------------

    function navigate(next) {
      if (next.screen === 'preferences') {
        openPreferences(next.section, next.detail);
        return;
      }
      closePreferencesQuietly();
      route = next;
      win.history.pushState(T.TarnRoutes.stateFor(next), '', T.TarnRoutes.pathFor(next));
      backLeadsToDashboard = next.screen === 'note';
      showRoute(next);
    }

    function replaceRoute(next) {
      route = next;
      win.history.replaceState(T.TarnRoutes.stateFor(next), '', T.TarnRoutes.pathFor(next));
      showRoute(next);
    }

    async function showRoute(next) {
      if (!signedIn && screen !== 'dashboard' && screen !== 'editor') return;
      if (next.screen === 'preferences') {
        const back = T.TarnRoutes.routeOfState(win.history.state &&
          win.history.state.returnRoute) || T.TarnRoutes.DASHBOARD;
        await showRoute(back);
        preferencesDepth = (win.history.state && win.history.state.preferencesDepth) || 1;
        preferencesView.open(next.section, next.detail);
        if (next.section === 'account') loadDevices();
        return;
      }
      if (next.screen === 'note' && next.noteID) {
        if (screen === 'editor' && editor.noteID() === next.noteID) return;
        await saveOpenNote();
        const note = await store.getNote(next.noteID).catch(() => null);
        if (!note) {
          pendingNoteID = next.noteID;
          notify(MESSAGES.notOnDevice);
          showDashboard();
          return;
        }
        editor.open(note);
        showScreen('editor');
        showStatus();
        return;
      }
      if (next.screen === 'note') {
        // A draft entry whose note was never saved.
        showDashboard();
        return;
      }
      await saveOpenNote();
      showDashboard();
    }

    function showDashboard() {
      showScreen('dashboard');
      showStatus();
      if (dashboardStale) refreshDashboard();
    }

    // A deep link opened directly gets a dashboard entry beneath it, so Back leads there.
    function initRoute() {
      const parsed = T.TarnRoutes.parse(win.location.pathname);
      route = parsed;
      if (T.TarnRoutes.isDeepLink(parsed)) {
        win.history.replaceState(T.TarnRoutes.stateFor(T.TarnRoutes.DASHBOARD), '', '/');
        const extra = parsed.screen === 'preferences'
          ? { returnRoute: T.TarnRoutes.stateFor(T.TarnRoutes.DASHBOARD), preferencesDepth: 1 }
          : {};
        win.history.pushState(T.TarnRoutes.stateFor(parsed, extra), '',
          T.TarnRoutes.pathFor(parsed));
        backLeadsToDashboard = true;
      } else {
        win.history.replaceState(T.TarnRoutes.stateFor(parsed), '', T.TarnRoutes.pathFor(parsed));
      }
    }

    win.addEventListener('popstate', (event) => {
      const next = T.TarnRoutes.routeOfState(event.state) ||
        T.TarnRoutes.parse(win.location.pathname);
      if (next.screen !== 'preferences') closePreferencesQuietly();
      route = next;
      backLeadsToDashboard = false;
      if (signedIn || screen === 'dashboard' || screen === 'editor') showRoute(next);
    });

    // ---- preferences dialog ----------------------------------------------------------

    const preferencesView = T.TarnPreferencesView.create({
      doc,
      dialog: byID('preferences-dialog'),
      prefs: () => prefs,
      isApple,
      onChange: changePref,
      onSection: (section) => {
        preferencesDepth++;
        const state = T.TarnRoutes.stateFor({ screen: 'preferences', section }, {
          returnRoute: (win.history.state && win.history.state.returnRoute) ||
            T.TarnRoutes.stateFor(T.TarnRoutes.DASHBOARD), preferencesDepth });
        win.history.pushState(state, '', T.TarnRoutes.pathFor({ screen: 'preferences',
          section }));
        route = { screen: 'preferences', section, detail: '' };
        preferencesView.open(section);
        if (section === 'account') loadDevices();
      },
      onClose: () => {
        const depth = preferencesDepth || 1;
        preferencesDepth = 0;
        if (win.history.state && win.history.state.screen === 'preferences') {
          win.history.go(-depth);
        }
      },
      onSignOutDevice: (device) => account.signOutDevice(device),
      onSignOut: () => account.signOut(),
      onResetShortcuts: async () => {
        const ok = await dialogs.confirm({ title: 'Reset shortcuts', message:
          'Use the default keyboard shortcuts again?', confirmLabel: 'Reset' });
        if (!ok) return;
        changePref('keyboardShortcuts', {});
        preferencesView.refresh();
      },
    });

    function openPreferences(section = 'appearance', detail = '') {
      if (preferencesView.isOpen()) return;
      const returnRoute = T.TarnRoutes.stateFor(route.screen === 'preferences'
        ? T.TarnRoutes.DASHBOARD : route);
      preferencesDepth = 1;
      const next = { screen: 'preferences', section, detail };
      win.history.pushState(T.TarnRoutes.stateFor(next, { returnRoute, preferencesDepth }), '',
        T.TarnRoutes.pathFor(next));
      route = next;
      preferencesView.open(section, detail);
      if (section === 'account') loadDevices();
    }

    function closePreferencesQuietly() {
      preferencesDepth = 0;
      preferencesView.close();
    }

    byID('open-preferences-button').addEventListener('click', () => openPreferences());
    byID('version-label').textContent = 'v' + (serverVersion || 'dev');
    byID('revision-label').textContent = revision || 'unknown';

    const account = T.TarnAccount.create({
      api,
      storage,
      dialogs,
      notify,
      post: (type) => channel && channel.post(type),
      lock: (options) => lock(options),
      saveOpenNote: () => saveOpenNote(),
      renderDevices: (devices, message) => preferencesView.renderDevices(devices, message),
    });
    const loadDevices = () => account.loadDevices();
    const finishPendingSignout = () => account.finishPendingSignout();

    // ---- sign-in and locking ---------------------------------------------------------

    function showLogin({ notice = '', error = '' } = {}) {
      closePreferencesQuietly();
      const pending = account.pending();
      const text = notice || (pending ? MESSAGES.signOutPending : '');
      byID('login-notice').textContent = text;
      byID('login-notice').hidden = !text;
      byID('login-error').textContent = error;
      byID('login-error').hidden = !error;
      showScreen('login');
      byID('login-password').focus();
    }

    let locking = false;
    async function lock({ pendingSignout = false } = {}) {
      if (locking) return;
      locking = true;
      try {
        if (screen === 'editor' && editor.isDirty()) {
          const saved = await editor.save({ sync: false }).catch(() => false);
          if (!saved) notify(MESSAGES.lockSaveFailed);
        }
        signedIn = false;
        if (coordinator) coordinator.stop();
        if (events) events.close();
        showLogin({ notice: pendingSignout ? MESSAGES.signOutPending : '' });
      } finally {
        locking = false;
      }
    }

    byID('login-form').addEventListener('submit', async (event) => {
      event.preventDefault();
      const password = byID('login-password').value;
      const button = byID('login-submit');
      button.disabled = true;
      byID('login-error').hidden = true;
      try {
        const boot = await api.bootstrap({ timeout: 5000 }).catch(() => null);
        if (boot) noteServerBuild(boot);
        if (boot && (boot.mode === 'encrypted' || boot.mode === 'cleaning')) {
          showLogin({ notice: MESSAGES.vaultLater });
          return;
        }
        await finishPendingSignout();
        const info = await api.login({ password });
        account.clearMarker();
        byID('login-password').value = '';
        await signedInWith(info);
      } catch (err) {
        const message = err.code === 'invalid_credentials' ? MESSAGES.wrongPassword
          : err.code === 'login_rate_limited' ? MESSAGES.rateLimited : MESSAGES.signInFailed;
        byID('login-error').textContent = message;
        byID('login-error').hidden = false;
      } finally {
        button.disabled = false;
      }
    });

    // After a successful check or login: the server's build and identity, preferences,
    // the route with server data, the event stream and a reconciling sync.
    async function signedInWith(info) {
      signedIn = true;
      noteServerBuild(info);
      if (!(await checkIdentity(info.instance_id))) return;
      await loadServerPrefs();
      if (coordinator) coordinator.resume();
      restoringRoute = true;
      try {
        if (screen === 'login' || screen === 'boot') await showRouteAfterSignIn();
      } finally {
        restoringRoute = false;
      }
      events.open();
      coordinator.request({ reconcile: true, now: true });
    }

    async function showRouteAfterSignIn() {
      screen = 'dashboard';
      if (route.screen === 'preferences') {
        showDashboard();
        preferencesView.open(route.section, route.detail);
        preferencesDepth = (win.history.state && win.history.state.preferencesDepth) || 1;
        if (route.section === 'account') loadDevices();
        return;
      }
      await showRoute(route);
      if (screen !== 'editor') showDashboard();
    }

    // Compares the server's database identity with the one the local store was filled
    // from. With unsynced local work a different identity pauses everything behind the
    // database-switch dialog. Resolves to false when the app must wait for the user.
    async function checkIdentity(instanceID) {
      if (!instanceID || !store) return true;
      const stored = await store.getState('serverInstanceID').catch(() => '');
      if (!stored || stored === instanceID) return true;
      const unsynced = (await store.listQueue()).length > 0 ||
        (await store.listConflicts()).length > 0 || (await store.listRejected()).length > 0;
      if (!unsynced) return true;
      openDatasetDialog(MESSAGES.datasetChanged, instanceID);
      channel.post('dataset-changed');
      return false;
    }

    function openDatasetDialog(message, instanceID = '') {
      if (datasetBlocked) return;
      datasetBlocked = true;
      coordinator.stop({ forever: true });
      events.close();
      byID('app').inert = true;
      const expected = instanceID;
      dialogs.datasetChanged(message || MESSAGES.datasetChanged, {
        retry: () => {
          datasetBlocked = false;
          byID('app').inert = false;
          coordinator.retry();
        },
        switch: () => switchDataset(expected),
      });
    }

    async function switchDataset(expected) {
      let boot;
      try {
        boot = await api.bootstrap({ timeout: 15000 });
      } catch {
        return MESSAGES.signOutFailed;
      }
      if (expected && boot.instance_id !== expected) return MESSAGES.changedAgain;
      await builds.install(boot.revision).catch(() => false);
      try {
        await api.logout({ timeout: 15000 });
      } catch {
        return MESSAGES.signOutFailed;
      }
      try {
        const again = await api.bootstrap({ timeout: 15000 });
        if (expected && again.instance_id !== expected) return MESSAGES.changedAgain;
      } catch {
        return MESSAGES.signOutFailed;
      }
      await store.clearAll();
      channel.post('dataset-switched');
      storageSet(storage, KEYS.prefs, null);
      for (const key of KEYS.layout) storageSet(storage, key, null);
      win.location.replace('/');
      return null;
    }

    // ---- builds and conflicts --------------------------------------------------------

    const builds = T.TarnBuilds.create({ win, nav, storage, toast, revision,
      saveOpenNote: () => saveOpenNote(),
      onVersion: (version) => {
        serverVersion = version;
        byID('version-label').textContent = 'v' + version;
      } });
    const noteServerBuild = (info) => builds.note(info);

    let conflicts = null;
    const openResolver = (id) => conflicts && conflicts.open(id);

    async function afterResolution(id) {
      if (screen === 'editor' && editor.noteID() === id) {
        const note = await store.getNote(id);
        if (note) editor.open(note);
        else replaceRoute(T.TarnRoutes.DASHBOARD);
      }
      markDashboardStale();
      coordinator.request();
    }

    async function showPendingConflicts() {
      if (!conflicts || !(await conflicts.pending()).length) return;
      showNotice(T.TarnConflicts.REVIEW_MESSAGE, { label: 'Review',
        run: () => conflicts.reviewFirst() });
    }

    // ---- keyboard --------------------------------------------------------------------

    function runCommand(name, event, { fromShortcut }) {
      const inEditor = screen === 'editor';
      switch (name) {
        case 'note.new':
          if (!signedIn && screen !== 'dashboard') return false;
          newNote({ fromShortcut });
          return true;
        case 'preferences.open':
          if (screen !== 'dashboard' && screen !== 'editor') return false;
          openPreferences();
          return true;
        case 'note.save':
          if (!inEditor) return false;
          editor.save({ sync: true });
          return true;
        case 'editor.title':
        case 'editor.tags':
        case 'editor.focus':
          if (!inEditor) return false;
          editor.focus(name.slice('editor.'.length));
          return true;
        case 'view.write':
        case 'view.preview':
        case 'view.split':
        case 'view.zen':
          if (!inEditor) return false;
          editor.setView(name === 'view.write' ? 'editor' : name.slice('view.'.length));
          return true;
        case 'view.switch':
          if (!inEditor) return false;
          editor.switchView();
          return true;
        default:
          if (name.startsWith('format.') && inEditor &&
              doc.activeElement === byID('editor-source')) {
            return editor.format(name.slice('format.'.length));
          }
          return false;
      }
    }

    T.TarnShortcuts.bind({ target: doc, isApple, prefs: () => prefs, run: runCommand });
    byID('new-note-button').addEventListener('click', () => newNote());

    // ---- periodic work and browser events --------------------------------------------

    function startBootstrapPolling() {
      if (bootstrapTimer !== null) return;
      bootstrapTimer = win.setInterval(async () => {
        try {
          const boot = await api.bootstrap({ timeout: 5000 });
          noteServerBuild(boot);
          await finishPendingSignout();
          if (screen === 'login' && !account.pending()) {
            byID('login-notice').hidden = !byID('login-notice').textContent ||
              byID('login-notice').textContent === MESSAGES.signOutPending;
          }
          await checkIdentity(boot.instance_id);
        } catch {
          // Unreachable: try again at the next tick.
        }
      }, BOOTSTRAP_POLL_MS);
    }

    function stopBootstrapPolling() {
      if (bootstrapTimer === null) return;
      win.clearInterval(bootstrapTimer);
      bootstrapTimer = null;
    }

    win.setInterval(() => {
      if (signedIn && coordinator) coordinator.tick();
    }, T.TarnSyncCoordinator.TICK_MS);

    win.addEventListener('online', async () => {
      showStatus();
      if (!(await finishPendingSignout())) return;
      if (!signedIn) {
        if (screen === 'dashboard' || screen === 'editor') checkSession();
        return;
      }
      events.open();
      coordinator.request({ reconcile: true, now: true });
    });
    win.addEventListener('offline', () => showStatus());
    doc.addEventListener('visibilitychange', () => {
      if (!coordinator) return;
      if (!visible()) {
        if (screen === 'editor' && editor.isDirty()) editor.save({ sync: false });
        coordinator.stop();
        return;
      }
      if (!signedIn) return;
      events.open();
      coordinator.resume();
      coordinator.request();
    });

    // ---- start-up --------------------------------------------------------------------

    async function renderFromLocal() {
      const ready = storageGet(storage, KEYS.offlineReady) === '1';
      if (!ready && !(await store.countNotes().catch(() => 0))) return false;
      dashboardStale = true;
      await showRouteAfterSignIn();
      return true;
    }

    async function checkSession() {
      try {
        const info = await api.check();
        await signedInWith(info);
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

    async function boot() {
      const mark = (name) => win.performance && win.performance.mark && win.performance.mark(name);
      mark('tarn-boot');
      applyPrefs();
      initRoute();
      // The bootstrap travels while the local database opens.
      const bootstrapping = api.bootstrap({ timeout: 5000 });
      bootstrapping.catch(() => {});
      await openStore();
      mark('tarn-store-open');
      editor = createEditor();
      conflicts = T.TarnConflicts.create({ store, dialogs, resolved: afterResolution });
      wireSync();
      T.TarnBuilds.registerServiceWorker(nav, revision).catch((err) => {
        logger.warn('service worker registration failed:', err);
      });
      let bootstrap = null;
      try {
        bootstrap = await bootstrapping;
        noteServerBuild(bootstrap);
      } catch {
        bootstrap = null;
      }
      if (account.pending()) {
        if (bootstrap) await finishPendingSignout();
        showLogin();
        return;
      }
      if (bootstrap && bootstrap.mode === 'preparing') {
        showLogin({ notice: MESSAGES.resumeEncryption });
        return;
      }
      if (bootstrap && (bootstrap.mode === 'encrypted' || bootstrap.mode === 'cleaning')) {
        showLogin({ notice: MESSAGES.vaultLater });
        return;
      }
      if (bootstrap && !(await checkIdentity(bootstrap.instance_id))) {
        showLogin();
        return;
      }
      mark('tarn-bootstrap');
      const shown = await renderFromLocal();
      const outcome = await checkSession();
      if (outcome !== 'unreachable') return;
      if (shown) {
        showStatus();
        showNotice(MESSAGES.offlineStart);
        coordinator.request({ reconcile: true });
        return;
      }
      showLogin({ error: MESSAGES.couldNotStart });
    }

    boot().catch((err) => {
      logger.error('start-up failed:', err);
      showLogin({ error: MESSAGES.couldNotStart });
    });

    return Object.freeze({ revision, tabID });
  }

  const TarnApp = Object.freeze({ MESSAGES, start });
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
