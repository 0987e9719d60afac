// Applying one operation of an encrypted push: the body staged before the
// transaction (as an encrypted save stages it, vault_files.h), then one transaction
// with the revision check, the vault row, the journal row, the operation's record
// and the device's new last sequence, then the journal's file step. Used by the
// encrypted push handler only (vault_sync_push.cpp), under app.noteMu.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "server/push_walk.h"
#include "server/vault_push_wire.h"

namespace tarn::server {

struct App;

// The payload every encrypted operation's record carries instead of the operation:
// envelopes are never kept in the record.
inline constexpr std::string_view kEncryptedSyncPayload = R"({"encrypted":true})";

// Nothing is applied when this returns an error (see PushWalk::apply). A conflict is
// recorded like any other outcome and leaves no stage file.
Result<AppliedOperation> applyVaultSyncOperation(App& app, std::string_view deviceID,
                                                 int64_t epoch, const VaultOperation& operation);

}  // namespace tarn::server
