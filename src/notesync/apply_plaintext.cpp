// One pushed operation, applied.
//
// Order for a "note.save": stage the content durably (before the transaction, so the
// fsyncs never hold the database connection) -> one transaction with the revision
// check, the index rows, the change row, the journal row, the operation record, the
// pruning steps and the device's last sequence -> commit -> the journal renames the
// stage over the note file -> the cache takes the new content; the directory flush
// and the row's deletion wait for the end of the push (push_files.h), and the stage
// file is usually one the push prepared ahead, with the others, under one flush. Until
// the commit the stage file is ours and is removed on every way out; after it, it
// belongs to the journal row. A conflict is recorded like any other outcome: it consumes
// the sequence, and its stage file (if one was written) is removed.
#include "notesync/apply_plaintext.h"

#include <optional>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/fault.h"
#include "journal/journal.h"
#include "note/cache.h"
#include "note/content.h"
#include "note/files.h"
#include "note/tags.h"
#include "notesync/record.h"
#include "store/notes.h"

namespace tarn::notesync {
namespace {

using notesync::Operation;
using notesync::OperationResult;

// What one operation's transaction produced besides its result.
struct TxOutcome {
  std::optional<store::JournalRow> journal;
};

// CheckNoteRevisionTx with a conflict turned into the result. Returns whether the
// operation may go on.
Result<bool> checkRevision(store::Tx& tx, const Operation& op, OperationResult& result,
                           int64_t& current) {
  Status checked = store::checkNoteRevisionTx(tx, op.noteID, *op.baseRevision, current);
  if (checked.ok()) return true;
  if (!checked.error().is(ErrorKind::RevisionConflict)) return checked.error();
  markSyncConflict(result, current);
  return false;
}

Status journalRow(journal::Journal& journal, store::Tx& tx, TxOutcome& outcome,
                  std::string_view action, std::string_view noteID, std::string_view stageName,
                  std::string_view hash) {
  store::JournalRow row;
  row.action = action;
  row.noteID = noteID;
  row.stageName = stageName;
  row.expectedHash = hash;
  TARN_TRY(journal.record(tx, row));
  outcome.journal = std::move(row);
  return okStatus();
}

Status applyPin(store::Tx& tx, const Operation& op, std::string_view now,
                OperationResult& result) {
  int64_t current = 0;
  auto proceed = checkRevision(tx, op, result, current);
  if (!proceed.ok()) return proceed.error();
  if (!*proceed) return okStatus();
  // A brand-new ID passes the revision check, but there is nothing to pin.
  auto existing = store::getNote(tx, op.noteID);
  if (!existing.ok()) {
    if (!store::isNoRows(existing.error())) return existing.error();
    markSyncConflict(result, current);
    return okStatus();
  }
  int64_t pinOrder = 0;
  if (op.pinned) {
    auto next = store::nextPinOrderTx(tx);
    if (!next.ok()) return next.error();
    pinOrder = *next;
  }
  auto revision = store::setNotePinTx(tx, op.noteID, op.pinned, pinOrder, now);
  if (!revision.ok()) return revision.error();
  result.revision = *revision;
  result.pinOrder = pinOrder;
  return okStatus();
}

Status applySave(journal::Journal& journal, store::Tx& tx, const Operation& op,
                 std::string_view now, const journal::StagedWrite& staged,
                 OperationResult& result, TxOutcome& outcome) {
  int64_t current = 0;
  auto proceed = checkRevision(tx, op, result, current);
  if (!proceed.ok()) return proceed.error();
  if (!*proceed) return okStatus();
  if (staged.stageName().empty())
    return Error("note revision moved while the notes lock was held");

  const std::string tags = note::normalizeTags(op.tags);
  auto revision =
      store::upsertNoteTx(tx, op.noteID, op.title, note::noteFileName(op.noteID), tags, now);
  if (!revision.ok()) return revision.error();
  if (current == 0 && op.pinned) {
    auto order = store::nextPinOrderTx(tx);
    if (!order.ok()) return order.error();
    TARN_TRY(store::pinCreatedNoteTx(tx, op.noteID, *order));
    result.pinOrder = *order;
  }
  result.revision = *revision;
  return journalRow(journal, tx, outcome, journal::kActionReplace, op.noteID, staged.stageName(),
                    note::contentHash(op.content));
}

Status applyDelete(journal::Journal& journal, store::Tx& tx, const Operation& op,
                   std::string_view now, OperationResult& result, TxOutcome& outcome) {
  int64_t current = 0;
  auto proceed = checkRevision(tx, op, result, current);
  if (!proceed.ok()) return proceed.error();
  if (!*proceed) return okStatus();
  auto tombstone = store::deleteNoteTx(tx, op.noteID, now);
  if (!tombstone.ok()) return tombstone.error();
  result.revision = *tombstone;
  return journalRow(journal, tx, outcome, journal::kActionDelete, op.noteID, "", "");
}

Status applyChange(journal::Journal& journal, store::Tx& tx, const Operation& op,
                   std::string_view now, const journal::StagedWrite& staged,
                   OperationResult& result, TxOutcome& outcome) {
  if (op.type == notesync::kOpNoop) return okStatus();
  if (op.type == notesync::kOpNotePin) return applyPin(tx, op, now, result);
  if (op.type == notesync::kOpNoteSave)
    return applySave(journal, tx, op, now, staged, result, outcome);
  if (op.type == notesync::kOpNoteDelete)
    return applyDelete(journal, tx, op, now, result, outcome);
  if (op.type == notesync::kOpPrefsSave)
    return applyPrefsOperation(tx, op.baseRevision, *op.prefs, result);
  return Error("unknown sync operation", ErrorKind::InvalidInput);
}

// Whether a "note.save" is sure to conflict, so that no stage file is written for
// it. The transaction's check decides; this read only saves the fsyncs, and noteMu
// keeps the revision still between the two.
bool certainSaveConflict(store::DB& db, const Operation& op) {
  auto current = store::currentNoteRevision(db, op.noteID);
  return current.ok() && *current != *op.baseRevision;
}

}  // namespace

Result<AppliedOperation> applySyncOperation(SyncContext& ctx, std::string_view deviceID,
                                            const Operation& op, PushFiles& files) {
  journal::Journal& journal = ctx.journal;
  // Two journal rows of one note must never be pending together (recovery could
  // replay them out of order): the earlier one is made durable and removed first.
  if (!op.noteID.empty() && files.pending(op.noteID)) TARN_TRY(files.flush());

  const std::string now = nowTimestamp();
  const std::string payload = notesync::encodeSyncOperation(op);
  const SyncRecord record{deviceID, op.type, payload, now};
  auto blocked = recordIfBlocked(ctx, record, op);
  if (!blocked.ok()) return blocked.error();
  if (*blocked) return std::move(**blocked);

  AppliedOperation applied;
  applied.result.clientSequence = op.clientSequence;
  applied.result.opID = op.opID;
  applied.result.status = notesync::kStatusApplied;

  journal::StagedWrite staged(journal);
  if (op.type == notesync::kOpNoteSave) {
    if (std::string prepared = files.takeStage(op.clientSequence); !prepared.empty()) {
      staged.adopt(std::move(prepared));
    } else if (!certainSaveConflict(ctx.db, op)) {
      TARN_TRY(staged.stage(note::noteFileName(op.noteID), op.content));
      faultPoint("push.after-stage");
    }
  }

  TxOutcome outcome;
  {
    auto tx = ctx.db.begin();
    if (!tx.ok()) return tx.error().wrap("begin");
    TARN_TRY(applyChange(journal, *tx, op, now, staged, applied.result, outcome));
    TARN_TRY(recordSyncOperationTx(ctx, *tx, record, applied.result));
    TARN_TRY_WRAP(tx->commit(), "commit");
  }
  applied.committed = true;
  if (outcome.journal && outcome.journal->action == journal::kActionReplace) staged.handOver();
  if (!outcome.journal) return applied;

  // The index already names the new revision: the cached text is stale from here.
  if (ctx.cache) ctx.cache->erase(op.noteID);
  faultPoint("push.after-commit");
  applied.completion = journal.performUnflushed(*outcome.journal);
  if (!applied.completion.ok()) return applied;
  files.defer(std::move(*outcome.journal));
  faultPoint("push.after-complete");
  if (op.type == kOpNoteSave && ctx.cache) ctx.cache->set(op.noteID, op.content);
  return applied;
}

}  // namespace tarn::notesync
