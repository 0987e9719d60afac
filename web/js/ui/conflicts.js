// TarnConflicts: the resolver's side of conflicting edits. The sync code parks a conflict
// as an "unresolvedConflict:" record (base, local, remote; remote null when the note was
// deleted elsewhere); this module shows it and applies the user's choice:
//  - "save": the resolution text becomes a save on the remote revision;
//  - "copy": the local version is kept as a new note titled "… (conflict copy)";
//  - "restore": a note deleted elsewhere is kept as a new note with the local text;
//  - "accept-deletion": the local note goes too;
//  - "later": nothing changes; the record stays, and the note with it (see the editor
//    screen: an edited note stays read-only until a decision is made).
// A decision drops the record and applies its outcome in one local transaction.
(function (global) {
  'use strict';

  const REVIEW_MESSAGE = 'Conflicting edits need your review.';

  // Resolves to whether a decision was applied.
  async function applyResolution(store, conflict, answer) {
    if (!answer || answer.outcome === 'later') return false;
    const id = conflict.note_id;
    const local = conflict.local || { title: '', tags: '', content: '' };
    const title = (local.title || '').trim() || 'Untitled';
    const fresh = (copyTitle) => store.localRecord(null, { id: store.newID(), title: copyTitle,
      tags: local.tags || '', content: local.content || '' });
    if (answer.outcome === 'save') {
      const stored = await store.getNote(id);
      await store.settleConflict(id, { save: store.localRecord(stored, { id, title,
        tags: local.tags || '', content: answer.text }) });
    } else if (answer.outcome === 'copy') {
      await store.settleConflict(id, { create: fresh(title + ' (conflict copy)') });
    } else if (answer.outcome === 'restore') {
      await store.settleConflict(id, { create: fresh(title), remove: true });
    } else if (answer.outcome === 'accept-deletion') {
      await store.settleConflict(id, { remove: true });
    } else {
      return false;
    }
    return true;
  }

  // create({store, dialogs}) → {open(noteID) → Promise<boolean>, pending(), first()}.
  function create({ store, dialogs }) {
    let open = false;

    // Shows the resolver for id. Resolves to whether the user decided.
    async function openResolver(id) {
      if (open) return false;
      const conflict = await store.getState(global.TarnOfflineStore.CONFLICT_PREFIX + id);
      if (!conflict) return false;
      open = true;
      try {
        return await applyResolution(store, conflict, await dialogs.resolveConflict(conflict));
      } finally {
        open = false;
      }
    }

    return Object.freeze({
      open: openResolver,
      pending: () => store.listConflicts(),
      async first() {
        const [conflict] = await store.listConflicts();
        return conflict ? conflict.note_id : '';
      },
    });
  }

  const TarnConflicts = Object.freeze({ REVIEW_MESSAGE, applyResolution, create });
  global.TarnConflicts = TarnConflicts;
})(globalThis);
