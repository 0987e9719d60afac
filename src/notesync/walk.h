// The sequence walk both sync pushes share (plaintext and encrypted, push.h): which
// operations of a batch are new, which are replays, where the device's history has a
// gap, and what the device is told for each.
//
// Operations are taken in the order sent and compared with the highest sequence the
// device has had applied. One at or below it was seen before: its stored record
// answers (if the op ID agrees; "compacted" once pruned). The next one in line goes to
// the caller's apply function in a transaction of its own and moves the mark on,
// unless its op ID was already used at another sequence, which is a permanent
// refusal. Anything further ahead means operations went missing: the walk stops with
// the acknowledgements gathered so far.
//
// The walk writes no reply: it returns a PushOutcome, which the handler turns into
// one, and says what changed so that the handler can announce it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "notesync/wire.h"
#include "store/db.h"

namespace tarn::notesync {

struct AppliedOperation {
  OperationResult result;
  // Set once the transaction committed: the operation is applied and recorded and the
  // device's last sequence is its sequence, whatever `completion` says.
  bool committed = false;
  // A failure after the commit (finishing the file action). The journal row stays
  // and recovery finishes it; a retry is answered from the record.
  Status completion;
};

// What the walk needs to know of one operation.
struct PushStep {
  int64_t clientSequence = 0;
  std::string_view opID;
  std::string_view type;
};

struct PushWalk {
  std::string_view deviceID;
  std::vector<PushStep> steps;
  int64_t lastSequence = 0;
  // Applies steps[index]. Nothing is applied when it returns an error; an error of
  // kind InvalidInput on a "prefs.save" is a patch that can never merge, answered as a
  // permanent validation failure.
  std::function<Result<AppliedOperation>(size_t index)> apply;
};

struct PushOutcome {
  enum class Kind {
    Answered,          // every operation acknowledged: 200 with `response`
    SequenceGap,       // an operation further ahead: 409 with `response` so far
    InvalidReplay,     // a re-sent sequence whose record is another operation's: 409
    InvalidOperation,  // refused for good (an op ID reused, a patch that cannot merge): 400
    Failed,            // a store or file failure stopped the walk: 500
  };
  Kind kind = Kind::Answered;
  PushResponse response;  // expected_sequence is always set
  // InvalidOperation: which operation, and why.
  size_t operationIndex = 0;
  int64_t clientSequence = 0;
  std::string opID;
  std::string message;
  // Failed: what went wrong, for the log only.
  Error cause;
  // What to announce, whatever the outcome: applied operations stay applied.
  bool notesChanged = false;
  bool prefsChanged = false;
};

// The walk over the batch.
PushOutcome walkPush(store::DB& db, const PushWalk& walk);

// The device's last applied sequence; creates its state row (0) on first use.
Result<int64_t> syncDeviceSequence(store::DB& db, std::string_view deviceID);

// The stored acknowledgement of (device, sequence). NotFound when no record exists
// (pruned); "operation sequence belongs to another operation" when the record
// carries another op ID.
Result<OperationResult> storedSyncOperation(store::DB& db, std::string_view deviceID,
                                            int64_t clientSequence, std::string_view opID);

}  // namespace tarn::notesync
