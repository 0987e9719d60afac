// TarnSyncPull: brings the local notes up to the server's change feed.
//
// pull() walks GET /api/sync from the stored cursor ("syncSequence"), one page at a time,
// fetches the changed notes 25 per request, and stores each page and its cursor in a
// single local transaction. snapshot() starts over from the server's whole list;
// reconcile() walks that list too but fetches only what this device lacks or holds at
// another revision.
//
// What it never does: overwrite a protected note (something queued, a conflict waiting, a
// refused operation), a note with an unsent change, or the note being edited right now;
// move the cursor back, or accept a cursor that stands still while the server promises
// more; or merge a server that changed its database identity into unsynced local work (it
// stops with "server_instance_changed" instead).
(function (global) {
  'use strict';

  const PAGE_LIMIT = 100;
  const DOWNLOAD_GROUP = 25;
  const MESSAGES = Object.freeze({
    instanceChanged: 'The server database changed. Sync is paused to protect your unsynced ' +
      'edits. Restore the previous database and notes directory, then choose Retry.',
    listFailed: 'could not refresh notes after sync compaction',
    downloadFailed: 'could not download refreshed note',
    reconcileListFailed: 'could not reconcile local notes',
    reconcileDownloadFailed: 'could not download reconciled note',
  });

  function syncError(message, code, status = 0) {
    const err = new Error(message);
    err.code = code;
    err.status = status;
    return err;
  }

  function noProgress(since, next) {
    return syncError('Sync paused because the server cursor did not advance (since ' + since +
      ', next ' + next + '). Your local changes are kept. Reload or use Retry to try again.',
    'sync_no_progress');
  }

  function settled(remote) {
    return Object.assign({}, remote, { pending: false, base_revision: null, base_title: null,
      base_tags: null, base_content: null });
  }

  // create({store, api, hooks}). hooks.editorDirty(noteID) → that note is open with
  // unsaved edits; hooks.identityChanged() hears that the server database is another one
  // while local work is unsynced; hooks.listed(notes) gets the server's list of notes
  // (without their text) when a rebuild starts on a device that holds none yet, so the
  // list can show while the notes themselves download.
  function create({ store, api, hooks = {} }) {
    const editorDirty = hooks.editorDirty || (() => false);
    const listedHook = hooks.listed || (() => {});
    const { CONFLICT_PREFIX, REJECTED_PREFIX } = global.TarnOfflineStore;

    async function guardedIDs(t) {
      const ids = new Set();
      for (const op of await t.queue()) ids.add(op.note_id);
      for (const prefix of [CONFLICT_PREFIX, REJECTED_PREFIX]) {
        for (const record of await t.stateWithPrefix(prefix)) ids.add(record.key.slice(prefix.length));
      }
      return ids;
    }

    const readGuarded = () => store.transaction((t) => guardedIDs(t), 'readonly');

    // Compares the server's identity with the one the local store was filled from.
    async function checkServerIdentity(instanceID) {
      if (!instanceID) return;
      await store.transaction(async (t) => {
        const stored = await t.getState('serverInstanceID');
        if (stored === instanceID) return;
        if (stored) {
          const queued = (await t.queueHead(1)).length > 0;
          const guards = (await t.stateWithPrefix(CONFLICT_PREFIX)).length > 0 ||
            (await t.stateWithPrefix(REJECTED_PREFIX)).length > 0;
          if (queued || guards) {
            throw syncError(MESSAGES.instanceChanged, 'server_instance_changed', 409);
          }
        }
        await t.setState('serverInstanceID', instanceID);
        await t.setState('syncSequence', 0);
        await t.setState('serverReconciliationRequired', true);
      });
    }

    // Downloads notes by ID in groups of 25: a Map of the notes that arrived.
    async function download(ids) {
      const found = new Map();
      for (let i = 0; i < ids.length; i += DOWNLOAD_GROUP) {
        const reply = await api.bulkNotes(ids.slice(i, i + DOWNLOAD_GROUP), { sync: true });
        for (const note of (reply && reply.notes) || []) found.set(note.id, note);
      }
      return found;
    }

    // Rebuilds local notes from the full list. onlyChanged: fetch only the notes missing here
    // or stored at another revision (reconciliation).
    async function rebuild({ onlyChanged, instanceID }) {
      // Local notes as they were before the list was asked for: only these may be deleted
      // for being absent from it (a note made and acknowledged while the downloads ran is
      // missing from an older list without being gone from the server).
      const before = new Map((await store.listNotes()).map((n) => [n.id, n]));
      const listed = await api.listNotes({ sync: true });
      if (!Array.isArray(listed)) {
        throw syncError(onlyChanged ? MESSAGES.reconcileListFailed : MESSAGES.listFailed,
          'sync_refresh_failed');
      }
      if (before.size === 0) listedHook(listed);
      const guarded = await readGuarded();
      const wanted = listed.filter((n) => !guarded.has(n.id)).filter((n) => {
        if (!onlyChanged) return true;
        const mine = before.get(n.id);
        return !mine || mine.revision !== n.revision;
      }).map((n) => n.id);
      const downloaded = await download(wanted);
      for (const id of wanted) {
        if (!downloaded.has(id)) {
          throw syncError(onlyChanged ? MESSAGES.reconcileDownloadFailed : MESSAGES.downloadFailed,
            'sync_refresh_failed');
        }
      }
      const listedIDs = new Set(listed.map((n) => n.id));
      await store.transaction(async (t) => {
        const guards = await guardedIDs(t);
        for (const [id, remote] of downloaded) {
          if (guards.has(id) || editorDirty(id)) continue;
          const mine = await t.getNote(id);
          if (mine && (mine.pending || (mine.revision || 0) > (remote.revision || 0))) continue;
          await t.putNote(settled(remote));
        }
        for (const mine of await t.allNotes()) {
          if (listedIDs.has(mine.id) || guards.has(mine.id) || mine.pending) continue;
          const known = before.get(mine.id);
          if (!known || known.revision !== mine.revision || editorDirty(mine.id)) continue;
          await t.deleteNote(mine.id);
        }
        if (instanceID && (await t.getState('serverInstanceID')) === instanceID) {
          await t.deleteState('serverReconciliationRequired');
        }
      });
    }

    const snapshot = (instanceID) => rebuild({ onlyChanged: false, instanceID });
    const reconcile = (instanceID) => rebuild({ onlyChanged: true, instanceID });

    // One page of changes applied in one transaction with the new cursor.
    async function applyPage(page, next) {
      const latest = new Map();
      for (const change of page.changes || []) latest.set(change.note_id, change);
      const guarded = await readGuarded();
      // Only the changed notes are read: the store may hold thousands.
      const local = await store.transaction(async (t) => {
        const found = new Map();
        for (const id of latest.keys()) found.set(id, await t.getNote(id));
        return found;
      }, 'readonly');
      const ids = [];
      for (const change of latest.values()) {
        if (change.deleted || guarded.has(change.note_id)) continue;
        const mine = local.get(change.note_id);
        // A settled copy already at this revision or newer needs no download.
        if (mine && !mine.pending && mine.revision >= change.revision) continue;
        ids.push(change.note_id);
      }
      const downloaded = await download(ids);
      let changed = 0;
      await store.transaction(async (t) => {
        const guards = await guardedIDs(t);
        for (const change of latest.values()) {
          const id = change.note_id;
          if (guards.has(id) || editorDirty(id)) continue;
          const mine = await t.getNote(id);
          if (mine && mine.pending) continue;
          const remote = downloaded.get(id);
          if (change.deleted || (!remote && ids.includes(id))) {
            if (mine) {
              await t.deleteNote(id);
              changed++;
            }
            continue;
          }
          if (!remote || (mine && (mine.revision || 0) > (remote.revision || 0))) continue;
          await t.putNote(settled(remote));
          changed++;
        }
        await t.setState('syncSequence', next);
      });
      return changed;
    }

    // Resolves to the number of local notes changed.
    async function pull() {
      let changed = 0;
      for (;;) {
        const since = (await store.getState('syncSequence')) || 0;
        const page = await api.syncChanges(since, PAGE_LIMIT, { sync: true });
        await checkServerIdentity(page.instance_id);
        if (await store.getState('serverReconciliationRequired')) {
          await snapshot(page.instance_id);
          return changed + 1;
        }
        if (page.resetRequired) {
          await snapshot(page.instance_id);
          const next = page.nextSequence;
          if (!Number.isSafeInteger(next) || next < 0) throw noProgress(since, next);
          await store.setState('syncSequence', next);
          changed++;
          continue;
        }
        const next = page.nextSequence;
        if (!Number.isSafeInteger(next) || next < since || (page.hasMore && next === since)) {
          throw noProgress(since, next);
        }
        changed += await applyPage(page, next);
        if (!page.hasMore) return changed;
      }
    }

    return Object.freeze({ pull, snapshot, reconcile, checkServerIdentity });
  }

  const TarnSyncPull = Object.freeze({ MESSAGES, PAGE_LIMIT, DOWNLOAD_GROUP, create });
  global.TarnSyncPull = TarnSyncPull;
})(globalThis);
