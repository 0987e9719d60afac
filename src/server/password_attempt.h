// The opening steps shared by every route that checks the server password or a vault
// proof (login, setup verify, migration start, reset): ask the login rate limiter
// before the body is read, decode the body, take the address's critical section and
// ask again (parallel attempts may have failed meanwhile). The caller then compares
// the credential and records the outcome through the attempt, still inside the
// critical section, so a burst of guesses is counted one at a time.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "auth/rate_limiter.h"
#include "httpx/http.h"
#include "store/vault_config.h"

namespace tarn::server {

struct App;

// How one route words its rate-limit replies.
struct RateLimitReplies {
  std::string_view failedCode;       // the limiter could not be read (500)
  std::string_view failedMessage;
  std::string_view limitedMessage;   // 429 "login_rate_limited"
  bool retryAfterMember = true;      // also carry the wait as `retry_after`
};

inline constexpr RateLimitReplies kLoginLimitReplies{
    "login_rate_limit_failed", "could not check login rate limit", "too many login attempts"};

class PasswordAttempt {
 public:
  // Checks the limit, runs decode (which replies itself and returns false on a bad
  // body), locks the address and checks again. Nothing when it has replied.
  static std::optional<PasswordAttempt> begin(App& app, httpx::ResponseWriter& w,
                                              httpx::Request& r, const RateLimitReplies& replies,
                                              const std::function<bool()>& decode);

  // Records the outcome with the limiter; false when that failed.
  bool record(bool success);

  const std::string& address() const { return addr_; }

 private:
  PasswordAttempt(App& app, std::string addr, auth::RateLimiter::AddressLock lock)
      : app_(&app), addr_(std::move(addr)), lock_(std::move(lock)) {}

  App* app_;
  std::string addr_;
  auth::RateLimiter::AddressLock lock_;
};

// Reads the vault row; on failure replies 500 "vault_status_failed" and gives nothing.
std::optional<std::optional<store::VaultConfig>> readVaultOrReply(App& app,
                                                                   httpx::ResponseWriter& w);

}  // namespace tarn::server
