// The sequence walk both sync pushes share (plaintext, sync_push.h, and encrypted,
// vault_sync_push.h): which operations of a batch are new, which are replays, where
// the device's history has a gap, and what the device is told for each.
//
// Operations are taken in the order sent and compared with the highest sequence the
// device has had applied. One at or below it was seen before: its stored record
// answers (if the op ID agrees; "compacted" once pruned). The next one in line goes to
// the caller's apply function in a transaction of its own and moves the mark on,
// unless its op ID was already used at another sequence, which is a permanent 400.
// Anything further ahead means operations went missing: the walk stops with a 409
// carrying the acknowledgements gathered so far.
// Whatever the way out, the hints of what was applied are published after the reply
// and before the caller releases app.noteMu.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpx/http.h"
#include "notesync/wire.h"

namespace tarn::server {

struct App;

struct AppliedOperation {
  notesync::OperationResult result;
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
  // Runs before any reply is written; a failure turns the reply into the apply
  // failure (the plaintext push makes its file actions durable here).
  std::function<Status()> beforeReply;
  std::string_view applyFailedMessage;
};

// The device's last applied sequence; creates its state row (0) on first use.
Result<int64_t> syncDeviceSequence(App& app, std::string_view deviceID);

// The stored acknowledgement of (device, sequence). NotFound when no record exists
// (pruned); "operation sequence belongs to another operation" when the record
// carries another op ID.
Result<notesync::OperationResult> storedSyncOperation(App& app, std::string_view deviceID,
                                                      int64_t clientSequence,
                                                      std::string_view opID);

// The walk and its reply (200, or the error that stopped it).
void walkPush(App& app, httpx::ResponseWriter& w, const PushWalk& walk);

// The device's last sequence (its state row created at 0 on first use); replies 500
// "read_sync_state_failed" and returns nothing when it cannot be read.
std::optional<int64_t> readDeviceSequence(App& app, httpx::ResponseWriter& w,
                                          std::string_view deviceID);

// 400 "invalid_sync_operation", permanent, with the operation's index and identity.
void replyInvalidOperation(httpx::ResponseWriter& w, size_t index, int64_t clientSequence,
                           std::string_view opID, std::string_view message);

}  // namespace tarn::server
