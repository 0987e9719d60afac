// The vault endpoints that need no session: the bootstrap a browser reads before it
// signs in, to learn the vault mode and the key-derivation settings of its proof.
#pragma once

#include "httpx/http.h"

namespace tarn::server {

struct App;

// GET /api/vault/bootstrap: only reads the vault row; never cached.
void handleVaultBootstrap(App& app, httpx::ResponseWriter& w, httpx::Request& r);

}  // namespace tarn::server
