// Applying one operation of a plaintext push: its database change, its record and the
// device's new last sequence in one transaction, then the file action it owes, through
// the notes' journal (journal/journal.h). Used by the push (push.h), under noteMu.
#pragma once

#include <string_view>

#include "base/error.h"
#include "notesync/context.h"
#include "notesync/push_files.h"
#include "notesync/walk.h"
#include "notesync/wire.h"

namespace tarn::notesync {

// Nothing is applied when this returns an error. An error of kind InvalidInput means
// the operation itself can never apply (a preference patch that does not merge) and
// must be answered as a validation failure, not retried.
Result<AppliedOperation> applySyncOperation(SyncContext& ctx, std::string_view deviceID,
                                            const Operation& op, PushFiles& files);

}  // namespace tarn::notesync
