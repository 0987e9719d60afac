// The shared sequence walk: replays from the record, gaps, op-ID reuse, applies.
#include "notesync/walk.h"

#include <optional>

#include "store/notes.h"
#include "store/sync_operations.h"

namespace tarn::notesync {
namespace {

bool writesNote(std::string_view type) {
  return type == kOpNoteSave || type == kOpNoteDelete || type == kOpNotePin;
}

// Whether the device already used the operation's ID under another sequence. The
// record's uniqueness would fail the apply on every retry, so the device's queue would
// never move again; the reuse is refused for good instead.
Result<bool> opIDReused(store::DB& db, std::string_view deviceID, std::string_view opID) {
  auto conn = db.conn();
  return store::syncOperationIDUsed(conn, deviceID, opID);
}

// The acknowledgement of a re-sent operation: its record's, or "compacted" when the
// record was pruned; an error when the record belongs to another op ID.
Result<OperationResult> replayed(store::DB& db, std::string_view deviceID, const PushStep& step) {
  auto stored = storedSyncOperation(db, deviceID, step.clientSequence, step.opID);
  if (stored.ok() || !store::isNoRows(stored.error())) return stored;
  return OperationResult{step.clientSequence, std::string(step.opID),
                         std::string(kStatusCompacted)};
}

class Walker {
 public:
  Walker(store::DB& db, const PushWalk& walk) : db_(db), walk_(walk), last_(walk.lastSequence) {}

  PushOutcome run() {
    for (size_t i = 0; i < walk_.steps.size(); ++i) {
      if (!step(i)) return finish();
    }
    return finish();
  }

 private:
  // False once the walk ended early (outcome_ says how).
  bool step(size_t i) {
    const PushStep& op = walk_.steps[i];
    if (op.clientSequence <= last_) {
      auto stored = replayed(db_, walk_.deviceID, op);
      if (stored.ok()) {
        outcome_.response.acknowledged.push_back(std::move(*stored));
        return true;
      }
      outcome_.kind = PushOutcome::Kind::InvalidReplay;
      return false;
    }
    if (op.clientSequence != last_ + 1) {
      outcome_.kind = PushOutcome::Kind::SequenceGap;
      return false;
    }
    auto reused = opIDReused(db_, walk_.deviceID, op.opID);
    if (!reused.ok()) return fail(reused.error().wrap("check op id of " + std::string(op.opID)));
    if (*reused) return refuse(i, op, "operation id was already used");
    return apply(i, op);
  }

  bool apply(size_t i, const PushStep& op) {
    auto applied = walk_.apply(i);
    if (!applied.ok()) {
      // A preference patch that cannot merge never will: refuse it for good.
      if (op.type == kOpPrefsSave && applied.error().is(ErrorKind::InvalidInput))
        return refuse(i, op, "invalid preferences operation");
      return fail(applied.error().wrap("apply operation " + std::string(op.opID)));
    }
    last_ = op.clientSequence;
    note(op.type, applied->result);
    if (!applied->completion.ok())
      return fail(applied->completion.error().wrap("finish file operation of " +
                                                   std::string(op.opID)));
    outcome_.response.acknowledged.push_back(std::move(applied->result));
    return true;
  }

  void note(std::string_view type, const OperationResult& result) {
    if (result.status != kStatusApplied) return;
    if (type == kOpPrefsSave) outcome_.prefsChanged = true;
    if (writesNote(type)) outcome_.notesChanged = true;
  }

  bool refuse(size_t i, const PushStep& op, std::string message) {
    outcome_.kind = PushOutcome::Kind::InvalidOperation;
    outcome_.operationIndex = i;
    outcome_.clientSequence = op.clientSequence;
    outcome_.opID = std::string(op.opID);
    outcome_.message = std::move(message);
    return false;
  }

  bool fail(Error cause) {
    outcome_.kind = PushOutcome::Kind::Failed;
    outcome_.cause = std::move(cause);
    return false;
  }

  PushOutcome finish() {
    outcome_.response.expectedSequence = last_ + 1;
    return std::move(outcome_);
  }

  store::DB& db_;
  const PushWalk& walk_;
  PushOutcome outcome_;
  int64_t last_;
};

}  // namespace

PushOutcome walkPush(store::DB& db, const PushWalk& walk) { return Walker(db, walk).run(); }

Result<int64_t> syncDeviceSequence(store::DB& db, std::string_view deviceID) {
  auto conn = db.conn();
  return store::syncDeviceSequence(conn, deviceID);
}

Result<OperationResult> storedSyncOperation(store::DB& db, std::string_view deviceID,
                                            int64_t clientSequence, std::string_view opID) {
  std::optional<store::StoredSyncResult> stored;
  {
    auto conn = db.conn();
    auto found = store::findSyncOperation(conn, deviceID, clientSequence);
    if (!found.ok()) return found.error();
    stored = std::move(*found);
  }
  if (!stored) return Error("sync operation not found", ErrorKind::NotFound);
  if (stored->opID != opID) return Error("operation sequence belongs to another operation");
  return decodeOperationResult(stored->result);
}

}  // namespace tarn::notesync
