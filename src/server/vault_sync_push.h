// POST /api/sync/push while the vault is encrypted: the plaintext push's protocol
// (device sequences, replays answered from the record, the shared walk of
// notesync/walk.h) over operations that carry envelopes, stored through the encrypted
// journal (journal/journal.h with vault/storage.h).
//
// Before anything is applied the whole batch is checked: every operation's shape, and
// every note operation's epoch against the vault's (keys refreshed elsewhere make a
// device's envelopes unreadable to the others, so a stale batch is refused whole,
// preferences included). Pending encrypted file steps are finished first; an operation
// on a note whose journal row still cannot complete is answered "blocked" (notesync/record.h)
// while the rest of the batch goes on.
//
// Runs under app.noteMu from the first check of the stored state to the published
// hints.
#pragma once

#include "httpx/http.h"

namespace tarn::server {

struct App;

void handleVaultSyncPush(App& app, httpx::ResponseWriter& w, httpx::Request& r);

}  // namespace tarn::server
