// The record, the preferences' merge and the blocked answer of both pushes.
#include "notesync/record.h"

#include "journal/policy.h"
#include "preference/patch.h"
#include "store/prefs.h"
#include "store/sync_operations.h"

namespace tarn::notesync {

// The caller still returns an ok status after this: a conflict is an answer, so it can be recorded
// and acknowledged like any other result. A current revision of 0 is left out of the encoded
// acknowledgement.
void markSyncConflict(OperationResult& result, int64_t current) {
  result.status = kStatusConflict;
  result.currentRevision = current;
}

Status applyPrefsOperation(store::Tx& tx, std::optional<int64_t> baseRevision,
                           const preference::Preferences& incoming, OperationResult& result) {
  auto stored = store::getPrefsTx(tx);
  if (!stored.ok()) return stored.error();
  // Without a base revision nothing is compared, and the record or patch goes in over whatever is
  // stored.
  const bool baseDiffers = baseRevision && *baseRevision != stored->revision;

  preference::Preferences next;
  if (incoming.syncPatch.empty()) {
    if (baseDiffers) {
      markSyncConflict(result, stored->revision);
      return okStatus();
    }
    next = incoming;
  } else {
    if (baseDiffers) {
      // A moved revision alone does not condemn a patch. With base 4 and stored revision 6, a
      // patch of fontSize still merges if only theme changed in between.
      auto conflicts = preference::patchConflicts(*stored, incoming);
      if (!conflicts.ok()) return conflicts.error();
      if (*conflicts) {
        markSyncConflict(result, stored->revision);
        return okStatus();
      }
    }
    auto merged = preference::applyPatch(*stored, incoming.syncPatch);
    if (!merged.ok()) return merged.error();
    next = std::move(*merged);
  }
  // The patch and its base describe one request, not the preferences, so neither may reach the
  // saved record. A whole record has no patch but can still carry a base.
  next.syncPatch.clear();
  next.syncBase.clear();
  TARN_TRY(store::savePrefsTx(tx, next, std::nullopt));
  result.revision = next.revision;
  return okStatus();
}

Status recordSyncOperationTx(SyncContext& ctx, store::Tx& tx, const SyncRecord& record,
                             const OperationResult& result) {
  store::SyncOperationRecord row;
  row.deviceID = record.deviceID;
  // Sequence and op ID come from the result, not from the record, so the caller must fill both in
  // before this call.
  row.clientSequence = result.clientSequence;
  row.opID = result.opID;
  row.opType = record.opType;
  row.result = encodeOperationResult(result);
  row.operation = record.payload;
  row.appliedAt = record.now;
  TARN_TRY_WRAP(store::insertSyncOperationTx(tx, row), "record sync operation");
  if (record.compactPayloads)
    TARN_TRY_WRAP(store::compactSyncOperationPayloadsTx(tx, &ctx.payloadCursor),
                  "compact sync payloads");
  TARN_TRY_WRAP(store::compactSyncOperationAcknowledgementsTx(tx), "prune sync operations");
  // The sequence must move in the same transaction as the insert. Were only the sequence kept, a
  // retry would be answered "compacted"; were only the record kept, the retry would be refused as
  // a reused op ID.
  return store::setSyncDeviceSequenceTx(tx, record.deviceID, result.clientSequence);
}

Result<std::optional<AppliedOperation>> recordIfBlocked(SyncContext& ctx, const SyncRecord& record,
                                                        const Operation& op) {
  if (!touchesNote(op)) return std::optional<AppliedOperation>();
  auto blocked = ctx.journal.blocked(op.noteID);
  if (!blocked.ok()) return blocked.error().wrap("inspect journal of note " + op.noteID);
  if (!*blocked) return std::optional<AppliedOperation>();
  AppliedOperation applied;
  applied.result.clientSequence = op.clientSequence;
  applied.result.opID = op.opID;
  applied.result.status = kStatusBlocked;
  applied.result.code = "note_file_recovery_blocked";
  applied.result.error = ctx.journal.policy().blockedMessage;
  auto tx = ctx.db.begin();
  if (!tx.ok()) return tx.error().wrap("begin");
  TARN_TRY(recordSyncOperationTx(ctx, *tx, record, applied.result));
  TARN_TRY_WRAP(tx->commit(), "commit");
  // Set only once the commit has succeeded; every earlier failure returns an error instead of an
  // applied operation.
  applied.committed = true;
  return std::optional<AppliedOperation>(std::move(applied));
}

}  // namespace tarn::notesync
