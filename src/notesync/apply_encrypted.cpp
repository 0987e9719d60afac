// One encrypted push operation, applied.
//
// Until the commit the stage file is the operation's and is removed on every way out
// (a conflict included); from the commit on it belongs to the journal row, which
// the journal completes right after, or recovery later.
#include "notesync/apply_encrypted.h"

#include <optional>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/fault.h"
#include "journal/journal.h"
#include "note/files.h"
#include "notesync/record.h"
#include "vault/storage.h"
#include "store/notes.h"
#include "store/vault_notes.h"

namespace tarn::notesync {
namespace {

using notesync::OperationResult;

// The state one operation carries through the apply functions. It borrows the caller's operation,
// result, timestamp and stage name, so it must not outlive that call. The journal row stays empty
// unless a save or delete goes through, and the caller tests for it to decide whether a file step
// is owed.
struct VaultApply {
  const VaultOperation& operation;
  int64_t epoch = 0;
  std::string_view now;
  std::string_view stageName;
  OperationResult& result;
  std::optional<store::JournalRow> journal;
};

// Builds the row in memory only; applyVaultSyncOperation writes it in the same transaction as the
// change it belongs to. Should no ID be available, the error ends the operation before the commit.
Status prepareJournal(VaultApply& a, std::string_view action, std::string_view target,
                      std::string_view hash) {
  auto id = randID();
  if (!id.ok()) return id.error();
  store::JournalRow row;
  row.id = *id;
  row.action = action;
  row.noteID = a.operation.op.noteID;
  row.stageName = a.stageName;
  row.targetName = target;
  row.expectedHash = hash;
  a.journal = std::move(row);
  return okStatus();
}

// Stores the note's row, then describes the file step. The target name is computed from the same
// note ID and epoch as the staging call used, and the hash covers the same bodyText that was
// staged, so row, stage file and expected hash agree.
Status applySave(store::Tx& tx, VaultApply& a, int64_t current) {
  const notesync::Operation& op = a.operation.op;
  const std::string target = vault::vaultFilename(op.noteID, a.epoch);
  auto revision =
      store::upsertVaultNoteTx(tx, op.noteID, a.operation.summaryText, target, a.epoch, a.now);
  if (!revision.ok()) return revision.error();
  a.result.revision = *revision;
  // The pin flag only counts for the save that creates the note.
  if (current == 0 && op.pinned) {
    auto order = store::nextVaultPinOrderTx(tx);
    if (!order.ok()) return order.error();
    // Has to follow the upsert, since the row to pin does not exist before it.
    TARN_TRY(store::pinCreatedVaultNoteTx(tx, op.noteID, *order));
    a.result.pinOrder = *order;
  }
  return prepareJournal(a, journal::kActionReplace, target,
                        note::contentHash(a.operation.bodyText));
}

// Reads the row before deleting it, because the row names the file to remove. A name derived from
// the operation's epoch could miss a file stored under another one.
Status applyDelete(store::Tx& tx, VaultApply& a, int64_t current) {
  const std::string& id = a.operation.op.noteID;
  auto existing = store::getVaultNote(tx, id);
  if (!existing.ok()) {
    // A revision that matched without a vault row (a stray plaintext row): nothing
    // here to delete, and an error would fail every retry of the device's queue.
    if (!store::isNoRows(existing.error())) return existing.error();
    markSyncConflict(a.result, current);
    return okStatus();
  }
  auto tombstone = store::deleteVaultNoteTx(tx, id, a.now);
  if (!tombstone.ok()) return tombstone.error();
  a.result.revision = *tombstone;
  // The hash is empty because a deletion leaves no content to compare.
  return prepareJournal(a, journal::kActionDelete, existing->filename, "");
}

// A change to the database alone: no journal row is prepared, so the caller is done after the
// commit. A passed revision check does not prove that a vault row exists, hence the lookup first.
Status applyPin(store::Tx& tx, VaultApply& a, int64_t current) {
  const notesync::Operation& op = a.operation.op;
  auto existing = store::getVaultNote(tx, op.noteID);
  if (!existing.ok()) {
    if (!store::isNoRows(existing.error())) return existing.error();
    markSyncConflict(a.result, current);
    return okStatus();
  }
  // Unpinning stores and reports order 0; only pinning takes the next order.
  int64_t order = 0;
  if (op.pinned) {
    auto next = store::nextVaultPinOrderTx(tx);
    if (!next.ok()) return next.error();
    order = *next;
  }
  auto revision = store::setVaultNotePinTx(tx, op.noteID, op.pinned, order, a.now);
  if (!revision.ok()) return revision.error();
  a.result.revision = *revision;
  a.result.pinOrder = order;
  return okStatus();
}

// Needs baseRevision to be set, as it is dereferenced unchecked. The check also fills in the
// current revision: a base of 3 against a stored 5 becomes a conflict that reports 5.
Status applyNoteChange(store::Tx& tx, VaultApply& a) {
  const notesync::Operation& op = a.operation.op;
  int64_t current = 0;
  Status checked = store::checkVaultRevisionTx(tx, op.noteID, *op.baseRevision, current);
  if (!checked.ok()) {
    if (!checked.error().is(ErrorKind::RevisionConflict)) return checked.error();
    // Returned as success so the caller still records the conflict and commits. An error would
    // abandon the transaction and leave the sequence unconsumed.
    markSyncConflict(a.result, current);
    return okStatus();
  }
  if (op.type == notesync::kOpNoteSave) return applySave(tx, a, current);
  if (op.type == notesync::kOpNoteDelete) return applyDelete(tx, a, current);
  return applyPin(tx, a, current);
}

// A no-op succeeds without touching anything, so its record and the device's new last sequence are
// still written.
Status applyChange(store::Tx& tx, VaultApply& a) {
  const notesync::Operation& op = a.operation.op;
  if (op.type == notesync::kOpNoop) return okStatus();
  if (op.type == notesync::kOpPrefsSave)
    return applyPrefsOperation(tx, op.baseRevision, *op.prefs, a.result);
  if (notesync::touchesNote(op)) return applyNoteChange(tx, a);
  return Error("unknown sync operation", ErrorKind::InvalidInput);
}

}  // namespace

Result<AppliedOperation> applyVaultSyncOperation(SyncContext& ctx, std::string_view deviceID,
                                                 int64_t epoch, const VaultOperation& operation) {
  const notesync::Operation& op = operation.op;
  journal::Journal& journal = ctx.journal;
  // One timestamp serves both the note change and the operation's record.
  const std::string now = nowTimestamp();
  const SyncRecord record{deviceID, op.type, kEncryptedSyncPayload, now, false};
  // Comes before staging, so a blocked operation returns its outcome without having written a
  // stage file.
  auto blocked = recordIfBlocked(ctx, record, op);
  if (!blocked.ok()) return blocked.error();
  if (*blocked) return std::move(**blocked);

  AppliedOperation applied;
  applied.result = {op.clientSequence, op.opID, std::string(notesync::kStatusApplied)};
  // Declared ahead of the transaction and so destroyed after it: on an early return the
  // transaction ends first, then the stage file goes.
  journal::StagedWrite staged(journal);
  if (op.type == notesync::kOpNoteSave) {
    // The epoch's directory must exist before the body can be staged in it.
    auto generation = vault::ensureVaultGeneration(journal.notesDir(), epoch);
    if (!generation.ok()) return generation.error().wrap("prepare vault generation");
    TARN_TRY(staged.stage(vault::vaultFilename(op.noteID, epoch), operation.bodyText));
    faultPoint("vault-push.after-stage");
  }
  VaultApply a{operation, epoch, now, staged.stageName(), applied.result, std::nullopt};
  {
    auto tx = ctx.db.begin();
    if (!tx.ok()) return tx.error().wrap("begin");
    TARN_TRY(applyChange(*tx, a));
    // Recorded beside the change, so one commit makes both the new revision and the file step it
    // owes visible.
    if (a.journal) TARN_TRY(journal.record(*tx, *a.journal));
    TARN_TRY(recordSyncOperationTx(ctx, *tx, record, applied.result));
    TARN_TRY_WRAP(tx->commit(), "commit");
  }
  // A conflict's stage file is no row's: the guard removes it.
  if (a.journal && a.journal->action == journal::kActionReplace) staged.handOver();
  // From here a failure must not be returned as an error, which would mean nothing was applied.
  // The outcome of the file step travels in completion instead.
  applied.committed = true;
  if (!a.journal) return applied;
  faultPoint("vault-push.after-commit");
  applied.completion = journal.complete(*a.journal);
  return applied;
}

}  // namespace tarn::notesync
