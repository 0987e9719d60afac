// Replacing a vault nobody can unlock, and the protected archives of replaced vaults.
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

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "httpx/http.h"

namespace tarn::server {

struct App;

// POST /api/vault/reset (vaultChange; no session).
void handleVaultReset(App& app, httpx::ResponseWriter& w, httpx::Request& r);

// Archives the live vault under ".tarn-vault-archives"; call with noteMu held. The
// archive's path; on failure nothing of the archive remains.
Result<std::string> archiveEncryptedVault(App& app, int64_t now);

// Copies the ciphertext tree into destination (created with its parents, 0700). A
// missing source gives an empty destination.
Status copyVaultCiphertextTree(const std::string& source, const std::string& destination);

// Removes the archives at least 30 days older than now (seconds since the epoch).
// The first takes noteMu itself; the second expects it held.
Status cleanupVaultArchives(App& app, int64_t now);
Status cleanupVaultArchivesLocked(App& app, int64_t now);

inline constexpr std::chrono::hours kDailySweepInterval{24};

// Seconds since the epoch, now.
int64_t unixNow();

}  // namespace tarn::server
