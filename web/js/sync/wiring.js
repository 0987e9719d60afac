// TarnSyncWiring: everything that keeps this tab's notes in step with the server: the
// local store, the sync coordinator with its push and pull, the event stream, the channel
// to the other tabs, the status indicator, and the check that the server still holds the
// database the local notes came from.
//
// Rules it keeps:
//  - queuing work never starts a sync by itself: whoever queues decides (a local-only save
//    of the editor does not sync; a full save, a pin, a delete or a preference does);
//  - sync runs only between start() (signed in) and halt() (locked), and stops while the
//    tab is hidden;
//  - at most one sync message is on screen: a newer state replaces the older one;
//  - a server whose database identity changed while local work is unsynced pauses
//    everything behind the database-switch dialog; nothing is merged into it.
(function (global) {
  'use strict';

  const MESSAGES = Object.freeze({
    offlineStart: "You're offline. Changes are saved on this device.",
    storage: 'Local storage is unavailable. Your changes may not be saved.',
    datasetChanged: 'Notes database changed. Your local changes are kept. Restore the ' +
      'previous database and notes directory, then reload.',
    changedAgain: 'The server changed again. Review the current database before switching.',
    signOutFailed: 'Could not sign out. Your local data is kept; try again.',
  });
  const STATUS_TEXT = Object.freeze({ saved: 'Saved', saving: 'Saving', syncing: 'Syncing',
    offline: 'Offline', unsaved: 'Not saved' });
  const LAYOUT_KEYS = Object.freeze(['tarn-panel-ratio', 'tarn-ai-panel-width']);
  // The toast key every sync state message shares, so a newer one replaces the older.
  const SYNC_NOTICE = 'sync';

  // The indicator's state from the editor's and the sync's: an unsaved or saving editor
  // wins, then a running sync, then being offline.
  function statusKey(editor, sync, online) {
    if (editor === 'unsaved') return 'unsaved';
    if (editor === 'saving') return 'saving';
    if (sync === 'running') return 'syncing';
    if (sync === 'offline' || !online) return 'offline';
    return 'saved';
  }

  // create({win, nav, storage, api, tabID, logger, toast, dialogs, builds, randomHex, views,
  //   hooks, wrapDatabase(db), discardLocal()}).
  // views: showStatus(key, text), inert(on). wrapDatabase, when given, puts its guard
  // between the local database and the store (the vault's); discardLocal forgets every
  // local record when the server's database is switched (default: the store's clearAll).
  // hooks: editorDirty(id), saveOpenEditor(), openResolver(id), refreshLocal(), synced(),
  //   localWork(), lock({pendingSignout}), prefsApplied(revision), prefsReplaced(record),
  //   prefsHint(hint), serverInfo(info), listed(notes) (the first list of an empty device).
  function create(options) {
    const { win, nav, storage, api, tabID, toast, dialogs, builds, views, hooks } = options;
    const logger = options.logger || { warn() {} };
    const T = global;
    let store = null;
    let channel = null;
    let coordinator = null;
    let events = null;
    let started = false;
    let storageWarned = false;
    let knownInstance = '';
    let datasetBlocked = false;
    const status = { editor: 'saved', sync: 'idle' };
    const visible = () => win.document.visibilityState !== 'hidden';

    function warnStorage() {
      if (storageWarned) return;
      storageWarned = true;
      toast.show(MESSAGES.storage, { sticky: true, key: 'storage' });
    }

    function showStatus() {
      const key = statusKey(status.editor, status.sync, nav.onLine !== false);
      views.showStatus(key, STATUS_TEXT[key]);
    }

    function notice(message, options = {}) {
      toast.show(message, Object.assign({ key: SYNC_NOTICE }, options));
    }

    // After a sync went through, a message saying we are offline is no longer true.
    function clearOfflineNotice() {
      const shown = toast.text(SYNC_NOTICE);
      if (shown === MESSAGES.offlineStart || shown === T.TarnSyncCoordinator.MESSAGES.offline) {
        toast.dismiss(SYNC_NOTICE);
      }
    }

    async function openStore() {
      let db;
      try {
        db = await T.TarnIndexedDB.open({ indexedDB: win.indexedDB, onStorageError: warnStorage });
      } catch (err) {
        logger.warn('local database unavailable:', err);
        warnStorage();
        db = T.TarnIndexedDB.openMemory();
      }
      if (options.wrapDatabase) db = options.wrapDatabase(db);
      store = T.TarnOfflineStore.create({ db, randomHex: options.randomHex,
        onQueued: () => hooks.localWork() });
      knownInstance = (await store.getState('serverInstanceID').catch(() => '')) || '';
      return store;
    }

    function retry() {
      toast.dismiss(SYNC_NOTICE);
      coordinator.retry();
    }

    function paused(err) {
      if (err.code === 'server_instance_changed') {
        openDatasetDialog(err.message);
        return;
      }
      notice(err.message, { sticky: true, action: { label: 'Retry', run: retry } });
    }

    function wire() {
      channel = T.TarnTabChannel.create({ BroadcastChannel: win.BroadcastChannel, tabID });
      const syncHooks = {
        editorDirty: hooks.editorDirty,
        openResolver: hooks.openResolver,
        prefsApplied: hooks.prefsApplied,
        prefsReplaced: hooks.prefsReplaced,
        listed: hooks.listed || (() => {}),
      };
      const merge = T.TarnMerge;
      const push = T.TarnSyncPush.create({ store, api, merge, notify: (m) => toast.show(m),
        hooks: syncHooks });
      const pull = T.TarnSyncPull.create({ store, api, notify: (m) => toast.show(m),
        hooks: syncHooks });
      const leader = T.TarnSyncLeader.create({ locks: nav.locks, store, tabID });
      coordinator = T.TarnSyncCoordinator.create({
        store, push, pull, leader, channel, storage,
        notify: (message) => notice(message),
        isVisible: visible,
        abortActive: () => api.abortSync(),
        hooks: {
          saveOpenEditor: hooks.saveOpenEditor,
          onState: (state) => {
            status.sync = state;
            showStatus();
          },
          onPaused: paused,
          onSynced: async () => {
            knownInstance = (await store.getState('serverInstanceID').catch(() => '')) ||
              knownInstance;
            clearOfflineNotice();
            await hooks.refreshLocal();
            await hooks.synced();
          },
          reloadPrefs: hooks.prefsHint,
          refreshAI: () => hooks.refreshAI && hooks.refreshAI(),
        },
      });
      events = T.TarnEventStream.create({
        EventSource: win.EventSource,
        onHint: (hint) => coordinator.onHint(hint),
        onServer: hooks.serverInfo,
        onSessionExpired: () => hooks.lock(),
        onDead: () => coordinator.request({ reconcile: true, now: true }),
      });
      coordinator.attachEvents(events);

      channel.on('sync-request', () => coordinator.request());
      channel.on('sync-complete', () => hooks.refreshLocal());
      channel.on('logout', async () => {
        await hooks.lock();
        win.location.reload();
      });
      channel.on('session-locked', () => api.check().catch(() => {}));
      channel.on('local-signout', () => hooks.lock({ pendingSignout: true }));
      channel.on('dataset-changed', () => {
        api.bootstrap({ timeout: 5000 }).then((b) => checkIdentity(b.instance_id))
          .catch(() => {});
      });
      channel.on('dataset-switched', () => {
        coordinator.stop({ forever: true });
        win.location.replace('/');
      });
    }

    // Opens the local store and builds the sync machinery around it.
    async function open() {
      await openStore();
      wire();
      return store;
    }

    // ---- the server's database identity ------------------------------------------

    // Compares the identity the server reports with the one the local notes came from.
    // Resolves to false when unsynced local work meets another database: the app then
    // waits behind the database-switch dialog.
    async function checkIdentity(instanceID) {
      if (!instanceID || !store) return true;
      const stored = await store.getState('serverInstanceID').catch(() => '');
      if (!stored || stored === instanceID) return true;
      const unsynced = (await store.hasQueued()) || (await store.nextHeldRetry()) !== null ||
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
      views.inert(true);
      dialogs.datasetChanged(message || MESSAGES.datasetChanged, {
        retry: () => {
          datasetBlocked = false;
          views.inert(false);
          coordinator.retry();
        },
        switch: () => switchDataset(instanceID),
      });
    }

    // Moves this browser onto the server's new database: the server's build, a server
    // sign-out, then the local data goes. Resolves to a message to show, or null.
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
        const again = await api.bootstrap({ timeout: 15000 });
        if (expected && again.instance_id !== expected) return MESSAGES.changedAgain;
      } catch {
        return MESSAGES.signOutFailed;
      }
      await (options.discardLocal ? options.discardLocal() : store.clearAll());
      channel.post('dataset-switched');
      for (const key of [T.TarnPrefsController.STORAGE_KEY, ...LAYOUT_KEYS]) {
        try {
          if (storage) storage.removeItem(key);
        } catch {
          // Only hints for later starts.
        }
      }
      win.location.replace('/');
      return null;
    }

    // ---- running -----------------------------------------------------------------

    // Signed in: sync may run; a reconciling sync starts now.
    async function start() {
      started = true;
      // An encrypted copy could not be read before it was unlocked.
      knownInstance = (await store.getState('serverInstanceID').catch(() => '')) || knownInstance;
      coordinator.resume();
      events.open();
      coordinator.request({ reconcile: true, now: true });
    }

    // Locked or signed out: nothing syncs until start().
    function halt() {
      started = false;
      if (coordinator) coordinator.stop();
      if (events) events.close();
    }

    // Started offline from the local notes: say so, and try in the background.
    function startOffline() {
      showStatus();
      notice(MESSAGES.offlineStart, { sticky: true });
      coordinator.request({ reconcile: true });
    }

    function online() {
      showStatus();
      if (!started) return;
      events.open();
      coordinator.request({ reconcile: true, now: true });
    }

    function visibilityChanged() {
      if (!coordinator) return;
      if (!visible()) {
        hooks.saveOpenEditor();
        coordinator.stop();
        return;
      }
      if (!started) return;
      events.open();
      coordinator.resume();
      coordinator.request();
    }

    function tick() {
      if (started && coordinator) coordinator.tick();
    }

    return Object.freeze({
      open,
      store: () => store,
      post: (type) => channel && channel.post(type),
      // Local work wants to reach the server soon.
      request: (opts) => (coordinator ? coordinator.request(opts) : undefined),
      start,
      halt,
      startOffline,
      online,
      visibilityChanged,
      tick,
      retry,
      checkIdentity,
      // The database-switch dialog for a change found elsewhere (an encrypted copy sealed
      // on another server database).
      openDataset: (message) => openDatasetDialog(message),
      knownInstance: () => knownInstance,
      warnStorage,
      setEditorStatus(state) {
        status.editor = state;
        showStatus();
      },
      showStatus,
    });
  }

  const TarnSyncWiring = Object.freeze({ MESSAGES, statusKey, create });
  global.TarnSyncWiring = TarnSyncWiring;
})(globalThis);
