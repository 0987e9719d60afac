// The checks every plaintext note write passes: the vault mode, re-read under
// noteMu, and the content itself.
//
// The vault-route guard reads the mode before the handler takes noteMu, so a
// migration may start in between; requirePlaintextWrite re-reads it after the lock is
// held, which makes "no vault row" and the write one atomic step with respect to the
// migration (which takes noteMu too). Content that every reader would refuse (not
// UTF-8, or a note of the removed server-side encryption format) is refused on the
// way in, so it can never be stored and then break reads and the next start-up.
#pragma once

#include <string_view>

#include "httpx/http.h"

namespace tarn::server {

struct App;

// Call with app.noteMu held. True when no vault row exists; otherwise replies (500
// "vault_status_failed", 426 "encrypted_client_required", 423
// "vault_migration_in_progress" or "vault_maintenance_in_progress") and returns false.
bool requirePlaintextWrite(App& app, httpx::ResponseWriter& w);

// True when the content passes note::IsPlaintextMarkdown; otherwise replies 400
// "invalid_note_content".
bool requirePlaintextContent(httpx::ResponseWriter& w, std::string_view content);

}  // namespace tarn::server
