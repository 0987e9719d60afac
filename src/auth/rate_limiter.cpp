// The login rate limiter: client addresses, the failure ladder in `rate_limits`, and
// the per-address critical sections that keep parallel guesses from slipping past it.
#include "auth/rate_limiter.h"

#include <algorithm>
#include <optional>

namespace tarn::auth {

namespace {

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The element after the last comma of the last header line: the hop nearest to us,
// written by the trusted proxy itself.
std::string_view lastForwardedElement(std::string_view header) {
  const size_t comma = header.rfind(',');
  return trimSpaces(comma == std::string_view::npos ? header : header.substr(comma + 1));
}

}  // namespace

std::optional<std::string> splitHost(std::string_view hostPort) {
  if (!hostPort.empty() && hostPort.front() == '[') {
    const size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 >= hostPort.size() || hostPort[close + 1] != ':') return std::nullopt;
    return std::string(hostPort.substr(1, close - 1));
  }
  const size_t colon = hostPort.find(':');
  if (colon == std::string_view::npos || hostPort.find(':', colon + 1) != std::string_view::npos)
    return std::nullopt;
  return std::string(hostPort.substr(0, colon));
}

struct RateLimiter::AddressLock::Slot {
  std::mutex mu;
  int users = 0;  // holder and waiters; guarded by the limiter's slotsMu_
};

RateLimiter::RateLimiter(store::DB& db, bool trustProxy, Clock clock)
    : db_(db), trustProxy_(trustProxy), clock_(std::move(clock)) {}

RateLimiter::~RateLimiter() = default;

std::string RateLimiter::RealIP(const httpx::Request& r) const {
  if (trustProxy_) {
    const auto forwarded = r.headers.values("X-Forwarded-For");
    if (!forwarded.empty() && !forwarded.back().empty())
      return std::string(lastForwardedElement(forwarded.back()));
    std::string realIP = r.header("X-Real-IP");
    if (!realIP.empty()) return realIP;
  }
  auto host = splitHost(r.remoteAddr);
  return host ? *host : r.remoteAddr;
}

Status RateLimiter::RecordLoginAttempt(std::string_view addr, bool success) {
  auto conn = db_.conn();
  if (success)
    return conn.exec("DELETE FROM rate_limits WHERE ip = ? AND typ = 'login'", addr);
  const SystemTime now = clock_();
  return conn.exec(
      "INSERT INTO rate_limits (ip, typ, count, updated_at) VALUES (?, 'login', 1, ?) "
      "ON CONFLICT (ip, typ) DO UPDATE SET "
      "count = CASE WHEN updated_at < ? THEN 1 ELSE count + 1 END, "
      "updated_at = excluded.updated_at",
      addr, formatTimestamp(now), formatTimestamp(now - kLoginWindow));
}

Result<int64_t> RateLimiter::LoginRetryAfter(std::string_view addr) {
  auto conn = db_.conn();
  int64_t count = 0;
  std::string updatedAt;
  auto found = conn.prepare("SELECT count, updated_at FROM rate_limits "
                            "WHERE ip = ? AND typ = 'login'")
                   .bind(addr)
                   .one([&](const store::Stmt& s) {
                     count = s.int64(0);
                     updatedAt = s.text(1);
                   });
  if (!found.ok()) return found.error();
  if (!*found) return int64_t{0};

  const SystemTime now = clock_();
  const auto last = parseTimestamp(updatedAt);
  if (!last || now - *last >= kLoginWindow) {
    TARN_TRY(conn.exec("DELETE FROM rate_limits WHERE ip = ? AND typ = 'login'", addr));
    return int64_t{0};
  }
  if (count <= kFreeLoginFailures) return int64_t{0};

  const int exponent = static_cast<int>(std::min<int64_t>(count - 5, kMaxLockExponent));
  const SystemTime lockEnd = *last + std::chrono::seconds(int64_t{1} << exponent);
  if (lockEnd <= now) return int64_t{0};
  const auto left = std::chrono::ceil<std::chrono::seconds>(lockEnd - now);
  return static_cast<int64_t>(left.count());
}

void RateLimiter::Cleanup() {
  auto conn = db_.conn();
  (void)conn.exec("DELETE FROM rate_limits WHERE updated_at < ?",
                  formatTimestamp(clock_() - kLoginWindow));
}

// ---- per-address critical sections ----

RateLimiter::AddressLock RateLimiter::lockAddress(std::string_view addr) {
  std::string key(addr);
  AddressLock::Slot* slot;
  {
    std::lock_guard<std::mutex> lock(slotsMu_);
    auto& entry = slots_[key];
    if (!entry) entry = std::make_unique<AddressLock::Slot>();
    slot = entry.get();
    ++slot->users;
  }
  slot->mu.lock();
  return AddressLock(this, std::move(key), slot);
}

void RateLimiter::release(const std::string& key, AddressLock::Slot* slot) {
  slot->mu.unlock();
  std::lock_guard<std::mutex> lock(slotsMu_);
  if (--slot->users == 0) slots_.erase(key);
}

RateLimiter::AddressLock::AddressLock(RateLimiter* owner, std::string key, Slot* slot)
    : owner_(owner), key_(std::move(key)), slot_(slot) {}

RateLimiter::AddressLock::AddressLock(AddressLock&& other) noexcept
    : owner_(other.owner_), key_(std::move(other.key_)), slot_(other.slot_) {
  other.owner_ = nullptr;
  other.slot_ = nullptr;
}

RateLimiter::AddressLock::~AddressLock() {
  if (owner_ && slot_) owner_->release(key_, slot_);
}

}  // namespace tarn::auth
