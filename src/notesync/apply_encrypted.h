// Applying one operation of an encrypted push: the body staged before the transaction
// in its epoch's generation directory (vault/storage.h), then one transaction with the
// revision check, the vault row, the journal row, the operation's record and the
// device's new last sequence, then the journal's file step. Used by the encrypted push
// (push.h) only, under noteMu.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "notesync/context.h"
#include "notesync/encrypted_wire.h"
#include "notesync/walk.h"

namespace tarn::notesync {

// Nothing is applied when this returns an error (see PushWalk::apply). A conflict is
// recorded like any other outcome and leaves no stage file.
Result<AppliedOperation> applyVaultSyncOperation(SyncContext& ctx, std::string_view deviceID,
                                                 int64_t epoch, const VaultOperation& operation);

}  // namespace tarn::notesync
