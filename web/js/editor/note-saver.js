// TarnNoteSaver: turns edits of the open note into local saves (the note stored in the
// offline store with a queued "note.save") and asks the sync coordinator to push them.
//
// Timing: each edit restarts two timers. After 250 ms without an edit the note is saved on
// this device only; with auto-save on, after 2 s without an edit (and while the editor is
// visible) it is saved and a sync is asked for. Only that second kind of save, the save
// command, and leaving a note whose auto-save was still due ever ask for a sync.
//
// Rules it keeps:
//  - one save runs at a time; asking again while one runs only adds another round, and
//    each round reads the editor afresh;
//  - a round whose text equals what was last saved writes nothing;
//  - the base of a save is the server state the editor's text grew from: a pending note
//    keeps its base; a stored note still equal to what the editor last saved or loaded is
//    the base; a stored note replaced under the editor (a pull) is not, and the editor's
//    own base stays, so the server reports a conflict and the merge sees the true base;
//  - a local save that fails queues nothing, keeps the editor dirty and warns;
//  - the page can go away at any moment: while text is unsaved, a synchronous copy of it
//    (the draft) is written to local storage when the page hides or unloads, and the next
//    start saves it like an ordinary edit (recoverDraft).
//
// The session record is shared with the editor (TarnEditor owns it):
//   { noteID, revision, baseRevision, base: {title, tags, content} | null, generation,
//     isDirty, savedSnapshot: {title, tags, content} | null }
(function (global) {
  'use strict';

  const LOCAL_DELAY_MS = 250;
  const AUTO_SAVE_DELAY_MS = 2000;
  const STORAGE_WARNING = 'Could not save locally. Free browser storage and try again.';
  const DRAFT_KEY = 'tarn-draft';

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

  function readDraft(storage) {
    try {
      const raw = storage ? storage.getItem(DRAFT_KEY) : null;
      const draft = raw ? JSON.parse(raw) : null;
      return draft && typeof draft === 'object' && typeof draft.noteID === 'string' &&
        draft.noteID ? draft : null;
    } catch {
      return null;
    }
  }

  function removeDraft(storage, tab) {
    try {
      const draft = readDraft(storage);
      if (draft && (tab === undefined || draft.tab === tab)) storage.removeItem(DRAFT_KEY);
    } catch {
      // Nothing to remove where storage is blocked.
    }
  }

  // Saves the text a closing page left in its draft, as the edit it was, and forgets the
  // draft. Resolves to the note written, or null when there was nothing to save.
  async function recoverDraft({ store, storage, now = () => new Date() }) {
    const draft = readDraft(storage);
    if (!draft) return null;
    const fields = editorFields(draft);
    const stored = await store.getNote(draft.noteID);
    if (stored && sameFields(stored, fields)) {
      removeDraft(storage);
      return null;
    }
    const snap = Object.assign(fields, {
      id: draft.noteID,
      revision: draft.revision || 0,
      baseRevision: draft.baseRevision ?? draft.revision ?? 0,
      savedSnapshot: draft.savedSnapshot || null,
    });
    const record = localRecord(stored, snap, { base: draft.base || null }, now().toISOString());
    const expected =
      stored && (stored.pending || sameFields(stored, snap.savedSnapshot)) ? stored : undefined;
    const { note } = await store.saveLocalNoteAndQueue(record, { expected });
    removeDraft(storage);
    return note;
  }

  // create({ store, session, readEditor, requestSync, isVisible, autoSave, newID, timers,
  //          now, onStatus, onWarning, onSaved, storage, tab })
  //  - store: getNote(id), saveLocalNoteAndQueue(record, { expected }) → { note, queued };
  //  - readEditor(): { title, tags, content } as the fields hold them;
  //  - requestSync(): a promise for one sync (the coordinator's);
  //  - onStatus(kind): "dirty", "saving", "saved" or "failed";
  //  - onSaved({ noteID, note }): after a local save of the current text;
  //  - storage, tab: where this page keeps its draft, and whose draft it is.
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
    const storage = options.storage || null;
    const tab = options.tab || '';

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
        removeDraft(storage, tab);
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

    // Before the editor moves on: saves now, on this device. An auto-save that was still
    // due is not dropped: its sync is asked for once the local save went through.
    async function flush() {
      const syncWasDue = autoTimer !== null;
      cancelScheduled();
      const saved = session.isDirty || running !== null ? await save({ sync: false }) : true;
      if (saved && syncWasDue) chainSync();
      return saved;
    }

    // The page is going away: a synchronous copy of unsaved text, for the next start.
    // Returns false when there was unsaved text and no copy could be kept.
    function writeDraft() {
      if (!session.isDirty && running === null) return true;
      if (!session.noteID) session.noteID = newID();
      const fields = editorFields(readEditor());
      const draft = Object.assign(fields, {
        tab,
        noteID: session.noteID,
        revision: session.revision || 0,
        baseRevision: session.baseRevision ?? session.revision ?? 0,
        base: session.base || null,
        savedSnapshot: session.savedSnapshot || null,
      });
      try {
        storage.setItem(DRAFT_KEY, JSON.stringify(draft));
        return true;
      } catch {
        return false;
      }
    }

    return Object.freeze({ save, schedule, cancelScheduled, cancelAutoSave, hasPendingSave,
      flush, writeDraft });
  }

  const TarnNoteSaver = Object.freeze({
    STORAGE_WARNING,
    DRAFT_KEY,
    localRecord,
    recoverDraft,
    create,
  });
  global.TarnNoteSaver = TarnNoteSaver;
  if (typeof module === 'object' && module.exports) module.exports = TarnNoteSaver;
})(globalThis);
