// TarnVaultNotes: the note routes of the API client as the sync code uses them, made to
// speak envelopes while the vault is encrypted. The sync code (pull, push, conflicts)
// stays as it is: it still reads and sends titles, tags and content.
//
// Outgoing, a "note.save" becomes {…, summary, body, epoch} (no title, tags or content),
// and every other note operation carries the epoch. Incoming, each note of a listing, a
// single read or a bulk read is decrypted on its own: the clear routing fields stay, and
// title, tags and (when a body came) content are added. A note of another epoch than the
// unlocked one is refused before decryption.
(function (global) {
  'use strict';

  const ROUTING_FIELDS = Object.freeze(['id', 'pinned', 'pin_order', 'created_at',
    'updated_at', 'revision', 'epoch', 'lost_revisions']);
  // What TarnVaultEnvelope.openNote reports about the note itself, not about this device.
  const NOTE_FAILURES = Object.freeze(['vault_corrupt', 'vault_authentication',
    'vault_invalid_summary', 'vault_invalid_body', 'vault_stale_epoch']);
  const NOTE_OPERATIONS = Object.freeze(['note.save', 'note.pin', 'note.delete']);
  const LOCKED = 'local vault is locked';

  // wrap(api, vault, {onStaleEpoch}) → the API client with its note routes wrapped.
  // vault: encrypted() → whether envelopes are in use; noteKeys() → {keys, vault} or null;
  // envelopes: the codec. onStaleEpoch(err) hears the server refuse our epoch (the vault
  // was replaced): the caller re-reads the bootstrap and locks.
  function wrap(api, vault, { onStaleEpoch = () => {} } = {}) {
    const Bytes = global.TarnVaultBytes;

    function material() {
      const held = vault.noteKeys();
      if (!held) throw new Bytes.TarnVaultError(LOCKED, 'vault_local_locked');
      return held;
    }

    async function openNote(note) {
      const { keys, vault: where } = material();
      const out = {};
      for (const field of ROUTING_FIELDS) if (note[field] !== undefined) out[field] = note[field];
      try {
        return Object.assign(out, await vault.envelopes.openNote(keys, where, note));
      } catch (err) {
        if (!err || !NOTE_FAILURES.includes(err.code)) throw err;
        return Object.assign(out, { title: '', tags: '', content: '', undecryptable: true });
      }
    }

    const openAll = (notes) => Promise.all((notes || []).map(openNote));

    const openUnavailable = (entries) => Promise.all(entries.map(async (entry) =>
      (entry && entry.note ? Object.assign({}, entry, { note: await openNote(entry.note) })
        : entry)));

    async function sealOperation(op) {
      if (!NOTE_OPERATIONS.includes(op.type)) return op;
      const { keys, vault: where } = material();
      const out = { client_sequence: op.client_sequence, op_id: op.op_id, type: op.type,
        note_id: op.note_id };
      if (op.base_revision !== undefined) out.base_revision = op.base_revision;
      if (op.type === 'note.save') {
        Object.assign(out, await vault.envelopes.sealNote(keys, where, { id: op.note_id,
          title: op.title, tags: op.tags, content: op.content }));
      }
      out.epoch = where.epoch;
      if (op.pinned !== undefined) out.pinned = op.pinned;
      return out;
    }

    const encrypted = () => vault.encrypted();

    async function listNotes(options) {
      const reply = await api.listNotes(options);
      if (!encrypted()) return reply;
      if (Array.isArray(reply)) return openAll(reply);
      if (reply && Array.isArray(reply.notes)) {
        return Object.assign({}, reply, { notes: await openAll(reply.notes) });
      }
      return reply;
    }

    async function getNote(id, options) {
      const note = await api.getNote(id, options);
      return encrypted() ? openNote(note) : note;
    }

    async function getNoteOrNull(id, options) {
      const note = await api.getNoteOrNull(id, options);
      return encrypted() && note ? openNote(note) : note;
    }

    async function bulkNotes(ids, options) {
      const reply = await api.bulkNotes(ids, options);
      if (!encrypted() || !reply) return reply;
      const out = Object.assign({}, reply, { notes: await openAll(reply.notes) });
      if (Array.isArray(reply.unavailable)) {
        out.unavailable = await openUnavailable(reply.unavailable);
      }
      return out;
    }

    async function push(body, options) {
      if (!encrypted()) return api.push(body, options);
      const sealed = Object.assign({}, body, {
        operations: await Promise.all((body.operations || []).map(sealOperation)),
      });
      try {
        return await api.push(sealed, options);
      } catch (err) {
        if (err && err.code === 'stale_vault_epoch') onStaleEpoch(err);
        throw err;
      }
    }

    return Object.freeze(Object.assign({}, api, { listNotes, getNote, getNoteOrNull,
      bulkNotes, push }));
  }

  const TarnVaultNotes = Object.freeze({ wrap });
  global.TarnVaultNotes = TarnVaultNotes;
})(globalThis);
