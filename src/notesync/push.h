// A sync push once its request was decoded and checked and noteMu taken: the device's
// operations walked in sequence order (walk.h), each new one applied once, in its own
// transaction, with its record and the device's new last sequence; re-sent ones
// answered from their record. The handler turns the outcome into its reply and
// announces what changed, still holding noteMu.
//
//   plaintext  a note's file step is committed as a journal row and finished right
//              after the commit; the stage files of the batch's saves are written ahead
//              and made durable by one directory flush, and so are their renames, once,
//              before any reply (push_files.h).
//   encrypted  the bodies are envelopes, staged in the epoch's generation directory
//              and finished one by one through the vault's journal.
#pragma once

#include <cstdint>

#include "notesync/context.h"
#include "notesync/encrypted_wire.h"
#include "notesync/walk.h"
#include "notesync/wire.h"

namespace tarn::notesync {

PushOutcome pushPlaintext(SyncContext& ctx, const PushRequest& push, int64_t lastSequence);

// Every note operation carries the vault's current epoch (the caller checked it).
PushOutcome pushEncrypted(SyncContext& ctx, const VaultPushRequest& push, int64_t epoch,
                          int64_t lastSequence);

}  // namespace tarn::notesync
