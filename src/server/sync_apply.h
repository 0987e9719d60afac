// Applying one pushed operation: its database change, its record and the device's
// new last sequence in one transaction, then the file action it owes. Used by the
// push handlers (sync_push.cpp, and for what the two pushes share,
// vault_sync_apply.cpp), under app.noteMu.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "journal/journal.h"
#include "notesync/wire.h"
#include "preference/preferences.h"
#include "server/push_files.h"
#include "server/push_walk.h"
#include "store/db.h"

namespace tarn::server {

struct App;

// Nothing is applied when this returns an error. An error of kind InvalidInput means
// the operation itself can never apply (a preference patch that does not merge) and
// must be answered as a validation failure, not retried.
Result<AppliedOperation> applySyncOperation(App& app, std::string_view deviceID,
                                            const notesync::Operation& op, PushFiles& files);

// The result becomes a conflict with the revision found.
void markSyncConflict(notesync::OperationResult& result, int64_t current);

// "prefs.save" in either push: the sent record as a whole, or its field patch merged
// into the stored record; a base revision that differs is a conflict (for a patch,
// only when a patched field moved since its base). Patch fields that do not merge
// are an InvalidInput error.
Status applyPrefsOperation(store::Tx& tx, std::optional<int64_t> baseRevision,
                           const preference::Preferences& incoming,
                           notesync::OperationResult& result);

// The operation's record (its acknowledgement and its payload), its share of the
// totals, the pruning steps and the device's new last sequence. Payloads are
// compacted only when compactPayloads (the encrypted push's fixed payloads are
// already as small as a compacted one).
struct SyncRecord {
  std::string_view deviceID;
  std::string_view opType;
  std::string_view payload;
  std::string_view now;
  bool compactPayloads = true;
};
Status recordSyncOperationTx(App& app, store::Tx& tx, const SyncRecord& record,
                             const notesync::OperationResult& result);

// A note operation whose note the journal still blocks (a file step of it is owed) is
// answered "blocked" in either push: recorded in a transaction of its own, its sequence
// consumed, nothing else changed. The device sets it aside and sends it again as a new
// operation once the note heals, so one note never holds back the others. Nothing
// when the operation may go on.
Result<std::optional<AppliedOperation>> recordIfBlocked(App& app, journal::Journal& journal,
                                                        const SyncRecord& record,
                                                        const notesync::Operation& op);

}  // namespace tarn::server
