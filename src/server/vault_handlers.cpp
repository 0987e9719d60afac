// Vault bootstrap and keys: what a browser reads before and right after signing in.
// The bootstrap is the public part of the vault row (mode, vault ID, epoch, KDF
// settings) plus the build identity; hashes and wrapped keys never appear in it. The
// wrapped keys go only to signed-in browsers, embedded byte for byte as stored.
#include "server/vault_handlers.h"

#include "httpx/json.h"
#include "server/app.h"
#include "server/config.h"
#include "store/vault_config.h"
#include "vault/envelope.h"
#include "web/revision.h"

namespace tarn::server {


namespace {

void replyVaultStatusFailed(httpx::ResponseWriter& w) {
  httpx::writeAPIError(w, 500, "vault_status_failed", "could not read vault status");
}

}  // namespace

void handleVaultBootstrap(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  w.headers().set("Cache-Control", "no-store");
  auto vault = store::getVaultConfig(*app.db);
  if (!vault.ok()) {
    replyVaultStatusFailed(w);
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
    httpx::writeJSON(w, body);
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
  httpx::writeJSON(w, body);
}

void handleVaultKeys(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  // Wrapped keys change with every credential change; a cached copy would unwrap
  // nothing after one.
  w.headers().set("Cache-Control", "no-store");
  auto vault = store::getVaultConfig(*app.db);
  if (!vault.ok()) {
    replyVaultStatusFailed(w);
    return;
  }
  const auto& config = *vault;
  if (!config) {
    httpx::writeAPIError(w, 409, "vault_not_encrypted", "vault encryption is not active");
    return;
  }
  // The texts are spliced into the reply as they are, so a damaged row must not
  // reach the wire as broken JSON.
  if (!vault::validVaultEnvelope(config->wrappedKey) ||
      !vault::validVaultEnvelope(config->wrappedRecoveryKey)) {
    replyVaultStatusFailed(w);
    return;
  }
  httpx::writeJSONText(w, 200,
                       httpx::JSONObjectText()
                           .add("epoch", config->epoch)
                           .add("vault_id", config->vaultID)
                           .addRaw("wrapped_key", config->wrappedKey)
                           .addRaw("wrapped_recovery_key", config->wrappedRecoveryKey)
                           .finish());
}

}  // namespace tarn::server
