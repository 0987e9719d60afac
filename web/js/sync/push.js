// TarnSyncPush: sends the queue to POST /api/sync/push and applies what the server answers.
//
// flush() claims batches until the queue yields none. Per batch:
//  - the same batch identity three times in a row pauses sync ("sync_no_progress");
//  - 401 and "server_instance_changed" end the push with that error;
//  - any other 409 repairs the sequence gap at "expected_sequence" and retries;
//  - a permanent failure (400, 413, or "permanent": true) retries a multi-operation batch
//    with a smaller limit and quarantines a single operation with a "rejectedSync:" record:
//    its place in the sequence is filled by a "noop" under a new op ID, because the refused
//    ID may be the very reason (the server refuses an ID used before, whatever the type);
//    other failures end the push;
//  - on 200 each operation's acknowledgement is applied; "blocked" (the server cannot
//    write that note now and applied nothing) sets the note's operations aside with a
//    back-off (TarnOfflineStore's "heldSync:" records); each flush first puts back those
//    whose back-off has passed, as new operations. A held note never stops the others, and
//    the flush ends once the queue is empty, however long the note stays blocked.
// Every queue removal re-checks, inside the applying transaction, that the queued row still
// has the op ID, sequence and payload that were sent; otherwise the acknowledgement belongs
// to a row that changed meanwhile and is ignored. Local edits are never dropped: conflicts
// are merged, parked for the resolver, or kept as a conflict copy (always so when the
// server's note cannot be read, here or by the server itself).
(function (global) {
  'use strict';

  const MESSAGES = Object.freeze({
    repeating: 'Sync paused because the same batch keeps repeating. Your local changes are ' +
      'kept. Reload or use Retry to try again.',
    gapRecovered: 'Recovered a local sync gap. Retrying your changes.',
    quarantined: 'A local change needs attention before it can sync.',
    prefsKept: 'Some preferences changed on another device. Those settings were kept.',
    merged: 'Merged your non-overlapping changes.',
    conflictCopy: global.TarnOfflineStore.CONFLICT_COPY_MESSAGE,
    conflictReview: 'Conflicting edits need your review.',
  });
  const NESTED_PREF_MAPS = Object.freeze(['keyboardShortcuts', 'shortcutConfirmationSkips']);

  function syncError(message, code, status = 0) {
    const err = new Error(message);
    err.code = code;
    err.status = status;
    return err;
  }

  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

  // create({store, api, merge, notify, hooks}). hooks (all optional):
  //  editorDirty(noteID) → whether that note is open with unsaved edits;
  //  openResolver(noteID) → show the conflict resolver;
  //  prefsApplied(revision) → the server stored our preference change;
  //  prefsReplaced(record) → the preferences after a conflict, to show and keep locally.
  function create({ store, api, merge, notify = () => {}, hooks = {} }) {
    const OfflineStore = global.TarnOfflineStore;
    const wire = OfflineStore.wireOperation;
    const editorDirty = hooks.editorDirty || (() => false);

    function unchanged(row, op) {
      return !!row && row.op_id === op.op_id && row.client_sequence === op.client_sequence &&
        same(wire(row), wire(op));
    }

    const laterOps = (ops, op) =>
      ops.filter((q) => q.client_sequence > op.client_sequence && q.type !== 'noop');

    function baseFields(source) {
      return { base_revision: source.revision, base_title: source.title,
        base_tags: source.tags, base_content: source.content };
    }

    function settled(remote) {
      return Object.assign({}, remote, { pending: false, base_revision: null, base_title: null,
        base_tags: null, base_content: null });
    }

    // The server's note when this device's text goes on top of it: no longer a placeholder.
    const underLocalText = (remote) => OfflineStore.readable(remote);

    // Points later unsent operations of a note at a new server revision and text.
    async function rebase(t, ops, revision, text) {
      for (const q of ops) {
        if (q.attempted_at) continue;
        q.base_revision = revision;
        if (q.type === 'note.save' && q.note) {
          q.note = Object.assign({}, q.note, { revision },
            baseFields({ revision, title: text.title, tags: text.tags, content: text.content }));
        }
        await t.putOp(q);
      }
    }

    async function retireLater(t, ops) {
      for (const q of ops) if (!q.attempted_at) await t.putOp(OfflineStore.asNoop(q));
    }

    // "applied" for a save or pin: the local note takes the acknowledged revision.
    async function commitNoteAcknowledgement(t, op, ack) {
      const row = await t.getOp(op.id);
      if (!unchanged(row, op)) return;
      const later = laterOps(await t.queueForNote(op.note_id), op);
      const local = await t.getNote(op.note_id);
      let text = op.note;
      if (op.type === 'note.pin' && local) {
        text = local.pending && typeof local.base_content === 'string'
          ? { title: local.base_title, tags: local.base_tags, content: local.base_content }
          : local;
      }
      if (text) await rebase(t, later, ack.revision, text);
      if (local) {
        const note = Object.assign({}, op.type === 'note.save' ? OfflineStore.readable(local)
          : local, { revision: ack.revision });
        if (op.type === 'note.pin' && !later.some((q) => q.type === 'note.pin')) {
          note.pinned = !!op.pinned;
        }
        note.pin_order = note.pinned ? ack.pin_order || local.pin_order || 0 : 0;
        if (later.length) {
          Object.assign(note, { pending: true }, baseFields({ revision: ack.revision,
            title: text.title, tags: text.tags, content: text.content }));
        } else {
          Object.assign(note, settled({}));
        }
        await t.putNote(note);
      }
      await t.deleteOp(op.id);
    }

    async function removeIfUnchanged(op) {
      await store.transaction(async (t) => {
        if (unchanged(await t.getOp(op.id), op)) await t.deleteOp(op.id);
      });
    }

    // The server's note after a conflict or a compacted acknowledgement; null when it is
    // gone. A note whose text the server cannot load (500 "load_note_failed") is met as an
    // "unreadable" placeholder at the given revision, with the local row's dates and pin:
    // there is no text to merge with, so the rules for a note this device cannot read keep
    // the local text, and the push goes on instead of failing on that note for ever. Any
    // other failure ends the push, to be tried again.
    async function remoteNote(op, revision) {
      try {
        return await api.getNoteOrNull(op.note_id, { sync: true });
      } catch (err) {
        if (!err || err.code !== 'load_note_failed') throw err;
        const known = (await store.getNote(op.note_id)) || {};
        const note = { id: op.note_id, title: '', tags: '', content: '',
          revision: Number.isSafeInteger(revision) ? revision : known.revision || 0,
          unreadable: true };
        for (const field of ['filename', 'pinned', 'pin_order', 'created_at', 'updated_at']) {
          if (known[field] !== undefined) note[field] = known[field];
        }
        return note;
      }
    }

    async function applyCompacted(op) {
      if (!OfflineStore.NOTE_OPERATION_TYPES.includes(op.type)) return removeIfUnchanged(op);
      // Nothing tells which revision the server is at: the one this device last knew.
      const remote = await remoteNote(op);
      const copyID = store.newID();
      const copied = await store.transaction(async (t) => {
        if (!unchanged(await t.getOp(op.id), op)) return false;
        const later = laterOps(await t.queueForNote(op.note_id), op);
        if (remote) await rebase(t, later, remote.revision, remote);
        if (!later.length) {
          const local = await t.getNote(op.note_id);
          // Whether the save ever reached the server is unknown, and the server's text
          // cannot be read here: the local text must not go with it.
          const keep = op.type === 'note.save' && local && OfflineStore.isPlaceholder(remote) &&
            !OfflineStore.isPlaceholder(local);
          if (remote) await t.putNote(settled(remote));
          else await t.deleteNote(op.note_id);
          await t.deleteOp(op.id);
          if (keep) {
            const copy = OfflineStore.conflictCopy(local, copyID, new Date().toISOString());
            await t.putNote(copy);
            await store.queueOperationInStores(t, { type: 'note.save', note_id: copy.id,
              base_revision: 0, note: copy });
          }
          return keep;
        }
        if (remote) {
          const local = await t.getNote(op.note_id);
          const note = Object.assign({}, local ? underLocalText(remote) : remote, local ? {
            title: local.title, tags: local.tags, content: local.content, pinned: local.pinned,
            pin_order: local.pin_order } : {},
          { revision: remote.revision, pending: true }, baseFields(remote));
          await t.putNote(note);
        }
        await t.deleteOp(op.id);
        return false;
      });
      if (copied) notify(MESSAGES.conflictCopy);
    }

    // Merges one preference value (or a nested map entry) the way a conflict allows:
    // {value, conflicted, changed}.
    function mergePref(remoteValue, baseValue, hasBase, desired) {
      if (!hasBase) return { value: remoteValue, conflicted: !same(remoteValue, desired) };
      if (same(remoteValue, baseValue)) return { value: desired, changed: !same(desired, remoteValue) };
      if (same(remoteValue, desired)) return { value: remoteValue };
      return { value: remoteValue, conflicted: true };
    }

    async function applyPrefsConflict(op) {
      const remote = await api.getPrefs({ sync: true });
      const patch = (op.prefs && op.prefs._sync_patch) || null;
      const base = (op.prefs && op.prefs._sync_base) || {};
      const safe = {};
      const safeBase = {};
      let conflicted = !patch;
      for (const key of Object.keys(patch || {})) {
        const hasBase = Object.prototype.hasOwnProperty.call(base, key);
        if (NESTED_PREF_MAPS.includes(key) && hasBase) {
          const remoteMap = Object.assign({}, remote[key] || {});
          const baseMap = base[key] || {};
          const desiredMap = patch[key] || {};
          const merged = Object.assign({}, remoteMap);
          for (const entry of new Set(Object.keys(baseMap).concat(Object.keys(desiredMap)))) {
            const r = mergePref(remoteMap[entry], baseMap[entry], true, desiredMap[entry]);
            if (r.conflicted) conflicted = true;
            if (r.value === undefined) delete merged[entry];
            else merged[entry] = r.value;
          }
          if (!same(merged, remoteMap)) {
            safe[key] = merged;
            safeBase[key] = remote[key];
          }
          continue;
        }
        const r = mergePref(remote[key], base[key], hasBase, patch[key]);
        if (r.conflicted) conflicted = true;
        if (r.changed) {
          safe[key] = r.value;
          safeBase[key] = remote[key] === undefined ? '' : remote[key];
        }
      }
      const updated = Object.assign({}, remote, safe);
      await store.transaction(async (t) => {
        if (!unchanged(await t.getOp(op.id), op)) return;
        await t.deleteOp(op.id);
        if (!Object.keys(safe).length) return;
        const record = Object.assign({}, updated, { _sync_patch: safe, _sync_base: safeBase });
        delete record.revision;
        await store.queueOperationInStores(t, { type: 'prefs.save',
          note_id: OfflineStore.PREFS_NOTE_ID, base_revision: remote.revision, prefs: record });
      });
      if (hooks.prefsReplaced) hooks.prefsReplaced(updated);
      if (conflicted) notify(MESSAGES.prefsKept);
    }

    async function applyPinConflict(op, ack) {
      const remote = await remoteNote(op, ack.current_revision);
      await store.transaction(async (t) => {
        if (!unchanged(await t.getOp(op.id), op)) return;
        const later = laterOps(await t.queueForNote(op.note_id), op);
        await t.deleteOp(op.id);
        if (!remote) {
          // Gone on the server; a later local edit survives and meets its own conflict.
          if (!later.length) await t.deleteNote(op.note_id);
          return;
        }
        const laterPins = later.filter((q) => q.type === 'note.pin');
        const wanted = laterPins.length ? laterPins[laterPins.length - 1].pinned : !!op.pinned;
        const laterSave = later.some((q) => q.type === 'note.save');
        if (!laterSave) await rebase(t, later, remote.revision, remote);
        const local = await t.getNote(op.note_id);
        const keepText = local && (laterSave || editorDirty(op.note_id));
        const pinOrder = wanted ? (local && local.pin_order) || remote.pin_order || 0 : 0;
        const note = Object.assign({}, keepText ? underLocalText(remote) : remote, keepText ? {
          title: local.title, tags: local.tags, content: local.content } : {},
        { pinned: wanted, pin_order: pinOrder, pending: true },
        baseFields(remote));
        await t.putNote(note);
        if (!laterPins.length) {
          await store.queueOperationInStores(t, { type: 'note.pin', note_id: op.note_id,
            base_revision: remote.revision, pinned: wanted, pin_order: pinOrder });
        }
      });
    }

    // A "conflict" on a save or delete. Returns the messages to show and whether the
    // resolver should open.
    async function applyNoteConflict(op, ack) {
      const remote = await remoteNote(op, ack.current_revision);
      const copyID = store.newID();
      const outcome = await store.transaction(async (t) => {
        if (!unchanged(await t.getOp(op.id), op)) return null;
        const later = laterOps(await t.queueForNote(op.note_id), op);
        const local = await t.getNote(op.note_id);
        const laterPins = later.filter((q) => q.type === 'note.pin');
        const hasBase = local && typeof local.base_content === 'string';
        // A remote note this device cannot read has no text to merge with or to show in
        // the resolver: the local text is kept as a conflict copy instead.
        const remoteText = !!remote && !OfflineStore.isPlaceholder(remote);
        if (op.type === 'note.save' && local && remoteText && hasBase) {
          const title = merge.mergeValue(local.base_title, local.title, remote.title);
          const tags = merge.mergeValue(local.base_tags, local.tags, remote.tags);
          const content = merge.mergeText(local.base_content, local.content, remote.content);
          if (title.ok && tags.ok && content !== null) {
            const pinned = laterPins.length ? laterPins[laterPins.length - 1].pinned : remote.pinned;
            const merged = Object.assign({}, remote, { title: title.value, tags: tags.value,
              content, pinned: !!pinned, pin_order: pinned ? local.pin_order || remote.pin_order ||
              0 : 0, pending: true }, baseFields(remote));
            await retireLater(t, later);
            await t.deleteOp(op.id);
            await t.putNote(merged);
            await store.queueOperationInStores(t, { type: 'note.save', note_id: op.note_id,
              base_revision: remote.revision, note: merged });
            return { messages: [MESSAGES.merged] };
          }
        }
        const time = new Date().toISOString();
        const text = (n) => (n ? { title: n.title, tags: n.tags, content: n.content,
          revision: n.revision } : null);
        const base = hasBase ? { title: local.base_title, tags: local.base_tags,
          content: local.base_content, revision: local.base_revision } : null;
        if (op.type === 'note.save' && !remote && local) {
          await t.setState(OfflineStore.CONFLICT_PREFIX + op.note_id, { note_id: op.note_id,
            kind: 'remote-deleted', time, base, local: text(local), remote: null });
          await t.putNote(Object.assign({}, local, { pending: false, base_revision: null }));
          await retireLater(t, later);
          await t.deleteOp(op.id);
          return { messages: [MESSAGES.conflictReview], resolver: true };
        }
        if (op.type === 'note.delete' || !local || !remoteText) {
          if (remote) await t.putNote(settled(remote));
          else await t.deleteNote(op.note_id);
          await retireLater(t, later);
          await t.deleteOp(op.id);
          if (op.type === 'note.save' && local) {
            const copy = OfflineStore.conflictCopy(local, copyID, new Date().toISOString());
            await t.putNote(copy);
            await store.queueOperationInStores(t, { type: 'note.save', note_id: copy.id,
              base_revision: 0, note: copy });
            return { messages: [MESSAGES.conflictCopy] };
          }
          return { messages: [] };
        }
        await t.setState(OfflineStore.CONFLICT_PREFIX + op.note_id, { note_id: op.note_id,
          kind: 'edit', time, base, local: text(local), remote: text(remote) });
        await t.putNote(settled(remote));
        await retireLater(t, later);
        await t.deleteOp(op.id);
        return { messages: [MESSAGES.conflictReview], resolver: true };
      });
      if (!outcome) return;
      for (const message of outcome.messages) notify(message);
      if (outcome.resolver && hooks.openResolver) hooks.openResolver(op.note_id);
    }

    // "blocked": nothing was applied; the note's operations wait (see holdInStores).
    async function holdBlocked(op, ack) {
      await store.transaction(async (t) => {
        if (!unchanged(await t.getOp(op.id), op)) return;
        await store.holdInStores(t, op, { code: ack.code, error: ack.error });
      });
    }

    async function applyAcknowledgement(op, ack) {
      if (ack.status === 'blocked') return holdBlocked(op, ack);
      if (ack.status === 'applied') {
        if (op.type === 'note.save' || op.type === 'note.pin') {
          await store.transaction((t) => commitNoteAcknowledgement(t, op, ack));
          return;
        }
        await removeIfUnchanged(op);
        if (op.type === 'prefs.save' && hooks.prefsApplied) hooks.prefsApplied(ack.revision);
        return;
      }
      if (ack.status === 'compacted') return applyCompacted(op);
      if (ack.status === 'conflict') {
        if (op.type === 'prefs.save') return applyPrefsConflict(op);
        if (op.type === 'note.pin') return applyPinConflict(op, ack);
        if (op.type === 'note.save' || op.type === 'note.delete') {
          return applyNoteConflict(op, ack);
        }
        return removeIfUnchanged(op);
      }
      throw syncError('unknown sync acknowledgement', 'unknown_sync_acknowledgement');
    }

    // Renumbers every queued operation at or above expected consecutively from it.
    async function repairSyncSequenceGap(expected) {
      return store.transaction(async (t) => {
        const ops = (await t.queue()).filter((q) => q.client_sequence >= expected);
        if (!ops.length) return false;
        let next = expected;
        for (const q of ops) {
          q.client_sequence = next++;
          q.attempted_at = null;
          await t.putOp(q);
        }
        await t.setState('clientSequence', next - 1);
        return true;
      });
    }

    async function quarantineQueueOperation(op, reason) {
      await store.transaction(async (t) => {
        const row = await t.getOp(op.id);
        if (!unchanged(row, op)) return;
        await t.setState(OfflineStore.REJECTED_PREFIX + op.note_id, {
          note_id: op.note_id, op_id: op.op_id, client_sequence: op.client_sequence,
          type: op.type, reason, time: new Date().toISOString() });
        // A new operation in the refused one's place: fresh ID, not yet sent.
        const noop = OfflineStore.asNoop(row);
        noop.op_id = store.newOperationID();
        noop.attempted_at = null;
        noop.rejected = true;
        noop.rejected_reason = reason;
        await t.putOp(noop);
      });
    }

    const isPermanent = (err) =>
      err.status === 400 || err.status === 413 || !!(err.body && err.body.permanent === true);

    function batchIdentity(batch) {
      return batch.deviceID + '|' + batch.operations.map((op) =>
        [op.op_id, op.client_sequence, op.type, op.base_revision].join(':')).join(',');
    }

    async function applyReply(batch, acknowledged) {
      for (const op of batch.operations) {
        const ack = (acknowledged || []).find((a) => a.op_id === op.op_id);
        if (!ack) return false;
        await applyAcknowledgement(op, ack);
      }
      return true;
    }

    // Resolves to the number of operations acknowledged.
    async function flush() {
      let limit = OfflineStore.MAX_BATCH_OPERATIONS;
      let lastIdentity = '';
      let repeats = 0;
      let acknowledged = 0;
      await store.releaseHeld();
      for (;;) {
        const batch = await store.claim({ maxOperations: limit });
        if (!batch) return acknowledged;
        const identity = batchIdentity(batch);
        repeats = identity === lastIdentity ? repeats + 1 : 1;
        lastIdentity = identity;
        if (repeats >= 3) throw syncError(MESSAGES.repeating, 'sync_no_progress');
        let reply;
        try {
          reply = await api.push(batch.request);
        } catch (err) {
          if (err.status === 401) throw err;
          if (err.status === 409 && err.code === 'server_instance_changed') throw err;
          if (err.status === 409) {
            const body = err.body || {};
            for (const ack of body.acknowledged || []) {
              const op = batch.operations.find((o) => o.op_id === ack.op_id);
              if (op) await applyAcknowledgement(op, ack);
            }
            const expected = body.expected_sequence;
            if (Number.isSafeInteger(expected) && expected > 0 &&
                await repairSyncSequenceGap(expected)) {
              notify(MESSAGES.gapRecovered);
              continue;
            }
            if (Number.isSafeInteger(expected)) {
              throw syncError('sync sequence gap; expected ' + expected, 'sync_sequence_conflict',
                409);
            }
            throw syncError('sync sequence conflict', 'sync_sequence_conflict', 409);
          }
          if (isPermanent(err)) {
            if (batch.operations.length > 1) {
              const size = batch.operations.length;
              limit = err.status === 413 ? Math.max(1, Math.floor(size / 2)) : 1;
              continue;
            }
            await quarantineQueueOperation(batch.operations[0], err.message);
            notify(MESSAGES.quarantined);
            continue;
          }
          throw err;
        }
        if (!(await applyReply(batch, reply && reply.acknowledged))) {
          throw syncError('sync acknowledgement missing', 'sync_acknowledgement_missing');
        }
        acknowledged += batch.operations.length;
      }
    }

    return Object.freeze({
      flush,
      applyAcknowledgement,
      commitNoteAcknowledgement,
      repairSyncSequenceGap,
      quarantineQueueOperation,
    });
  }

  const TarnSyncPush = Object.freeze({ MESSAGES, syncError, create });
  global.TarnSyncPush = TarnSyncPush;
})(globalThis);
