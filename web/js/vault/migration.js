// TarnVaultMigration: this browser's run of the move from plaintext notes to an encrypted
// vault. The server keeps the state (a vault row "preparing", staged copies, a verified
// flag per note); the browser does the encryption, one note at a time: read it, seal it,
// stage it, read the staged copy back, open it, compare it with the source, and only then
// mark it verified. Once every note is verified it asks for the cutover.
//
// Rules it keeps:
//  - every run starts from the server's status, never from anything remembered here, so a
//    reload, a crash or a second device takes up exactly where the server stands;
//  - a note is marked verified only after its staged copy, as the server stored it, opened
//    to the same title, tags and text; the hash sent is the one of the bytes read back;
//  - a note whose revision moved since the list was made stops the run: what was read is
//    no longer what would be encrypted;
//  - failures carry words a person can act on; anything unexplained becomes the one
//    calm message that says the original notes are still there.
(function (global) {
  'use strict';

  const EPOCH = 1;
  const NAMED_NOTES = 20;
  const PHASES = Object.freeze({
    copy: 'Making a temporary local copy of the vault…',
    encrypt: 'Encrypting notes…',
    commit: 'Removing active plaintext copies…',
    local: 'Encrypting local offline edits…',
  });
  const MESSAGES = Object.freeze({
    stopped: 'Conversion stopped. Your original notes remain available for retry.',
    changed: 'note changed during migration',
    roundTrip: 'encrypted note did not round-trip',
    wrongPassword: 'Wrong password. Try again.',
    rateLimited: 'Too many attempts. Please try again later.',
    tooLarge: 'These notes are too large to encrypt. Shorten or split them, then try again.',
    protocol: 'The server answered the migration in a way this app does not understand. ' +
      'Reload and try again.',
  });
  // Codes that mean the server password given was wrong.
  const WRONG_PASSWORD_CODES = Object.freeze(['invalid_credentials', 'invalid_vault_setup']);

  const Bytes = () => global.TarnVaultBytes;
  const fail = (message, code) => new (Bytes().TarnVaultError)(message, code);
  const unreachable = (err) => !!err && ['network', 'timeout', 'aborted'].includes(err.kind);

  // What a run has to do, from the status route's answer (null: no migration exists):
  // "new" (nothing begun), "start" (begun, the local copy unfinished: start again with the
  // stored values), "encrypt" (stage and verify what is left) or "finished" (the cutover
  // happened; only a sign-in to the encrypted vault is left).
  function plan(status) {
    if (!status || typeof status !== 'object') return 'new';
    if (status.mode === 'preparing') return status.backup_ready ? 'encrypt' : 'start';
    if (status.mode === 'cleaning' || status.mode === 'encrypted') return 'finished';
    return 'new';
  }

  function progressText(done, total) {
    const whole = Math.max(0, Number(total) || 0);
    return Math.min(Math.max(0, Number(done) || 0), whole) + ' of ' + whole;
  }

  // The wait of a refusal for too many attempts, in whole seconds, when it said one.
  function waitOf(err) {
    const fromBody = err && err.body && Number(err.body.retry_after);
    if (Number.isFinite(fromBody) && fromBody > 0) return Math.ceil(fromBody);
    const fromHeader = err && Number(err.retryAfter);
    return Number.isFinite(fromHeader) && fromHeader > 0 ? Math.ceil(fromHeader) : 0;
  }

  function waitMessage(seconds) {
    if (!seconds) return MESSAGES.rateLimited;
    if (seconds < 90) {
      return 'Too many attempts. Try again in ' + seconds + (seconds === 1 ? ' second.'
        : ' seconds.');
    }
    const minutes = Math.ceil(seconds / 60);
    return 'Too many attempts. Try again in ' + minutes + ' minutes.';
  }

  // The words to show for a failed step.
  function describe(err) {
    if (!err || unreachable(err)) return MESSAGES.stopped;
    if (WRONG_PASSWORD_CODES.includes(err.code)) return MESSAGES.wrongPassword;
    if (err.code === 'login_rate_limited' || err.status === 429) return waitMessage(waitOf(err));
    if (err.code === 'notes_too_large_for_vault') return MESSAGES.tooLarge;
    return typeof err.message === 'string' && err.message.trim() ? err.message : MESSAGES.stopped;
  }

  // The IDs of the notes a start refused as too large to encrypt, or null.
  function tooLargeIDs(err) {
    if (!err || err.code !== 'notes_too_large_for_vault') return null;
    const ids = err.body && Array.isArray(err.body.note_ids) ? err.body.note_ids : [];
    return ids.filter((id) => typeof id === 'string');
  }

  // The titles of those notes, as far as they can be read (a few are named; the rest are
  // counted), in the order given. getNote(id) → Promise<note|null>.
  async function namesOf(ids, getNote) {
    const names = [];
    for (const id of ids.slice(0, NAMED_NOTES)) {
      const note = await getNote(id).catch(() => null);
      const title = note && typeof note.title === 'string' ? note.title.trim() : '';
      names.push(title || 'Untitled (' + id + ')');
    }
    if (ids.length > NAMED_NOTES) names.push('and ' + (ids.length - NAMED_NOTES) + ' more');
    return names;
  }

  // create({api, envelopes}): the run over one API client and one envelope codec.
  function create({ api, envelopes }) {
    async function status() {
      try {
        return await api.migrationStatus();
      } catch (err) {
        if (err && err.code === 'vault_migration_not_started') return null;
        throw err;
      }
    }

    // One note from plaintext to a verified staged copy. keys: {summary, body}.
    async function encryptNote(item, keys, vaultID) {
      const vault = { vaultID, epoch: EPOCH };
      const note = await api.getNote(item.id);
      if (!note || note.revision !== item.revision) {
        throw fail(MESSAGES.changed, 'vault_note_changed');
      }
      const sealed = await envelopes.sealNote(keys, vault, note);
      await api.migrationStage({ id: note.id, revision: note.revision, summary: sealed.summary,
        body: sealed.body });
      const staged = await api.migrationStaged(note.id);
      if (!staged || staged.id !== note.id || staged.revision !== note.revision ||
          staged.epoch !== EPOCH || typeof staged.body_hash !== 'string') {
        throw fail(MESSAGES.roundTrip, 'vault_round_trip');
      }
      let back;
      try {
        back = await envelopes.openNote(keys, vault, staged);
      } catch {
        throw fail(MESSAGES.roundTrip, 'vault_round_trip');
      }
      if (back.title !== note.title || back.tags !== note.tags || back.content !== note.content) {
        throw fail(MESSAGES.roundTrip, 'vault_round_trip');
      }
      await api.migrationVerify({ id: note.id, body_hash: staged.body_hash });
    }

    // Stages and verifies every note the server still lists, in its ID order, a batch at a
    // time. Resolves to how many were done in this pass.
    async function encryptAll(keys, vaultID, { done, total, onProgress }) {
      let after = '';
      let count = 0;
      for (;;) {
        const batch = await api.migrationNext(after);
        if (!Array.isArray(batch)) throw fail(MESSAGES.protocol, 'vault_migration_protocol');
        if (batch.length === 0) return count;
        for (const item of batch) {
          // The list moves forward or the run would never end.
          if (!item || typeof item.id !== 'string' || item.id <= after) {
            throw fail(MESSAGES.protocol, 'vault_migration_protocol');
          }
          await encryptNote(item, keys, vaultID);
          after = item.id;
          count++;
          onProgress(done + count, total);
        }
      }
    }

    // The cutover. Resolves to {pending}: pending when the server switched but must finish
    // removing the plaintext after a restart (the vault is encrypted either way).
    async function commit() {
      try {
        await api.migrationCommit();
        return { pending: '' };
      } catch (err) {
        if (err && err.code === 'vault_cleanup_pending') return { pending: err.message };
        throw err;
      }
    }

    // run({status (as read just before), start (the start request, for "new" and "start"),
    //   keys ({summary, body} of the new vault), vaultID, onPhase(name), onProgress(done,
    //   total)}) → {outcome: "finished"} or {outcome: "committed", pending}.
    async function run(options) {
      const { keys, vaultID, onPhase = () => {}, onProgress = () => {} } = options;
      let current = options.status;
      let step = plan(current);
      if (step === 'finished') return { outcome: 'finished' };
      if (step === 'new' || step === 'start') {
        onPhase('copy');
        const reply = await api.migrationStart(options.start);
        if (!reply || reply.epoch !== EPOCH) {
          throw fail(MESSAGES.protocol, 'vault_migration_protocol');
        }
        current = await status();
        step = plan(current);
        if (step === 'finished') return { outcome: 'finished' };
        if (step !== 'encrypt') throw fail(MESSAGES.stopped, 'vault_migration_stopped');
      }
      if (current.vault_id !== undefined && current.vault_id !== vaultID) {
        throw fail(MESSAGES.stopped, 'vault_migration_stopped');
      }
      onPhase('encrypt');
      const total = Number(current.source_notes) || 0;
      const done = Math.min(Number(current.verified_notes) || 0, total);
      onProgress(done, total);
      await encryptAll(keys, vaultID, { done, total, onProgress });
      onPhase('commit');
      try {
        return Object.assign({ outcome: 'committed' }, await commit());
      } catch (err) {
        // Counted differently than listed (a note arrived in between): one more pass.
        if (!err || err.code !== 'vault_migration_incomplete') throw err;
        onPhase('encrypt');
        const again = await status();
        await encryptAll(keys, vaultID, { done: Number(again && again.verified_notes) || 0,
          total: Number(again && again.source_notes) || total, onProgress });
        onPhase('commit');
        return Object.assign({ outcome: 'committed' }, await commit());
      }
    }

    return Object.freeze({ status, encryptNote, encryptAll, commit, run });
  }

  const TarnVaultMigration = Object.freeze({
    PHASES,
    MESSAGES,
    plan,
    progressText,
    describe,
    tooLargeIDs,
    namesOf,
    create,
  });
  global.TarnVaultMigration = TarnVaultMigration;
})(globalThis);
