// The vault's state and credential endpoints. The server never decrypts anything
// here: it reports the vault row's public part, hands signed-in browsers the two
// wrapped vault keys exactly as stored, replaces one credential at a time after
// checking a proof of the current one, and checks the server password before a
// browser sets up encryption with it.
#pragma once

#include <cstdint>

#include "httpx/http.h"

namespace tarn::server {

struct App;

inline constexpr int64_t kCredentialChangeBodyLimit = 32768;
inline constexpr int64_t kSetupPasswordBodyLimit = 16384;

// GET /api/vault/bootstrap (no session): mode, vault ID, epoch and KDF settings, so
// that a browser can derive the proof it signs in with. Never cached.
void handleVaultBootstrap(App& app, httpx::ResponseWriter& w, httpx::Request& r);

// GET /api/vault/keys (behind auth): the vault ID, epoch and both wrapped keys, in
// any mode once the row exists.
void handleVaultKeys(App& app, httpx::ResponseWriter& w, httpx::Request& r);

// POST /api/vault/credentials (behind auth and vaultChange): replaces the encryption
// password's or the recovery key's credential and ends sessions, in one transaction
// under noteMu; the asking browser's own session always ends.
void handleVaultCredentialChange(App& app, httpx::ResponseWriter& w, httpx::Request& r);

// POST /api/vault/setup/verify-password (behind auth and vaultChange): whether the
// server password is right, rate-limited like a login. Only before the cutover.
void handleVaultSetupPassword(App& app, httpx::ResponseWriter& w, httpx::Request& r);

}  // namespace tarn::server
