// The rate-limited opening of a password check.
#include "server/password_attempt.h"

#include "httpx/json.h"
#include "server/app.h"
#include "server/forwarded.h"

namespace tarn::server {
namespace {

// Answers 429 (or 500) and returns false when the address must wait.
bool attemptAllowed(App& app, httpx::ResponseWriter& w, const std::string& addr,
                    const RateLimitReplies& replies) {
  auto wait = app.rateLimiter->loginRetryAfter(addr);
  if (!wait.ok()) {
    // When the limiter cannot be read the attempt is refused, not let through uncounted.
    httpx::writeAPIError(w, 500, replies.failedCode, replies.failedMessage);
    return false;
  }
  // Zero or less means the address may go on.
  if (*wait <= 0) return true;
  // Set before the reply is written, because headers cannot be added afterwards. A wait of 30
  // gives "Retry-After: 30" and, for routes that want it, also "retry_after": 30 in the body.
  w.headers().set("Retry-After", std::to_string(*wait));
  if (replies.retryAfterMember)
    httpx::writeAPIErrorWith(w, 429, "login_rate_limited", replies.limitedMessage,
                             Json{{"retry_after", *wait}});
  else
    httpx::writeAPIError(w, 429, "login_rate_limited", replies.limitedMessage);
  return false;
}

}  // namespace

std::optional<PasswordAttempt> PasswordAttempt::begin(App& app, httpx::ResponseWriter& w,
                                                      httpx::Request& r,
                                                      const RateLimitReplies& replies,
                                                      const std::function<bool()>& decode) {
  // This one string keys both checks, the lock and the later record, so they all count the same
  // address.
  std::string addr = realIP(r, app.config.trustProxy);
  // A locked-out address is turned away before its body is read.
  if (!attemptAllowed(app, w, addr, replies)) return std::nullopt;
  if (!decode()) return std::nullopt;
  // Taken only after decoding, so a slowly arriving body does not hold up other attempts from the
  // address.
  auto lock = app.rateLimiter->lockAddress(addr);
  if (!attemptAllowed(app, w, addr, replies)) return std::nullopt;
  // The lock moves into the attempt, so the caller must keep that object until the outcome is
  // recorded.
  return PasswordAttempt(app, std::move(addr), std::move(lock));
}

bool PasswordAttempt::record(bool success) {
  return app_->rateLimiter->recordLoginAttempt(addr_, success).ok();
}

// Two levels of empty: the outer one means a reply was sent, the inner one that there is no vault
// row.
std::optional<std::optional<store::VaultConfig>> readVaultOrReply(App& app,
                                                                   httpx::ResponseWriter& w) {
  auto vault = store::getVaultConfig(*app.db);
  if (!vault.ok()) {
    httpx::writeAPIError(w, 500, "vault_status_failed", "could not read vault status");
    return std::nullopt;
  }
  return std::move(vault).value();
}

}  // namespace tarn::server
