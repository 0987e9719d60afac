// The reset and the archives. The reset's order is what keeps the old vault safe:
// sweep, archive (durable), then one transaction for the new vault, and only after
// its commit the removal of the old ciphertext. A failure or a crash before the
// commit leaves the old vault working and the archive in place until it expires.
#include "server/vault_reset.h"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <mutex>

#include "auth/credentials.h"
#include "auth/session_store.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/fault.h"
#include "base/log.h"
#include "httpx/json.h"
#include "note/cache.h"
#include "note/files.h"
#include "server/app.h"
#include "server/auth_handlers.h"
#include "server/new_vault_wire.h"
#include "server/password_attempt.h"
#include "server/publish.h"
#include "vault/storage.h"
#include "server/journals.h"
#include "server/internal_reply.h"
#include "store/backup.h"
#include "store/vault_reset.h"
#include "vault/archives.h"
#include "vault/private_tree.h"

namespace tarn::server {


namespace {

// Replaces an encrypted vault with a new, empty one on proof of the server password.
// handleVaultReset does the checks, then holds app.noteMu while it settles the journal, archives
// the old vault and has commitNewVault swap the row and sessions in one transaction. Steps before
// the commit answer with an error and stop; the file removal after it only logs a failure, because
// the new vault is by then in force.
constexpr RateLimitReplies kResetLimitReplies{
    "vault_reset_rate_limit_failed", "could not check reset attempts", "too many attempts"};

// Whether the row is an encrypted vault whose epoch can still grow.
bool resettable(const Result<std::optional<store::VaultConfig>>& vault) {
  // The upper bound exists because the reset stores epoch + 1: at the largest int64_t that sum
  // would overflow.
  if (!vault.ok() || !*vault) return false;
  const store::VaultConfig& row = **vault;
  return row.mode == store::kVaultModeEncrypted && row.epoch > 0 &&
         row.epoch < std::numeric_limits<int64_t>::max();
}

// The new vault, the emptied history and the one surviving session, in one
// transaction; the new session's token, or nothing once replied.
std::optional<auth::NewSession> commitNewVault(App& app, httpx::ResponseWriter& w,
                                               httpx::Request& r, const store::VaultConfig& row) {
  const std::string deviceID = browserDeviceID(app, r);
  auto tx = app.db->begin();
  if (!tx.ok()) {
    replyInternal(w, 500, "vault_reset_failed", "could not create the new vault", tx.error());
    return std::nullopt;
  }
  Status replaced = store::replaceVaultTx(*tx, row);
  // Skipped if the replacement failed, so the one check below reports whichever step went wrong
  // first.
  if (replaced.ok())
    replaced = app.sessions->revokeSessions(*tx, auth::SessionFilter::all(), auth::kReasonVaultReset);
  if (!replaced.ok()) {
    replyInternal(w, 500, "vault_reset_failed", "could not create the new vault", replaced.error());
    return std::nullopt;
  }
  // Must come after the revocation, whose filter matches all sessions and would otherwise take in
  // this new one too.
  auto session =
      app.sessions->createSession(*tx, deviceID, browserDeviceName(r.header("User-Agent")));
  if (!session.ok()) {
    replyInternal(w, 500, "vault_reset_failed", "could not create the new session", session.error());
    return std::nullopt;
  }
  if (Status committed = tx->commit(); !committed.ok()) {
    replyInternal(w, 500, "vault_reset_failed", "could not create the new vault", committed.error());
    return std::nullopt;
  }
  // The token leaves this function only after the commit, so the browser never gets a cookie for a
  // session that was not stored.
  return std::move(session).value();
}

}  // namespace

void handleVaultReset(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  w.headers().set("Cache-Control", "no-store");
  // An empty configured password turns the reset off. Testing it first means an empty typed
  // password is never compared with an empty setting.
  if (app.config.password.empty()) {
    httpx::writeAPIError(w, 403, "vault_reset_unavailable", "new vault setup is not available");
    return;
  }
  NewVaultRequest req;
  // The lambda fills req by reference while the attempt is being set up, so req may be used only
  // once attempt is known to hold a value.
  auto attempt = PasswordAttempt::begin(app, w, r, kResetLimitReplies, [&] {
    return decodeNewVaultRequest(w, r, "password", "invalid_vault_reset",
                                 "invalid new vault credentials", req);
  });
  if (!attempt) return;
  if (!auth::passwordMatches(app.config.password, req.password)) {
    (void)attempt->record(false);
    httpx::writeAPIError(w, 401, "invalid_credentials", "wrong Tarn password");
    return;
  }
  if (!vault::validNewVaultCredentials(req.credentials)) {
    httpx::writeAPIError(w, 400, "invalid_vault_reset", "invalid new vault credentials");
    return;
  }

  // Held to the end of the handler. No save or delete can slip in between the archive and the
  // commit, where it would be missing from the archive and then lost with the old files.
  std::lock_guard<std::mutex> notes(app.noteMu);
  const vault::Storage storage{*app.db, app.config.notesDir};
  // Unfinished file steps are settled first, so that the archive copies rows and files that agree
  // with each other.
  if (Status recovered = vaultJournal(app).recover(); !recovered.ok()) {
    replyInternal(w, 503, "note_file_recovery_blocked", "encrypted file recovery is pending",
                  recovered.error());
    return;
  }
  auto vault = store::getVaultConfig(*app.db);
  if (!resettable(vault)) {
    httpx::writeAPIError(w, 409, "vault_reset_unavailable",
                         "encrypted vault cannot be reset right now");
    return;
  }
  // One reading of the clock serves the sweep, the new archive and the expiry time in the reply,
  // so the three cannot disagree.
  const int64_t now = unixNow();
  if (Status swept = vault::cleanupVaultArchives(storage, now); !swept.ok()) {
    replyInternal(w, 500, "vault_archive_cleanup_failed", "could not prepare the protected archive",
                  swept.error());
    return;
  }
  if (auto archived = vault::archiveEncryptedVault(storage, now); !archived.ok()) {
    replyInternal(w, 500, "vault_archive_failed", "could not preserve the current encrypted vault",
                  archived.error());
    return;
  }
  faultPoint("reset.after-archive");
  // The epoch moves on from the old vault's: 7 becomes 8. A device still saving under 7 then gets
  // the stale epoch refusal instead of writing into the new vault.
  const store::VaultConfig row = newVaultRow(req.credentials, (**vault).epoch + 1);
  auto session = commitNewVault(app, w, r, row);
  if (!session) return;
  faultPoint("reset.after-commit");

  (void)attempt->record(true);
  // Waits for the commit, because until then the old vault is still the live one and its cached
  // notes still apply.
  app.noteCache->clear();
  if (Status removed = vault::removeTree(app.config.notesDir + "/" + std::string(vault::kVaultDirName));
      !removed.ok())
    logLine("remove replaced vault files: " + removed.error().message());
  if (!session->deviceID.empty()) setDeviceCookie(app, w, r, session->deviceID);
  setSessionCookie(app, w, r, session->token);
  publishChange(app, "notes");
  httpx::writeJSON(w, Json{{"ok", true},
                           {"vault_id", row.vaultID},
                           {"epoch", row.epoch},
                           {"archive_expires_at",
                            formatTimestamp(SystemTime(std::chrono::seconds(
                                now + vault::kArchiveRetentionSeconds)))}});
}

}  // namespace tarn::server
