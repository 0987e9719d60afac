// Vault-mode and content checks of the plaintext write paths.
#include "server/plaintext_write.h"

#include "httpx/json.h"
#include "note/content.h"
#include "server/app.h"
#include "store/vault_config.h"

namespace tarn::server {

// Two gates for plaintext writes with one contract: true leaves the response untouched, false
// means a reply has been sent and the caller must return at once. The mode gate reads the database
// on each call, while the content gate looks only at the text it is given.
bool requirePlaintextWrite(App& app, httpx::ResponseWriter& w) {
  auto stored = store::getVaultMode(*app.db);
  if (!stored.ok()) {
    httpx::writeAPIError(w, 500, "vault_status_failed", "could not read vault status");
    return false;
  }
  if (!*stored) return true;
  const std::string& mode = **stored;
  if (mode == store::kVaultModeEncrypted) {
    httpx::writeAPIError(w, 426, "encrypted_client_required",
                         "update Tarn to sync this encrypted vault");
  } else if (mode == store::kVaultModePreparing) {
    httpx::writeAPIError(w, 423, "vault_migration_in_progress",
                         "note writes are paused for encryption");
  } else {
    // Catches every other stored mode, even an unknown one, so a newly added mode blocks writes
    // until it is handled here.
    httpx::writeAPIError(w, 423, "vault_maintenance_in_progress",
                         "vault maintenance is in progress");
  }
  return false;
}

bool requirePlaintextContent(httpx::ResponseWriter& w, std::string_view content) {
  if (note::isPlaintextMarkdown(content)) return true;
  httpx::writeAPIError(w, 400, "invalid_note_content", "note content must be plaintext Markdown");
  return false;
}

}  // namespace tarn::server
