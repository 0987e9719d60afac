// The replies of both sync pushes (sync_push.h, vault_sync_push.h): the device's
// state, the permanent refusal of an operation, and a push's outcome turned into its
// reply and announced.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "httpx/http.h"
#include "journal/journal.h"
#include "notesync/context.h"
#include "notesync/walk.h"

namespace tarn::server {

struct App;

// What the pushes of the App apply through: its database, the journal given, the
// content cache (plaintext only) and the pruning cursor.
notesync::SyncContext syncContext(App& app, journal::Journal journal);

// The device's last sequence (its state row created at 0 on first use); replies 500
// "read_sync_state_failed" and returns nothing when it cannot be read.
std::optional<int64_t> readDeviceSequence(App& app, httpx::ResponseWriter& w,
                                          std::string_view deviceID);

// 400 "invalid_sync_operation", permanent, with the operation's index and identity.
void replyInvalidOperation(httpx::ResponseWriter& w, size_t index, int64_t clientSequence,
                           std::string_view opID, std::string_view message);

// Writes the outcome's reply, then publishes the hints of what was applied (whatever
// the reply: operations applied before a failure stay applied). Called with noteMu
// held, so hints go out in the order of the pushes. applyFailedMessage is the mode's
// words for a push a failure stopped.
void replyToPush(App& app, httpx::ResponseWriter& w, const notesync::PushOutcome& outcome,
                 std::string_view applyFailedMessage);

}  // namespace tarn::server
