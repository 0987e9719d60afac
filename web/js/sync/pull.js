// TarnSyncPull: brings the local notes up to the server's change feed.
//
// pull() walks GET /api/sync from the stored cursor ("syncSequence"), one page at a time,
// fetches the changed notes 25 per request, and stores each page and its cursor in a
// single local transaction. snapshot() starts over from the server's whole list;
// reconcile() walks that list too but fetches only what this device lacks or holds at
// another revision.
//
// What it never does: overwrite a protected note (something queued or held, a conflict
// waiting, a refused operation), a note with an unsent change, or the note being edited
// right now; move the cursor back, or accept a cursor that stands still while the server
// promises more; or merge a server that changed its database identity into unsynced local
// work (it stops with "server_instance_changed" instead).
//
// One note never holds up the others. Of a bulk read, "missing" notes are gone; an
// "unavailable" note the server cannot write yet ("note_file_recovery_blocked") keeps its
// local copy untouched and is remembered in an "unavailableNote:" record, asked for again
// by every later pull until it comes (the change feed will not name it again); one whose
// text the server cannot load ("load_note_failed") is stored as an "unreadable" placeholder.
// A placeholder never replaces readable local text of the same revision. And a note the
// server rebuilt from its file after losing revisions ("lost_revisions") first leaves this
// device's differing text of a lost revision behind as a conflict copy.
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

  // create({store, api, notify, hooks}). notify(message) tells the user something (a
  // conflict copy was kept). hooks.editorDirty(noteID) → that note is open with
  // unsaved edits; hooks.identityChanged() hears that the server database is another one
  // while local work is unsynced; hooks.listed(notes) gets the server's list of notes
  // (without their text) when a rebuild starts on a device that holds none yet, so the
  // list can show while the notes themselves download.
  function create({ store, api, notify = () => {}, hooks = {} }) {
    const editorDirty = hooks.editorDirty || (() => false);
    const listedHook = hooks.listed || (() => {});
    const OfflineStore = global.TarnOfflineStore;
    const { GUARD_PREFIXES, UNAVAILABLE_PREFIX } = OfflineStore;

    async function guardedIDs(t) {
      const ids = new Set();
      for (const op of await t.queue()) ids.add(op.note_id);
      for (const prefix of GUARD_PREFIXES) {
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
          let guards = false;
          for (const prefix of GUARD_PREFIXES) {
            if ((await t.stateWithPrefix(prefix)).length) guards = true;
          }
          if (queued || guards) {
            throw syncError(MESSAGES.instanceChanged, 'server_instance_changed', 409);
          }
        }
        await t.setState('serverInstanceID', instanceID);
        await t.setState('syncSequence', 0);
        await t.setState('serverReconciliationRequired', true);
      });
    }

    // Downloads notes by ID in groups of 25: {found: Map id → note, missing: Set of IDs,
    // unavailable: Map id → the server's entry}.
    async function download(ids) {
      const result = { found: new Map(), missing: new Set(), unavailable: new Map() };
      for (let i = 0; i < ids.length; i += DOWNLOAD_GROUP) {
        const reply = await api.bulkNotes(ids.slice(i, i + DOWNLOAD_GROUP), { sync: true });
        for (const note of (reply && reply.notes) || []) result.found.set(note.id, note);
        for (const id of (reply && reply.missing) || []) result.missing.add(id);
        for (const entry of (reply && reply.unavailable) || []) {
          if (entry && entry.id) result.unavailable.set(entry.id, entry);
        }
      }
      return result;
    }

    // The placeholder for a note whose text the server cannot load: its row as the server sent
    // it (else what the feed or the list said), without text.
    function unreadableNote(entry, known) {
      const note = Object.assign({}, known || {}, entry.note || {});
      for (const field of ['content', 'summary', 'body', 'undecryptable']) delete note[field];
      return Object.assign(note, { id: entry.id, title: note.title || '', tags: note.tags || '',
        content: '', unreadable: true });
    }

    // What became of one wanted note: {remote} (a note or a placeholder), {gone}, {waiting:
    // entry} (the server will have it later), or {unanswered} (the reply left it out).
    function outcomeOf(id, downloads, known) {
      if (downloads.found.has(id)) return { remote: downloads.found.get(id) };
      const entry = downloads.unavailable.get(id);
      if (entry && entry.code === 'load_note_failed') {
        return { remote: unreadableNote(entry, known) };
      }
      if (entry) return { waiting: entry, known };
      if (downloads.missing.has(id)) return { gone: true };
      return { unanswered: true };
    }

    // Remembers a note the server could not send yet, with what is known of it: a device
    // that never had it can still name it, and a placeholder made later has its revision.
    async function markWaiting(t, id, entry, known) {
      const key = UNAVAILABLE_PREFIX + id;
      const before = await t.getState(key);
      const source = Object.assign({}, before && before.note, known, entry.note);
      await t.setState(key, { note_id: id, code: entry.code || '', error: entry.error || '',
        since: (before && before.since) || new Date().toISOString(),
        note: { id, title: source.title || '', updated_at: source.updated_at || '',
          revision: source.revision || 0 } });
    }

    // Before the server's note replaces a settled local copy at a revision the server lost,
    // the local text (when it differs) is kept as a conflict copy, queued to be saved.
    async function keepLostText(t, mine, remote) {
      const lost = Array.isArray(remote.lost_revisions) ? remote.lost_revisions : [];
      if (!mine || mine.pending || OfflineStore.isPlaceholder(mine)) return false;
      if (!lost.includes(mine.revision)) return false;
      if (!OfflineStore.isPlaceholder(remote) && mine.title === remote.title &&
          mine.tags === remote.tags && mine.content === remote.content) return false;
      const copy = OfflineStore.conflictCopy(mine, store.newID(), new Date().toISOString());
      await t.putNote(copy);
      await store.queueOperationInStores(t, { type: 'note.save', note_id: copy.id,
        base_revision: 0, note: copy });
      return true;
    }

    // Inside t, the local note takes the outcome of its download, unless it is protected
    // (guarded, pending, being edited) or newer. Returns {changed, copied}.
    async function settle(t, id, outcome, guards) {
      const none = { changed: false, copied: false };
      if (outcome.unanswered) return none;
      if (outcome.waiting) {
        await markWaiting(t, id, outcome.waiting, outcome.known);
        return none;
      }
      await t.deleteState(UNAVAILABLE_PREFIX + id);
      if (guards.has(id) || editorDirty(id)) return none;
      const mine = await t.getNote(id);
      if (mine && mine.pending) return none;
      if (outcome.gone) {
        if (!mine) return none;
        await t.deleteNote(id);
        return { changed: true, copied: false };
      }
      const remote = outcome.remote;
      if (mine && (mine.revision || 0) > (remote.revision || 0)) return none;
      // This device's readable text of that very revision is better than no text at all.
      if (mine && OfflineStore.isPlaceholder(remote) && !OfflineStore.isPlaceholder(mine) &&
          mine.revision === remote.revision) return none;
      const copied = await keepLostText(t, mine, remote);
      await t.putNote(settled(remote));
      return { changed: true, copied };
    }

    function tellCopied(copies) {
      if (copies) notify(OfflineStore.CONFLICT_COPY_MESSAGE);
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
      const downloads = await download(wanted);
      const listedByID = new Map(listed.map((n) => [n.id, n]));
      const outcomes = new Map(wanted.map((id) => [id, outcomeOf(id, downloads,
        listedByID.get(id))]));
      for (const outcome of outcomes.values()) {
        if (outcome.unanswered) {
          throw syncError(onlyChanged ? MESSAGES.reconcileDownloadFailed : MESSAGES.downloadFailed,
            'sync_refresh_failed');
        }
      }
      let copies = 0;
      await store.transaction(async (t) => {
        const guards = await guardedIDs(t);
        for (const [id, outcome] of outcomes) {
          if ((await settle(t, id, outcome, guards)).copied) copies++;
        }
        for (const mine of await t.allNotes()) {
          if (listedByID.has(mine.id) || guards.has(mine.id) || mine.pending) continue;
          const known = before.get(mine.id);
          if (!known || known.revision !== mine.revision || editorDirty(mine.id)) continue;
          await t.deleteNote(mine.id);
        }
        // A note the server no longer lists is not waiting for anything.
        for (const record of await t.stateWithPrefix(UNAVAILABLE_PREFIX)) {
          if (!listedByID.has(record.key.slice(UNAVAILABLE_PREFIX.length))) {
            await t.deleteState(record.key);
          }
        }
        if (instanceID && (await t.getState('serverInstanceID')) === instanceID) {
          await t.deleteState('serverReconciliationRequired');
        }
      });
      tellCopied(copies);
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
      const downloads = await download(ids);
      let changed = 0;
      let copies = 0;
      await store.transaction(async (t) => {
        const guards = await guardedIDs(t);
        for (const change of latest.values()) {
          const id = change.note_id;
          let outcome;
          if (change.deleted) outcome = { gone: true };
          else if (!ids.includes(id)) continue;
          else {
            outcome = outcomeOf(id, downloads, { id, revision: change.revision });
            // Left out of the reply altogether: as good as missing.
            if (outcome.unanswered) outcome = { gone: true };
          }
          const result = await settle(t, id, outcome, guards);
          if (result.changed) changed++;
          if (result.copied) copies++;
        }
        await t.setState('syncSequence', next);
      });
      tellCopied(copies);
      return changed;
    }

    // Asks again for the notes the server could not send before (ids), unless protected
    // meanwhile. Resolves to the number of local notes changed.
    async function retryWaiting(ids) {
      const guarded = await readGuarded();
      const wanted = ids.filter((id) => !guarded.has(id));
      if (!wanted.length) return 0;
      const downloads = await download(wanted);
      let changed = 0;
      let copies = 0;
      await store.transaction(async (t) => {
        const guards = await guardedIDs(t);
        for (const id of wanted) {
          const record = await t.getState(UNAVAILABLE_PREFIX + id);
          if (!record) continue;
          const result = await settle(t, id, outcomeOf(id, downloads, record.note), guards);
          if (result.changed) changed++;
          if (result.copied) copies++;
        }
      });
      tellCopied(copies);
      return changed;
    }

    const waitingIDs = () => store.transaction(async (t) => (await t.stateWithPrefix(
      UNAVAILABLE_PREFIX)).map((r) => r.key.slice(UNAVAILABLE_PREFIX.length)), 'readonly');

    // Resolves to the number of local notes changed.
    async function pull() {
      let changed = 0;
      // Only notes that were waiting before this pull are asked for again at its end.
      const waiting = await waitingIDs();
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
        if (!page.hasMore) return changed + await retryWaiting(waiting);
      }
    }

    return Object.freeze({ pull, snapshot, reconcile, checkServerIdentity });
  }

  const TarnSyncPull = Object.freeze({ MESSAGES, create });
  global.TarnSyncPull = TarnSyncPull;
})(globalThis);
