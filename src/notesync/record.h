// What both pushes do alike for one operation: its record (the acknowledgement it got
// and its payload) with the pruning steps and the device's new last sequence, the
// preferences' merge, and the answer for a note its journal still blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "notesync/context.h"
#include "notesync/walk.h"
#include "notesync/wire.h"
#include "preference/preferences.h"
#include "store/db.h"

namespace tarn::notesync {

// The result becomes a conflict with the revision found.
void markSyncConflict(OperationResult& result, int64_t current);

// "prefs.save" in either push: the sent record as a whole, or its field patch merged
// into the stored record; a base revision that differs is a conflict (for a patch,
// only when a patched field moved since its base). Patch fields that do not merge
// are an InvalidInput error.
Status applyPrefsOperation(store::Tx& tx, std::optional<int64_t> baseRevision,
                           const preference::Preferences& incoming, OperationResult& result);

// The operation's record, its share of the totals, the pruning steps and the device's
// new last sequence. Payloads are compacted only when compactPayloads (the encrypted
// push's fixed payloads are already as small as a compacted one).
struct SyncRecord {
  std::string_view deviceID;
  std::string_view opType;
  std::string_view payload;
  std::string_view now;
  bool compactPayloads = true;
};
Status recordSyncOperationTx(SyncContext& ctx, store::Tx& tx, const SyncRecord& record,
                             const OperationResult& result);

// A note operation whose note the journal still blocks (a file step of it is owed) is
// answered "blocked" in either push: recorded in a transaction of its own, its sequence
// consumed, nothing else changed. The device sets it aside and sends it again as a new
// operation once the note heals, so one note never holds back the others. Nothing
// when the operation may go on.
Result<std::optional<AppliedOperation>> recordIfBlocked(SyncContext& ctx, const SyncRecord& record,
                                                        const Operation& op);

}  // namespace tarn::notesync
