// Applying one pushed operation: its database change, its record and the device's
// new last sequence in one transaction, then the file action it owes. Used by the
// push handler only (sync_push.cpp), under app.noteMu.
#pragma once

#include <string_view>

#include "base/error.h"
#include "notesync/wire.h"
#include "server/push_files.h"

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

// Nothing is applied when this returns an error. An error of kind InvalidInput means
// the operation itself can never apply (a preference patch that does not merge) and
// must be answered as a validation failure, not retried.
Result<AppliedOperation> applySyncOperation(App& app, std::string_view deviceID,
                                            const notesync::Operation& op, PushFiles& files);

}  // namespace tarn::server
