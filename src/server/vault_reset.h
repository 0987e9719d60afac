// Replacing a vault nobody can unlock (the archives of replaced vaults are
// vault/archives.h).
//
// Reset asks for the server password and nothing else, not even a session: it exists for
// the case where neither of the vault's own credentials can be produced any more, and
// then a session could not be had either. The old vault's database (stripped of sign-in
// state) and ciphertext files are copied into an archive before the new vault commits;
// archives older than 30 days are removed at start-up, daily, and during each reset.
//
// Crash points for the durability tests: "reset.after-archive" (archive durable, new
// vault not committed) and "reset.after-commit" (old ciphertext not yet removed).
#pragma once

#include "httpx/http.h"

namespace tarn::server {

struct App;

// POST /api/vault/reset (vaultChange; no session).
void handleVaultReset(App& app, httpx::ResponseWriter& w, httpx::Request& r);


}  // namespace tarn::server
