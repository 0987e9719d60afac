// Vault bootstrap: the public part of the vault row (mode, vault ID, epoch, KDF
// settings) plus the build identity. Hashes and wrapped keys never appear here.
#include "server/vault_handlers.h"

#include "httpx/json.h"
#include "server/app.h"
#include "server/config.h"
#include "store/vault_config.h"
#include "web/revision.h"

namespace tarn::server {

using httpx::Json;

void handleVaultBootstrap(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  w.headers().set("Cache-Control", "no-store");
  auto vault = store::GetVaultConfig(*app.db);
  if (!vault.ok()) {
    httpx::WriteAPIError(w, 500, "vault_status_failed", "could not read vault status");
    return;
  }
  Json body{{"version", kVersion},
            {"revision", web::currentRevision()},
            {"instance_id", app.instanceID},
            {"require_strong_passwords", app.config.requireStrongPasswords}};
  const auto& config = *vault;
  if (!config) {
    body["mode"] = "legacy";
    body["reset_available"] = false;
    httpx::WriteJSON(w, body);
    return;
  }
  body["mode"] = config->mode;
  body["vault_id"] = config->vaultID;
  body["epoch"] = config->epoch;
  body["reset_available"] =
      !app.config.password.empty() && config->mode == store::kVaultModeEncrypted;
  body["kdf"] = Json{{"algorithm", "argon2id13"},
                     {"salt", config->kdfSalt},
                     {"memoryKiB", config->kdfMemoryKiB},
                     {"iterations", config->kdfIterations}};
  httpx::WriteJSON(w, body);
}

}  // namespace tarn::server
