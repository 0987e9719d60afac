// TarnVaultReplaced: what an offline copy sealed for a replaced vault (a reset made on another
// device) still holds that never reached the server, and so would be lost with it.
//
// Two readings of the same copy:
//  - from the fields kept in the clear (no key needed): every note with a queued operation
//    or a guard record (an unresolved conflict, a refused or held operation). A sealed
//    operation's type cannot be seen, so a no-op counts here; the count may only be too
//    high, never too low;
//  - from the opened records (its key at hand): the notes with a queued note operation
//    other than a no-op, a pending local change or a guard record, each in the version
//    this device last had, its unsynced text included. A stand-in for text this device
//    never had holds nothing to keep.
// Preference operations are left out of both: they are not notes, and the new vault has
// preferences of its own.
(function (global) {
  'use strict';

  const Store = () => global.TarnOfflineStore;
  const guardPrefixes = () => Store().GUARD_PREFIXES ||
    [Store().CONFLICT_PREFIX, Store().REJECTED_PREFIX];
  const isPlaceholder = (note) => !!Store().isPlaceholder && Store().isPlaceholder(note);

  function guardedID(key) {
    if (typeof key !== 'string') return null;
    const prefix = guardPrefixes().find((p) => key.startsWith(p));
    return prefix ? key.slice(prefix.length) : null;
  }

  // The note IDs a copy may hold unsynced work for, from its queue records (sealed or not:
  // "note_id" is always in the clear) and its state keys.
  function routedNoteIDs(queue, stateKeys) {
    const ids = new Set();
    for (const op of queue) {
      if (op && op.note_id && op.note_id !== Store().PREFS_NOTE_ID) ids.add(op.note_id);
    }
    for (const key of stateKeys) {
      const id = guardedID(key);
      if (id) ids.add(id);
    }
    return Array.from(ids).sort();
  }

  // The notes at risk in an opened copy ({notes, queue, state}: plain records). Resolves to
  // [{id, title, note}], note being the record to export. A note whose only unsynced work
  // is its deletion has no text to lose (the new vault does not hold it either) and is
  // left out.
  function unsyncedNotes({ notes, queue, state }) {
    const byID = new Map(notes.map((n) => [n.id, n]));
    const ids = new Set();
    const snapshots = new Map();
    for (const op of queue.slice().sort((a, b) => a.client_sequence - b.client_sequence)) {
      if (!Store().NOTE_OPERATION_TYPES.includes(op.type)) continue;
      ids.add(op.note_id);
      if (op.type === 'note.save' && op.note) snapshots.set(op.note_id, op.note);
    }
    for (const note of notes) if (note.pending) ids.add(note.id);
    const conflicts = new Map();
    for (const record of state) {
      const id = guardedID(record.key);
      if (!id) continue;
      ids.add(id);
      if (record.key.startsWith(Store().CONFLICT_PREFIX) && record.value) {
        conflicts.set(id, record.value);
      }
    }
    const found = [];
    for (const id of ids) {
      let note = byID.get(id) || snapshots.get(id) || null;
      const conflict = conflicts.get(id);
      // The stored note holds the other device's text while a conflict waits; this
      // device's own version is the one set aside in the conflict.
      if (conflict && conflict.local) {
        note = Object.assign({ id }, note || {}, { title: conflict.local.title,
          tags: conflict.local.tags, content: conflict.local.content });
      }
      if (!note || typeof note.content !== 'string' || isPlaceholder(note)) continue;
      found.push({ id, title: note.title || '', note });
    }
    return found.sort((a, b) => a.title.localeCompare(b.title) || (a.id < b.id ? -1 : 1));
  }

  const TarnVaultReplaced = Object.freeze({ routedNoteIDs, unsyncedNotes });
  global.TarnVaultReplaced = TarnVaultReplaced;
})(globalThis);
