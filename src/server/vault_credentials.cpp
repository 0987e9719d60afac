// Replacing a vault credential, and checking the server password before encryption
// is set up.
//
// A credential change is checked in full before the notes lock is taken (formats,
// then the KDF settings), so a malformed request never waits for or holds the lock.
// Under noteMu it verifies a proof of the current credential against the row it has
// just read, then rewrites the credential and ends sessions in one transaction: a
// failure at any step, or a crash, leaves the old credential and every session as
// they were. The asking browser always loses its session and signs in again with the
// new credential. Proofs never reach the log.
#include <mutex>

#include "auth/credentials.h"
#include "auth/rate_limiter.h"
#include "auth/session_store.h"
#include "base/fault.h"
#include "base/log.h"
#include "httpx/json.h"
#include "server/app.h"
#include "server/auth_handlers.h"
#include "server/forwarded.h"
#include "server/password_attempt.h"
#include "server/vault_handlers.h"
#include "store/vault_config.h"
#include "vault/envelope.h"
#include "vault/identifiers.h"
#include "vault/proofs.h"
#include "json/raw.h"

namespace tarn::server {


namespace {

constexpr std::string_view kKindMaster = "master";
constexpr std::string_view kKindRecovery = "recovery";

struct CredentialChange {
  std::string kind;
  std::string currentProof;
  bool currentRecovery = false;
  std::string newProof;
  std::optional<Json> wrappedKey;  // as parsed, for the shape check
  std::string wrappedKeyText;      // as sent, for storing
  std::string kdfSalt;
  int64_t kdfMemoryKiB = 0;
  int64_t kdfIterations = 0;
  std::optional<bool> signOutOtherDevices;  // absent means true
};

// The strict decode of the body; replies 400 "invalid_request" itself.
bool decodeCredentialChange(httpx::ResponseWriter& w, httpx::Request& r,
                            CredentialChange& change) {
  std::string text;
  auto body = httpx::readJSONBody(w, r, kCredentialChangeBodyLimit, &text);
  if (!body) return false;
  Status read = httpx::ObjectReader(*body)
                    .field("kind", change.kind)
                    .field("current_proof", change.currentProof)
                    .field("current_recovery", change.currentRecovery)
                    .field("new_proof", change.newProof)
                    .raw("wrapped_key", change.wrappedKey)
                    .field("kdf_salt", change.kdfSalt)
                    .field("kdf_memory_kib", change.kdfMemoryKiB)
                    .field("kdf_iterations", change.kdfIterations)
                    .field("sign_out_other_devices", change.signOutOtherDevices)
                    .finish();
  if (!read.ok()) {
    httpx::replyInvalidRequest(w);
    return false;
  }
  if (change.wrappedKey) {
    auto span = json::rawMember(text, "wrapped_key");
    if (!span) {
      httpx::replyInvalidRequest(w);
      return false;
    }
    change.wrappedKeyText = std::string(*span);
  }
  return true;
}

bool wellFormed(const CredentialChange& change) {
  return (change.kind == kKindMaster || change.kind == kKindRecovery) &&
         vault::decodeVaultProof(change.currentProof) && vault::decodeVaultProof(change.newProof) &&
         change.wrappedKey && vault::validVaultEnvelopeValue(*change.wrappedKey);
}

Status writeCredential(store::Tx& tx, const CredentialChange& change) {
  // Checked before the lock: the proof decodes.
  const std::string hash = *vault::vaultProofHash(change.newProof);
  if (change.kind == kKindMaster)
    return store::updateVaultMasterCredentialTx(tx, change.kdfSalt, change.kdfMemoryKiB,
                                                change.kdfIterations, hash,
                                                change.wrappedKeyText);
  return store::updateVaultRecoveryCredentialTx(tx, hash, change.wrappedKeyText);
}

// A step a durability test may make fail, as a full disk would.
Status injectable(std::string_view point, Status real) {
  if (faultFails(point)) return Error("injected failure at " + std::string(point));
  return real;
}

void replyChangeFailed(httpx::ResponseWriter& w, std::string_view message, const Error& cause) {
  logLine("vault credential change: " + cause.message());
  httpx::writeAPIError(w, 500, "credential_change_failed", message);
}

// Rewrites the credential and ends sessions in one transaction; replies itself on
// failure and returns false.
bool applyCredentialChange(App& app, httpx::ResponseWriter& w, const CredentialChange& change,
                           std::string_view token) {
  auto tx = app.db->begin();
  if (!tx.ok()) {
    replyChangeFailed(w, "could not update vault credentials", tx.error());
    return false;
  }
  Status written = injectable("vault-credentials.update", writeCredential(*tx, change));
  if (!written.ok()) {
    replyChangeFailed(w, "could not update vault credentials", written.error());
    return false;
  }
  const bool everyone = change.signOutOtherDevices.value_or(true);
  Status revoked = injectable("vault-credentials.revoke",
                              app.sessions->revokeCredentials(*tx, token, everyone));
  if (!revoked.ok()) {
    replyChangeFailed(w, "could not revoke old sessions", revoked.error());
    return false;
  }
  faultPoint("vault-credentials.before-commit");
  Status committed = faultFails("vault-credentials.commit")
                         ? Status(Error("injected failure at vault-credentials.commit"))
                         : tx->commit();
  if (!committed.ok()) {
    replyChangeFailed(w, "could not commit vault credential change", committed.error());
    return false;
  }
  faultPoint("vault-credentials.after-commit");
  return true;
}

constexpr RateLimitReplies kSetupLimitReplies{"login_rate_limit_failed",
                                              "could not check login rate limit",
                                              "too many attempts; please try again later",
                                              false};

struct SetupPassword {
  std::string password;
};

Status fromJSON(const Json& json, SetupPassword& dst) {
  return httpx::ObjectReader(json).field("password", dst.password).finish();
}

}  // namespace

void handleVaultCredentialChange(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  CredentialChange change;
  if (!decodeCredentialChange(w, r, change)) return;
  if (!wellFormed(change)) {
    httpx::writeAPIError(w, 400, "invalid_vault_credentials", "invalid vault credential change");
    return;
  }
  if (change.kind == kKindMaster &&
      !vault::validKDFParams({change.kdfSalt, change.kdfMemoryKiB, change.kdfIterations})) {
    httpx::writeAPIError(w, 400, "invalid_vault_kdf", "invalid vault key derivation settings");
    return;
  }

  std::lock_guard<std::mutex> notes(app.noteMu);
  auto vault = store::getVaultConfig(*app.db);
  if (!vault.ok()) logLine("vault credential change: " + vault.error().message());
  if (!vault.ok() || !*vault || (*vault)->mode != store::kVaultModeEncrypted) {
    httpx::writeAPIError(w, 409, "vault_unavailable", "encrypted vault is unavailable");
    return;
  }
  const store::VaultConfig& config = **vault;
  const std::string& currentHash = change.currentRecovery ? config.recoveryHash : config.authHash;
  if (!vault::verifyVaultProof(change.currentProof, currentHash)) {
    httpx::writeAPIError(w, 401, "invalid_credentials", "current vault credential is incorrect");
    return;
  }
  // auth() let the request through, so the cookie is there.
  const std::string token = r.cookie(kSessionCookie).value_or("");
  if (!applyCredentialChange(app, w, change, token)) return;
  clearSessionCookie(app, w, r);
  httpx::writeJSON(w, Json{{"ok", true}});
}

void handleVaultSetupPassword(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  w.headers().set("Cache-Control", "no-store");
  SetupPassword request;
  auto attempt = PasswordAttempt::begin(app, w, r, kSetupLimitReplies, [&] {
    return httpx::decodeJSON(w, r, request, kSetupPasswordBodyLimit);
  });
  if (!attempt) return;
  std::lock_guard<std::mutex> notes(app.noteMu);
  auto vault = readVaultOrReply(app, w);
  if (!vault) return;
  if (*vault && (*vault)->mode != store::kVaultModePreparing) {
    httpx::writeAPIError(w, 409, "vault_setup_unavailable", "encryption is already enabled");
    return;
  }
  const bool match = auth::passwordMatches(app.config.password, request.password);
  if (!attempt->record(match)) {
    httpx::writeAPIError(w, 500, "login_rate_limit_failed",
                         "could not record password verification");
    return;
  }
  if (!match) {
    httpx::writeAPIError(w, 403, "invalid_credentials", "wrong password");
    return;
  }
  httpx::writeJSON(w, Json{{"ok", true}});
}

}  // namespace tarn::server
