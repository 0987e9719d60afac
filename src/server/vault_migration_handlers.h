// The migration endpoints. The browser encrypts; the server freezes plaintext writes,
// keeps a local backup, stores each encrypted copy, records the browser's proof that
// the copy decrypts to the source, and switches over in one transaction once every
// note is verified.
#pragma once

#include <cstdint>

#include "httpx/http.h"

namespace tarn::server {

struct App;

inline constexpr int64_t kMigrationStageBodyLimit = 8388608;
inline constexpr int64_t kMigrationVerifyBodyLimit = 4096;
inline constexpr int64_t kMigrationNextLimit = 100;

// POST /api/vault/migration/start (auth, vaultChange): rate-limited like a login.
void handleVaultMigrationStart(App& app, httpx::ResponseWriter& w, httpx::Request& r);
// GET /api/vault/migration/status (auth).
void handleVaultMigrationStatus(App& app, httpx::ResponseWriter& w, httpx::Request& r);
// GET /api/vault/migration/next (auth).
void handleVaultMigrationNext(App& app, httpx::ResponseWriter& w, httpx::Request& r);
// POST /api/vault/migration/stage (auth, vaultChange).
void handleVaultMigrationStage(App& app, httpx::ResponseWriter& w, httpx::Request& r);
// GET /api/vault/migration/staged/{id} (auth).
void handleVaultMigrationStagedNote(App& app, httpx::ResponseWriter& w, httpx::Request& r);
// POST /api/vault/migration/verify (auth, vaultChange).
void handleVaultMigrationVerify(App& app, httpx::ResponseWriter& w, httpx::Request& r);
// POST /api/vault/migration/commit (auth, vaultChange).
void handleVaultMigrationCommit(App& app, httpx::ResponseWriter& w, httpx::Request& r);

}  // namespace tarn::server
