// TarnNoteSaver: turns edits of the open note into local saves (the note stored in the
// offline store with a queued "note.save") and asks the sync coordinator to push them.
//
// Cadence: every edit calls schedule(); a local save runs 250 ms after the last edit (if
// the editor is dirty; it does not sync from this tab), and with auto-save on a full save
// (local save, then sync) runs 2 s after the last edit while the editor is visible.
//
// Invariants:
//  - saves of one page run one at a time: a request made while a save runs only asks for
//    another round, and every round takes a fresh snapshot of the editor;
//  - a snapshot equal to the last saved one writes nothing;
//  - a save is based on what the editor's text came from: while the stored note is pending
//    its base (the last server state) is kept; when the stored note still holds what the
//    editor last saved or loaded, it is the base; when something else replaced it under
//    the editor (a pull), the editor's own base revision and text stay the base, so the
//    server reports a conflict and the merge sees the right base;
//  - a failed local save queues nothing, keeps the editor dirty and shows the warning.
//
// The session record is shared with the editor (TarnEditor owns it):
//   { noteID, revision, baseRevision, base: {title, tags, content} | null, generation,
//     isDirty, savedSnapshot: {title, tags, content} | null, restoringRoute }
(function (global) {
  'use strict';

  const LOCAL_DELAY_MS = 250;
  const AUTO_SAVE_DELAY_MS = 2000;
  const STORAGE_WARNING = 'Could not save locally. Free browser storage and try again.';

  // The values a save stores: title trimmed ("Untitled" when blank), tags trimmed.
  function editorFields(raw) {
    const title = String((raw && raw.title) || '').trim() || 'Untitled';
    const tags = String((raw && raw.tags) || '').trim();
    const content = String((raw && raw.content) || '');
    return { title, tags, content };
  }

  function sameFields(a, b) {
    return !!a && !!b && a.title === b.title && a.tags === b.tags && a.content === b.content;
  }

  // The local note record a save writes, starting from the stored record (or none).
  function localRecord(stored, snap, session, nowISO) {
    let base;
    if (stored && stored.pending) {
      base = {
        revision: stored.base_revision,
        title: stored.base_title,
        tags: stored.base_tags,
        content: stored.base_content,
      };
    } else if (stored && (!session.base || sameFields(stored, snap.savedSnapshot))) {
      base = { revision: stored.revision || 0, title: stored.title, tags: stored.tags, content: stored.content };
    } else if (session.base) {
      base = Object.assign({ revision: snap.baseRevision }, session.base);
    } else {
      base = { revision: 0, title: '', tags: '', content: '' };
    }
    const kept = stored || {};
    return Object.assign({}, kept, {
      id: snap.id,
      title: snap.title,
      tags: snap.tags,
      content: snap.content,
      filename: kept.filename || snap.id + '.md',
      revision: stored ? stored.revision || 0 : snap.revision || 0,
      pinned: !!kept.pinned,
      pin_order: kept.pin_order || 0,
      base_revision: base.revision || 0,
      base_title: base.title || '',
      base_tags: base.tags || '',
      base_content: base.content || '',
      pending: true,
      created_at: kept.created_at || nowISO,
      updated_at: nowISO,
    });
  }

  // create({ store, session, readEditor, requestSync, isVisible, autoSave, newID, timers,
  //          now, onStatus, onWarning, onSaved })
  //  - store: getNote(id), saveLocalNoteAndQueue(record, { expected }) → { note, queued };
  //  - readEditor(): { title, tags, content } as the fields hold them;
  //  - requestSync(): a promise for one sync (the coordinator's);
  //  - onStatus(kind): "dirty", "saving", "saved" or "failed";
  //  - onSaved({ noteID, note }): after a local save of the current text.
  function create(options) {
    const { store, session, readEditor } = options;
    const requestSync = options.requestSync || (() => Promise.resolve());
    const isVisible = options.isVisible || (() => true);
    const autoSave = options.autoSave || (() => true);
    const newID = options.newID || (() => store.newID());
    // Called unbound: the page's timer functions refuse another `this`.
    const timers = options.timers || {
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (id) => clearTimeout(id),
    };
    const now = options.now || (() => new Date());
    const onStatus = options.onStatus || (() => {});
    const onWarning = options.onWarning || (() => {});
    const onSaved = options.onSaved || (() => {});

    let localTimer = null;
    let autoTimer = null;
    let running = null;
    let again = false;
    let againSync = false;
    let syncChain = Promise.resolve();

    function snapshot() {
      const fields = editorFields(readEditor());
      return Object.assign(fields, {
        id: session.noteID,
        revision: session.revision || 0,
        baseRevision: session.baseRevision ?? session.revision ?? 0,
        generation: session.generation,
        savedSnapshot: session.savedSnapshot,
      });
    }

    function isCurrent(snap) {
      return (
        session.generation === snap.generation &&
        session.noteID === snap.id &&
        sameFields(editorFields(readEditor()), snap)
      );
    }

    function failed(snap) {
      onWarning(STORAGE_WARNING);
      if (isCurrent(snap)) {
        session.isDirty = true;
        onStatus('failed');
      }
      return false;
    }

    async function saveRound() {
      if (!session.noteID) session.noteID = newID();
      const snap = snapshot();
      if (isCurrent(snap) && sameFields(snap, snap.savedSnapshot)) {
        session.isDirty = false;
        onStatus('saved');
        return true;
      }
      let stored;
      let written;
      try {
        stored = await store.getNote(snap.id);
        const record = localRecord(stored, snap, session, now().toISOString());
        const expected =
          stored && (stored.pending || sameFields(stored, snap.savedSnapshot)) ? stored : undefined;
        written = (await store.saveLocalNoteAndQueue(record, { expected })).note;
      } catch (err) {
        return failed(snap);
      }
      if (isCurrent(snap)) {
        session.savedSnapshot = { title: snap.title, tags: snap.tags, content: snap.content };
        session.revision = written.revision || 0;
        session.baseRevision = written.base_revision ?? null;
        session.base =
          written.base_revision === null || written.base_revision === undefined
            ? null
            : { title: written.base_title, tags: written.base_tags, content: written.base_content };
        session.isDirty = false;
        onSaved({ noteID: snap.id, note: written });
        onStatus('saved');
      }
      return true;
    }

    function chainSync() {
      syncChain = syncChain.catch(() => undefined).then(() => requestSync());
      return syncChain.catch(() => undefined);
    }

    // Saves now. Resolves to whether the local save succeeded; with sync (the default) it
    // resolves after the sync this save asked for has run.
    function save({ sync = true } = {}) {
      if (running) {
        again = true;
        againSync = againSync || sync;
        return running;
      }
      running = (async () => {
        let saved = false;
        let wantSync = sync;
        try {
          for (;;) {
            onStatus('saving');
            saved = await saveRound();
            if (!again) break;
            again = false;
            wantSync = wantSync || againSync;
            againSync = false;
          }
        } finally {
          running = null;
        }
        if (saved && wantSync) await chainSync();
        return saved;
      })();
      return running;
    }

    function cancelAutoSave() {
      if (autoTimer !== null) timers.clearTimeout(autoTimer);
      autoTimer = null;
    }

    function cancelScheduled() {
      if (localTimer !== null) timers.clearTimeout(localTimer);
      localTimer = null;
      cancelAutoSave();
    }

    // Called on every edit: marks the editor dirty and restarts both timers.
    function schedule() {
      session.isDirty = !sameFields(editorFields(readEditor()), session.savedSnapshot);
      if (session.isDirty) onStatus('dirty');
      cancelScheduled();
      localTimer = timers.setTimeout(() => {
        localTimer = null;
        if (session.isDirty) save({ sync: false });
      }, LOCAL_DELAY_MS);
      if (!autoSave()) return;
      autoTimer = timers.setTimeout(() => {
        autoTimer = null;
        if (isVisible()) save({ sync: true });
      }, AUTO_SAVE_DELAY_MS);
    }

    function hasPendingSave() {
      return running !== null || localTimer !== null || (autoTimer !== null && session.isDirty);
    }

    return Object.freeze({ save, schedule, cancelScheduled, cancelAutoSave, hasPendingSave });
  }

  const TarnNoteSaver = Object.freeze({
    LOCAL_DELAY_MS,
    AUTO_SAVE_DELAY_MS,
    STORAGE_WARNING,
    editorFields,
    sameFields,
    localRecord,
    create,
  });
  global.TarnNoteSaver = TarnNoteSaver;
  if (typeof module === 'object' && module.exports) module.exports = TarnNoteSaver;
})(globalThis);
