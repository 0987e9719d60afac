// TarnOfflineStore: the local notes, the queue of operations waiting to be pushed, and the
// named sync state, all in the "tarn-offline" database (TarnIndexedDB).
//
// What it guarantees:
//  - a changed note and the operation that will carry the change go into the database in
//    the same local transaction: tabs cannot undo each other's edits, and a crash cannot
//    keep one without the other;
//  - operations are numbered by "clientSequence", one more each time. Once a push has
//    included an operation (it has "attempted_at"), nothing about it changes any more, its
//    identity, number and content, unless a gap in the numbering is being repaired or the
//    server refused it for good (a no-op under a new ID then takes its number);
//  - while not yet sent, repeated saves, pins or preference saves of one note merge into
//    the operation already waiting, which keeps its identity; pinning a note whose first
//    save is still waiting just updates that save;
//  - a note with anything still queued, an unresolved conflict, a refused operation or
//    operations held back ("unresolvedConflict:" / "rejectedSync:" / "heldSync:" records)
//    is protected: a pull leaves it alone;
//  - operations of a note the server cannot write yet ("blocked") are held in a
//    "heldSync:" record, in order, with the note's later edits joining them there; after a
//    back-off they go back into the queue as new operations (fresh sequence and op ID: the
//    server applied none of them). Nothing held is reordered or dropped, except what a
//    delete of the note supersedes, as unsent operations in the queue are.
//
// Two kinds of stored note stand in for text this device cannot have: "undecryptable"
// (the server's envelopes do not open with the vault's key) and "unreadable" (the server
// cannot load the note's text). They carry the note's routing fields with empty text, are
// listed and can be deleted, and a local save never writes over one.
//
// A stored note is the server's record of it plus "content", "pending", and, while a local
// change waits, the server state that change started from (the "base_" fields, null once
// settled). A queued operation holds its local key, sequence and op ID, its type and note,
// its base revision and payload (a note snapshot, a pin, or a preference record),
// "attempted_at", and the reason when the server refused it for good.
(function (global) {
  'use strict';

  const PREFS_NOTE_ID = '__prefs__';
  const MAX_BATCH_OPERATIONS = 100;
  const MAX_BATCH_BYTES = 3145728;
  const NOTE_OPERATION_TYPES = Object.freeze(['note.save', 'note.delete', 'note.pin']);
  const COALESCING_TYPES = Object.freeze(['note.save', 'note.pin', 'prefs.save']);
  const CONFLICT_PREFIX = 'unresolvedConflict:';
  const REJECTED_PREFIX = 'rejectedSync:';
  const HELD_PREFIX = 'heldSync:';
  // A note the server could not send yet (a bulk read's "unavailable"); retried by pulls.
  const UNAVAILABLE_PREFIX = 'unavailableNote:';
  const GUARD_PREFIXES = Object.freeze([CONFLICT_PREFIX, REJECTED_PREFIX, HELD_PREFIX]);
  const PLACEHOLDER_FLAGS = Object.freeze(['undecryptable', 'unreadable']);
  const HELD_FIRST_DELAY_MS = 30000;
  const HELD_MAX_DELAY_MS = 600000;
  const CONFLICT_COPY_MESSAGE = 'A conflict copy was created so your changes are safe.';
  const ALL_STORES = Object.freeze(['notes', 'queue', 'state']);

  const bySequence = (a, b) => a.client_sequence - b.client_sequence || a.id - b.id;
  const utf8Length = (text) => new TextEncoder().encode(text).length;

  // The transaction view: the three stores with the few shapes the sync code needs.
  function view(stores) {
    return Object.freeze({
      getNote: (id) => stores.notes.get(id),
      putNote: (note) => stores.notes.put(note),
      deleteNote: (id) => stores.notes.delete(id),
      allNotes: () => stores.notes.getAll(),
      countNotes: () => stores.notes.count(),
      async getState(key) {
        const record = await stores.state.get(key);
        return record ? record.value : undefined;
      },
      setState: (key, value) => stores.state.put({ key, value }),
      deleteState: (key) => stores.state.delete(key),
      allState: () => stores.state.getAll(),
      stateWithPrefix: (prefix) => stores.state.getAllWithPrefix(prefix),
      async queue() {
        return (await stores.queue.getAll()).sort(bySequence);
      },
      // The queue's first count operations, read by the sequence index: a claim must not
      // read (and clone) the whole queue for each batch it takes from its head.
      queueHead: (count) => stores.queue.firstByIndex('client_sequence', count),
      async queueForNote(noteID) {
        return (await stores.queue.getAllByIndex('note_id', noteID)).sort(bySequence);
      },
      getOp: (id) => stores.queue.get(id),
      putOp: (op) => stores.queue.put(op),
      addOp: (op) => stores.queue.add(op),
      deleteOp: (id) => stores.queue.delete(id),
      clearAll: async () => {
        await stores.notes.clear();
        await stores.queue.clear();
        await stores.state.clear();
      },
    });
  }

  // An operation turned into a "noop": it keeps its identity and sequence, loses its payload.
  function asNoop(op) {
    const noop = {
      id: op.id,
      client_sequence: op.client_sequence,
      op_id: op.op_id,
      type: 'noop',
      note_id: op.note_id,
      base_revision: null,
      attempted_at: op.attempted_at || null,
    };
    if (op.rejected) {
      noop.rejected = true;
      noop.rejected_reason = op.rejected_reason;
    }
    return noop;
  }

  const isPlaceholder = (note) => !!note && PLACEHOLDER_FLAGS.some((flag) => !!note[flag]);

  // A copy of a note without the placeholder marks: it holds real text again.
  function readable(note) {
    const out = Object.assign({}, note);
    for (const flag of PLACEHOLDER_FLAGS) delete out[flag];
    return out;
  }

  // The wait before held operations are tried again: 30 s, doubling, at most 10 minutes.
  const heldDelay = (attempts) =>
    Math.min(HELD_MAX_DELAY_MS, HELD_FIRST_DELAY_MS * 2 ** Math.min(10, Math.max(0, attempts - 1)));

  // What a held operation keeps: its meaning, not its identity (it is sent again as new).
  function heldPayload(op) {
    const out = { type: op.type, note_id: op.note_id, base_revision: op.base_revision };
    for (const field of ['note', 'pinned', 'pin_order', 'prefs']) {
      if (op[field] !== undefined) out[field] = op[field];
    }
    return out;
  }

  // A new note holding local text that must not be lost, queued as a creating save.
  function conflictCopy(local, id, time) {
    const title = (local.title || '').trim() ? local.title : 'Untitled';
    return { id, title: title + ' (conflict copy)', tags: local.tags || '',
      content: local.content || '', filename: id + '.md', revision: 0, pinned: false,
      pin_order: 0, pending: true, base_revision: 0, base_title: '', base_tags: '',
      base_content: '', created_at: time, updated_at: time };
  }

  // The JSON form of an operation as the push sends it ("base_content" stays local).
  function wireOperation(op) {
    const wire = { client_sequence: op.client_sequence, op_id: op.op_id, type: op.type };
    if (op.note_id) wire.note_id = op.note_id;
    if (typeof op.base_revision === 'number') wire.base_revision = op.base_revision;
    if (op.type === 'note.save') {
      const note = op.note || {};
      wire.title = note.title || '';
      wire.tags = note.tags || '';
      wire.content = note.content || '';
      wire.pinned = !!note.pinned;
    } else if (op.type === 'note.pin') {
      wire.pinned = !!op.pinned;
    } else if (op.type === 'prefs.save') {
      wire.prefs = op.prefs;
    }
    return wire;
  }

  // Folds a newer preference save into one still waiting. Where both patched a field the
  // newer value is taken but the older base is kept, since that is what the server last
  // had; if either save is a whole record (no patch) the newer record simply wins.
  function coalescePrefs(older, newer) {
    const oldPatch = older.prefs && older.prefs._sync_patch;
    const newPatch = newer.prefs && newer.prefs._sync_patch;
    if (!oldPatch || !newPatch) {
      return { prefs: newer.prefs, base_revision: newer.base_revision };
    }
    const prefs = Object.assign({}, newer.prefs);
    prefs._sync_patch = Object.assign({}, oldPatch, newPatch);
    prefs._sync_base = Object.assign({}, newer.prefs._sync_base || {}, older.prefs._sync_base || {});
    return { prefs, base_revision: older.base_revision };
  }

  // Pure batch selection over the queue in sequence order: at most maxOperations, one note
  // operation per note, and within maxBytes of encoded request unless the batch would
  // otherwise be empty. Returns the chosen operations.
  function selectBatch(queue, deviceID, { maxOperations, maxBytes }) {
    const chosen = [];
    const notes = new Set();
    let bytes = utf8Length(JSON.stringify({ device_id: deviceID, operations: [] }));
    for (const op of queue) {
      if (chosen.length >= maxOperations) break;
      const noteOperation = NOTE_OPERATION_TYPES.includes(op.type);
      if (noteOperation && notes.has(op.note_id)) break;
      const size = utf8Length(JSON.stringify(wireOperation(op))) + (chosen.length ? 1 : 0);
      if (chosen.length && bytes + size > maxBytes) break;
      chosen.push(op);
      bytes += size;
      if (noteOperation) notes.add(op.note_id);
    }
    return chosen;
  }

  function sameNoteFields(a, b) {
    return !!a && !!b && a.title === b.title && a.tags === b.tags && a.content === b.content;
  }

  // create({db, randomHex, now, onQueued}): randomHex(n) gives n random hexadecimal digits;
  // now() the time in milliseconds; onQueued() hears that work was queued (other tabs are
  // told and a sync is requested).
  function create({ db, randomHex, now = () => Date.now(), onQueued = () => {} }) {
    const isoNow = () => new Date(now()).toISOString();
    const newOperationID = () => randomHex(32);

    function transaction(fn, mode = 'readwrite') {
      return db.run(ALL_STORES, mode, (stores) => fn(view(stores)));
    }

    async function deviceIDIn(t) {
      let id = await t.getState('deviceID');
      if (!id) {
        id = 'device_' + randomHex(32);
        await t.setState('deviceID', id);
      }
      return id;
    }

    // Takes the next sequence number and a fresh op ID for op and adds it to the queue.
    async function appendOp(t, op) {
      const sequence = ((await t.getState('clientSequence')) || 0) + 1;
      const record = Object.assign({}, op, {
        client_sequence: sequence,
        op_id: newOperationID(),
        attempted_at: null,
      });
      delete record.id;
      record.id = await t.addOp(record);
      await t.setState('clientSequence', sequence);
      return record;
    }

    // A newer save, pin or preference save merged into an unsent one of the same type.
    function coalesceInto(older, op) {
      if (op.type === 'note.save') {
        older.base_revision = op.base_revision;
        older.note = op.note;
      } else if (op.type === 'note.pin') {
        older.base_revision = op.base_revision;
        older.pinned = !!op.pinned;
        older.pin_order = op.pin_order || 0;
      } else {
        Object.assign(older, coalescePrefs(older, op));
      }
    }

    // The unsent save that creates the note, if a pin can fold into it.
    const creatingSave = (ops, op) => (op.type === 'note.pin'
      ? ops.find((q) => q.type === 'note.save' && q.base_revision === 0) : undefined);

    function foldPin(creating, op) {
      creating.note = Object.assign({}, creating.note, { pinned: !!op.pinned,
        pin_order: op.pinned ? op.pin_order || 0 : 0 });
    }

    const newestOfType = (ops, op) => (COALESCING_TYPES.includes(op.type)
      ? ops.filter((q) => q.type === op.type).pop() : undefined);

    // While a note's operations are held, a new one joins them at the end, merging as it
    // would in the queue, so the server gets them in the order they were made.
    async function holdLater(t, held, op) {
      const ops = (held.ops || []).map((q) => Object.assign({}, q));
      const creating = creatingSave(ops, op);
      const newest = creating ? undefined : newestOfType(ops, op);
      if (creating) foldPin(creating, op);
      else if (newest) coalesceInto(newest, op);
      else ops.push(heldPayload(op));
      await t.setState(HELD_PREFIX + op.note_id, Object.assign({}, held, { ops }));
      return creating || newest || ops[ops.length - 1];
    }

    // queueOperationInStores: runs inside the caller's transaction t. Returns the queued
    // (or coalesced, or held) operation.
    async function queueOperationInStores(t, op) {
      if (op.note_id) await t.deleteState(REJECTED_PREFIX + op.note_id);
      const held = op.note_id ? await t.getState(HELD_PREFIX + op.note_id) : undefined;
      if (held) return holdLater(t, held, op);
      const queued = await t.queueForNote(op.note_id);
      const open = queued.filter((q) => !q.attempted_at && q.type !== 'noop');
      const creating = creatingSave(open, op);
      if (creating) {
        foldPin(creating, op);
        await t.putOp(creating);
        return creating;
      }
      const newest = newestOfType(open, op);
      if (newest) {
        coalesceInto(newest, op);
        await t.putOp(newest);
        return newest;
      }
      return appendOp(t, op);
    }

    // The server could not write op's note now ("blocked", nothing applied): op, already
    // checked to be the queued row, and the note's later unsent operations are set aside in
    // order in the note's "heldSync:" record, to go back after the back-off. The blocked
    // one leaves the queue like any acknowledged operation; the later ones leave no-ops in
    // their places, as the server expects this device's numbers without gaps. (A later
    // operation of the note cannot have been sent: a batch carries one operation per note,
    // and the next is claimed only once the earlier one has left the queue.)
    async function holdInStores(t, op, { code = '', error = '' } = {}) {
      const key = HELD_PREFIX + op.note_id;
      const existing = await t.getState(key);
      const later = (await t.queueForNote(op.note_id)).filter((q) =>
        q.client_sequence > op.client_sequence && q.type !== 'noop' && !q.attempted_at);
      for (const q of later) await t.putOp(asNoop(q));
      await t.deleteOp(op.id);
      const attempts = Math.max(op.held_attempts || 0, (existing && existing.attempts) || 0) + 1;
      const time = now();
      await t.setState(key, {
        note_id: op.note_id,
        code,
        error,
        since: op.held_since || (existing && existing.since) || new Date(time).toISOString(),
        attempts,
        retry_at: new Date(time + heldDelay(attempts)).toISOString(),
        ops: [op].concat(later).map(heldPayload).concat((existing && existing.ops) || []),
      });
    }

    // Held operations whose back-off has passed go back into the queue in their order, as
    // new operations that remember how often they were held. Resolves to how many went.
    function releaseHeld() {
      return transaction(async (t) => {
        let released = 0;
        for (const { key, value: held } of await t.stateWithPrefix(HELD_PREFIX)) {
          if (Date.parse(held.retry_at) > now()) continue;
          await t.deleteState(key);
          for (const payload of held.ops || []) {
            await appendOp(t, Object.assign({}, payload, { held_since: held.since,
              held_attempts: held.attempts }));
            released++;
          }
        }
        return released;
      });
    }

    async function read(fn) {
      return transaction(fn, 'readonly');
    }

    const getNote = (id) => read((t) => t.getNote(id));
    const listNotes = () => read((t) => t.allNotes());
    const countNotes = () => read((t) => t.countNotes());
    const listQueue = () => read((t) => t.queue());
    // Whether any operation waits (for one note, given its ID), read through an index: the
    // periodic checks ask this often, and reading the whole queue would copy (and in a
    // vault, open) every queued note.
    const hasQueued = (noteID) => read(async (t) => (noteID === undefined
      ? await t.queueHead(1) : await t.queueForNote(noteID)).length > 0);
    const getState = (key) => read((t) => t.getState(key));
    const setState = (key, value) => transaction((t) => t.setState(key, value));
    const deleteState = (key) => transaction((t) => t.deleteState(key));
    const deviceID = () => transaction((t) => deviceIDIn(t));

    // When the first held operations are due back in the queue (milliseconds), or null.
    const nextHeldRetry = () => read(async (t) => {
      let next = null;
      for (const { value } of await t.stateWithPrefix(HELD_PREFIX)) {
        const due = Date.parse(value.retry_at) || 0;
        if (next === null || due < next) next = due;
      }
      return next;
    });

    // The notes waiting on the server, held operations first, one entry per note:
    // {note_id, code, error, since, note} where note is what is known of it without the
    // local copy (the last held save's snapshot, or the server's row), else null.
    const listWaitingOnServer = () => read(async (t) => {
      const found = new Map();
      const entry = (value, note) => ({ note_id: value.note_id, code: value.code || '',
        error: value.error || '', since: value.since || '', note: note || null });
      for (const { value } of await t.stateWithPrefix(HELD_PREFIX)) {
        const save = (value.ops || []).filter((q) => q.note).pop();
        found.set(value.note_id, entry(value, save && save.note));
      }
      for (const { value } of await t.stateWithPrefix(UNAVAILABLE_PREFIX)) {
        if (!found.has(value.note_id)) found.set(value.note_id, entry(value, value.note));
      }
      return Array.from(found.values());
    });

    // Stores a locally saved note record (pending) and queues its "note.save". options:
    // expected — the record the saver read, passed when it was pending or still equal to the
    // editor's saved snapshot: an acknowledgement that landed in between (the stored note is
    // newer, at least as new as expected, with the same text) is adopted as the base.
    // A note parked as a "remote-deleted" conflict takes the record into the conflict and
    // queues nothing. Resolves to {note, queued}.
    async function saveLocalNoteAndQueue(record, options = {}) {
      const result = await transaction(async (t) => {
        const note = Object.assign({}, record, { pending: true });
        // A placeholder for text this device cannot have is never written over.
        const placeholder = await t.getNote(note.id);
        if (isPlaceholder(placeholder)) return { note: placeholder, queued: false };
        const conflictKey = CONFLICT_PREFIX + note.id;
        const conflict = await t.getState(conflictKey);
        if (conflict && conflict.kind === 'remote-deleted') {
          const parked = Object.assign({}, note, { pending: false, base_revision: null });
          conflict.local = { title: parked.title, tags: parked.tags, content: parked.content };
          await t.setState(conflictKey, conflict);
          await t.putNote(parked);
          return { note: parked, queued: false };
        }
        if (conflict) {
          // The stored note holds the other device's text while the user decides; what was
          // written here replaces this device's set-aside version instead, so the resolver
          // always offers the newest local text.
          conflict.local = Object.assign({}, conflict.local, { title: note.title,
            tags: note.tags, content: note.content });
          await t.setState(conflictKey, conflict);
          return { note: (await t.getNote(note.id)) || note, queued: false, parked: true };
        }
        const stored = await t.getNote(note.id);
        const expected = options.expected;
        if (expected && stored && stored.revision > (note.base_revision || 0) &&
            stored.revision >= (expected.revision || 0) && sameNoteFields(stored, expected)) {
          note.revision = stored.revision;
          if (stored.pending) {
            note.base_revision = stored.base_revision;
            note.base_title = stored.base_title;
            note.base_tags = stored.base_tags;
            note.base_content = stored.base_content;
          } else {
            note.base_revision = stored.revision;
            note.base_title = stored.title;
            note.base_tags = stored.tags;
            note.base_content = stored.content;
          }
        }
        await t.putNote(note);
        await queueOperationInStores(t, {
          type: 'note.save',
          note_id: note.id,
          base_revision: note.base_revision || 0,
          note,
        });
        return { note, queued: true };
      });
      if (result.queued) onQueued();
      return result;
    }

    // Ends the parked conflict on id in one transaction with its outcome: save (a local
    // record of the note, queued as its save), create (a local record of a new note,
    // queued), remove (the note goes, its unsent operations retired). A crash between
    // dropping the conflict and keeping the user's text is therefore impossible.
    async function settleConflict(id, { save = null, create = null, remove = false } = {}) {
      const queued = await transaction(async (t) => {
        await t.deleteState(CONFLICT_PREFIX + id);
        let any = false;
        for (const record of [save, create]) {
          if (!record) continue;
          const note = Object.assign({}, record, { pending: true });
          await t.putNote(note);
          await queueOperationInStores(t, { type: 'note.save', note_id: note.id,
            base_revision: note.base_revision || 0, note });
          any = true;
        }
        if (remove) await supersedeInStores(t, id);
        return any;
      });
      if (queued) onQueued();
    }

    // Builds the record a local save writes from the stored note (or none) and the editor's
    // values, keeping the base of an already pending change.
    function localRecord(stored, { id, title, tags, content, revision }) {
      const time = isoNow();
      const base = stored && stored.pending
        ? { base_revision: stored.base_revision, base_title: stored.base_title,
          base_tags: stored.base_tags, base_content: stored.base_content }
        : { base_revision: stored ? stored.revision || 0 : revision || 0,
          base_title: stored ? stored.title : '', base_tags: stored ? stored.tags : '',
          base_content: stored ? stored.content : '' };
      return Object.assign({}, stored || {}, {
        id,
        title,
        tags,
        content,
        filename: (stored && stored.filename) || id + '.md',
        revision: stored ? stored.revision || 0 : revision || 0,
        pinned: stored ? !!stored.pinned : false,
        pin_order: stored ? stored.pin_order || 0 : 0,
        pending: true,
        created_at: (stored && stored.created_at) || time,
        updated_at: time,
      }, base);
    }

    // Deleting a note: one that never reached the server (all its operations unsent, base
    // revision 0) just disappears, its operations becoming "noop"s; any other gets a
    // "note.delete" on its base revision (its revision when settled).
    async function removeLocalNoteAndQueue(id) {
      const queued = await transaction(async (t) => {
        const note = await t.getNote(id);
        const ops = await t.queueForNote(id);
        const unsent = ops.every((op) => !op.attempted_at);
        const base = note ? (note.pending ? note.base_revision || 0 : note.revision || 0) : 0;
        await t.deleteNote(id);
        await t.deleteState(CONFLICT_PREFIX + id);
        if (unsent && base === 0) {
          for (const op of ops) if (op.type !== 'noop') await t.putOp(asNoop(op));
          // Held operations were never applied either: nothing of the note is on the server.
          await t.deleteState(HELD_PREFIX + id);
          return false;
        }
        for (const op of ops) {
          if (!op.attempted_at && op.type !== 'noop') await t.putOp(asNoop(op));
        }
        // Held operations were never applied: they go like unsent ones, and the delete
        // waits in their place for the server to be able to write the note.
        const held = await t.getState(HELD_PREFIX + id);
        if (held) await t.setState(HELD_PREFIX + id, Object.assign({}, held, { ops: [] }));
        await queueOperationInStores(t, { type: 'note.delete', note_id: id, base_revision: base });
        return true;
      });
      if (queued) onQueued();
      return queued;
    }

    // Removes the local note and retires its unsent operations (sent ones stay frozen).
    async function removeLocalNoteAndSupersede(id) {
      await transaction(async (t) => {
        await supersedeInStores(t, id);
      });
    }

    async function supersedeInStores(t, id) {
      await t.deleteNote(id);
      for (const op of await t.queueForNote(id)) {
        if (!op.attempted_at && op.type !== 'noop') await t.putOp(asNoop(op));
      }
    }

    // Pins or unpins a note locally and queues "note.pin". The order used until the server
    // answers is the current time, or one past the last order handed out here if that is
    // later, so pins made in quick succession keep their order; the server has the last word.
    async function setPinned(id, pinned) {
      const note = await transaction(async (t) => {
        const stored = await t.getNote(id);
        if (!stored) return null;
        let pinOrder = 0;
        if (pinned) {
          pinOrder = Math.max(now(), ((await t.getState('pinOrder')) || 0) + 1);
          await t.setState('pinOrder', pinOrder);
        }
        const updated = Object.assign({}, stored, { pinned: !!pinned, pin_order: pinOrder });
        if (!stored.pending) {
          Object.assign(updated, { pending: true, base_revision: stored.revision || 0,
            base_title: stored.title, base_tags: stored.tags, base_content: stored.content });
        }
        await t.putNote(updated);
        await queueOperationInStores(t, { type: 'note.pin', note_id: id,
          base_revision: updated.base_revision || 0, pinned: !!pinned, pin_order: pinOrder });
        return updated;
      });
      if (note) onQueued();
      return note;
    }

    // Queues a preference change: the whole record with the changed fields in
    // "_sync_patch" and their previous values in "_sync_base".
    async function queuePrefs(prefs, patch, base) {
      const record = Object.assign({}, prefs, { _sync_patch: patch, _sync_base: base });
      delete record.revision;
      await transaction((t) => queueOperationInStores(t, {
        type: 'prefs.save',
        note_id: PREFS_NOTE_ID,
        base_revision: typeof prefs.revision === 'number' ? prefs.revision : null,
        prefs: record,
      }));
      onQueued();
    }

    // claim: the next batch in one transaction, stamping "attempted_at" on first claim.
    // Resolves to {deviceID, operations (stored records), request (the push body)} or null.
    async function claim({ maxOperations = MAX_BATCH_OPERATIONS, maxBytes = MAX_BATCH_BYTES } = {}) {
      return transaction(async (t) => {
        const device = await deviceIDIn(t);
        const chosen = selectBatch(await t.queueHead(maxOperations), device,
          { maxOperations, maxBytes });
        if (!chosen.length) return null;
        const stamp = isoNow();
        for (const op of chosen) {
          if (!op.attempted_at) {
            op.attempted_at = stamp;
            await t.putOp(op);
          }
        }
        return {
          deviceID: device,
          operations: chosen,
          request: { device_id: device, operations: chosen.map(wireOperation) },
        };
      });
    }

    // Whether a note is guarded against pulled changes (inside a transaction).
    async function isGuarded(t, id) {
      if ((await t.queueForNote(id)).length) return true;
      for (const prefix of GUARD_PREFIXES) if (await t.getState(prefix + id)) return true;
      return false;
    }

    // Forgets everything local: used when the server's database was replaced on purpose.
    const clearAll = () => transaction((t) => t.clearAll());

    async function listConflicts() {
      return read(async (t) => (await t.stateWithPrefix(CONFLICT_PREFIX)).map((r) => r.value));
    }

    async function listRejected() {
      return read(async (t) => (await t.stateWithPrefix(REJECTED_PREFIX)).map((r) => r.value));
    }

    return Object.freeze({
      transaction,
      queueOperationInStores,
      supersedeInStores,
      isGuarded,
      getNote,
      listNotes,
      countNotes,
      listQueue,
      hasQueued,
      getState,
      setState,
      deleteState,
      deviceID,
      localRecord,
      saveLocalNoteAndQueue,
      removeLocalNoteAndQueue,
      removeLocalNoteAndSupersede,
      settleConflict,
      setPinned,
      queuePrefs,
      claim,
      clearAll,
      listConflicts,
      listRejected,
      holdInStores,
      releaseHeld,
      nextHeldRetry,
      listWaitingOnServer,
      newID: () => randomHex(32),
      newOperationID,
    });
  }

  const TarnOfflineStore = Object.freeze({
    PREFS_NOTE_ID,
    MAX_BATCH_OPERATIONS,
    NOTE_OPERATION_TYPES,
    CONFLICT_PREFIX,
    REJECTED_PREFIX,
    HELD_PREFIX,
    UNAVAILABLE_PREFIX,
    GUARD_PREFIXES,
    CONFLICT_COPY_MESSAGE,
    isPlaceholder,
    readable,
    conflictCopy,
    asNoop,
    wireOperation,
    selectBatch,
    create,
  });
  global.TarnOfflineStore = TarnOfflineStore;
})(globalThis);
