// TarnConflicts: the resolver's side of conflicting edits. The sync code parks a conflict
// as an "unresolvedConflict:" record (base, local, remote; remote null when the note was
// deleted elsewhere); this module shows it and applies the user's choice:
//  - "save": the resolution text becomes a save on the remote revision;
//  - "copy": the local version is kept as a new note titled "… (conflict copy)";
//  - "restore": a note deleted elsewhere is kept as a new note with the local text;
//  - "accept-deletion": the local note goes too;
//  - "later": nothing changes and the note stays guarded until a later review.
// Every other outcome removes the record, and the caller schedules a sync.
(function (global) {
  'use strict';

  const REVIEW_MESSAGE = 'Conflicting edits need your review.';

  async function applyResolution(store, conflict, answer) {
    if (!answer || answer.outcome === 'later') return false;
    const id = conflict.note_id;
    const local = conflict.local || { title: '', tags: '', content: '' };
    const title = (local.title || '').trim() || 'Untitled';
    await store.deleteState(global.TarnOfflineStore.CONFLICT_PREFIX + id);
    if (answer.outcome === 'save') {
      const stored = await store.getNote(id);
      await store.saveLocalNoteAndQueue(store.localRecord(stored, { id, title,
        tags: local.tags || '', content: answer.text }));
    } else if (answer.outcome === 'copy' || answer.outcome === 'restore') {
      const copy = store.localRecord(null, { id: store.newID(),
        title: answer.outcome === 'copy' ? title + ' (conflict copy)' : title,
        tags: local.tags || '', content: local.content || '' });
      await store.saveLocalNoteAndQueue(copy);
      if (answer.outcome === 'restore') await store.removeLocalNoteAndSupersede(id);
    } else if (answer.outcome === 'accept-deletion') {
      await store.removeLocalNoteAndSupersede(id);
    }
    return true;
  }

  // create({store, dialogs, resolved(noteID)}) → {open(noteID), reviewFirst(), pending()}.
  function create({ store, dialogs, resolved = () => {} }) {
    let open = false;

    async function openResolver(id) {
      if (open) return;
      const conflict = await store.getState(global.TarnOfflineStore.CONFLICT_PREFIX + id);
      if (!conflict) return;
      open = true;
      try {
        const answer = await dialogs.resolveConflict(conflict);
        if (await applyResolution(store, conflict, answer)) await resolved(id);
      } finally {
        open = false;
      }
    }

    return Object.freeze({
      open: openResolver,
      pending: () => store.listConflicts(),
      async reviewFirst() {
        const [first] = await store.listConflicts();
        if (first) await openResolver(first.note_id);
      },
    });
  }

  const TarnConflicts = Object.freeze({ REVIEW_MESSAGE, applyResolution, create });
  global.TarnConflicts = TarnConflicts;
})(globalThis);
