// The encrypted push handler: decoding, the whole-batch checks, recovery, then the
// shared sequence walk with the encrypted apply.
#include "server/vault_sync_push.h"

#include <mutex>
#include <optional>

#include "base/log.h"
#include "httpx/json.h"
#include "notesync/validate.h"
#include "server/app.h"
#include "server/guards.h"
#include "notesync/encrypted_wire.h"
#include "notesync/push.h"
#include "server/journals.h"
#include "server/push_replies.h"
#include "store/vault_config.h"

namespace tarn::server {
namespace {

// Decodes and checks the request; false once it has replied 400.
bool decodePush(httpx::ResponseWriter& w, httpx::Request& r, notesync::VaultPushRequest& push) {
  std::string text;
  auto parsed = httpx::readJSONBody(w, r, notesync::kVaultPushBodyLimit, &text);
  if (!parsed) return false;
  if (!notesync::decodeVaultPush(text, *parsed, push).ok()) {
    httpx::replyInvalidRequest(w);
    return false;
  }
  if (!notesync::validSyncID(push.deviceID) ||
      push.operations.size() > notesync::kMaxPushOperations) {
    httpx::writeAPIError(w, 400, "invalid_sync_request", "invalid sync request");
    return false;
  }
  for (notesync::VaultOperation& operation : push.operations) {
    if (notesync::validateVaultOperation(operation)) continue;
    httpx::writeAPIError(w, 400, "invalid_encrypted_operation",
                         "invalid encrypted sync operation");
    return false;
  }
  return true;
}

// The vault's epoch while it is encrypted; replies 423 otherwise (a failed read too).
std::optional<int64_t> encryptedEpoch(App& app, httpx::ResponseWriter& w) {
  auto vault = store::getVaultConfig(*app.db);
  if (vault.ok() && *vault && (*vault)->mode == store::kVaultModeEncrypted)
    return (*vault)->epoch;
  httpx::writeAPIError(w, 423, "vault_unavailable", "encrypted vault is unavailable");
  return std::nullopt;
}

// Every note operation must have been encrypted under the current epoch; false once
// it has replied 409.
bool epochsCurrent(httpx::ResponseWriter& w, const notesync::VaultPushRequest& push,
                   int64_t epoch) {
  for (const notesync::VaultOperation& operation : push.operations) {
    if (!notesync::touchesNote(operation.op) || operation.epoch == epoch) continue;
    httpx::writeAPIErrorWith(w, 409, "stale_vault_epoch", "refresh vault keys before syncing",
                             Json{{"epoch", epoch}});
    return false;
  }
  return true;
}

// Finishes pending encrypted file steps. A note whose row still fails is answered per
// operation ("blocked", notesync/record.h); only a journal that cannot be read refuses the
// push. False once it has replied 503.
bool journalRecovered(App& app, httpx::ResponseWriter& w) {
  Status recovered = vaultJournal(app).recover();
  if (recovered.ok()) return true;
  logLine("sync push: recover encrypted file operations: " + recovered.error().message());
  httpx::writeAPIError(w, 503, "note_file_recovery_blocked", "encrypted file recovery is pending");
  return false;
}

}  // namespace

void handleVaultSyncPush(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  notesync::VaultPushRequest push;
  if (!decodePush(w, r, push)) return;

  std::lock_guard<std::mutex> lock(app.noteMu);
  if (!requireServerInstance(app, w, r)) return;
  const auto epoch = encryptedEpoch(app, w);
  if (!epoch) return;
  if (!epochsCurrent(w, push, *epoch)) return;
  if (!journalRecovered(app, w)) return;
  auto last = readDeviceSequence(app, w, push.deviceID);
  if (!last) return;
  notesync::SyncContext ctx = syncContext(app, vaultJournal(app));
  replyToPush(app, w, notesync::pushEncrypted(ctx, push, *epoch, *last),
              "could not apply encrypted sync operation");
}

}  // namespace tarn::server
