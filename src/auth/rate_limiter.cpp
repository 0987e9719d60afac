// The login rate limiter: the failure ladder over the stored failure counts, and the
// per-address critical sections that keep parallel guesses from slipping past it.
#include "auth/rate_limiter.h"

#include <algorithm>

#include "store/rate_limits.h"

namespace tarn::auth {

// Slots live behind unique_ptr in the map, so a waiter's pointer stays good when the map rehashes.
struct RateLimiter::AddressLock::Slot {
  std::mutex mu;
  int users = 0;  // holder and waiters; guarded by the limiter's slotsMu_
};

RateLimiter::RateLimiter(store::DB& db, Clock clock) : db_(db), clock_(std::move(clock)) {}

RateLimiter::~RateLimiter() = default;

Status RateLimiter::recordLoginAttempt(std::string_view addr, bool success) {
  auto conn = db_.conn();
  if (success) return store::clearLoginFailures(conn, addr);
  const SystemTime now = clock_();
  return store::recordLoginFailure(conn, addr, formatTimestamp(now),
                                   formatTimestamp(now - kLoginWindow));
}

Result<int64_t> RateLimiter::loginRetryAfter(std::string_view addr) {
  auto conn = db_.conn();
  auto found = store::getLoginFailures(conn, addr);
  if (!found.ok()) return found.error();
  if (!*found) return int64_t{0};
  const store::LoginFailures& failures = **found;

  const SystemTime now = clock_();
  const auto last = parseTimestamp(failures.updatedAt);
  // A timestamp that cannot be parsed is treated like an idle row: the row is cleared and the
  // address may try at once.
  if (!last || now - *last >= kLoginWindow) {
    TARN_TRY(store::clearLoginFailures(conn, addr));
    return int64_t{0};
  }
  if (failures.count <= kFreeLoginFailures) return int64_t{0};

  // The cap is applied before the shift, which keeps the shift small however high the count grows.
  // The fifth failure gives exponent 0 and a lock of 1 s, the eighth 3 and 8 s, and from the
  // thirteenth on it stays at 8, or 256 s.
  const int exponent =
      static_cast<int>(std::min<int64_t>(failures.count - 5, kMaxLockExponent));
  const SystemTime lockEnd = *last + std::chrono::seconds(int64_t{1} << exponent);
  if (lockEnd <= now) return int64_t{0};
  // Rounded up, so 0.2 s left is reported as 1. Rounding down would return 0, which means the
  // address may try now.
  const auto left = std::chrono::ceil<std::chrono::seconds>(lockEnd - now);
  return static_cast<int64_t>(left.count());
}

void RateLimiter::cleanup() {
  auto conn = db_.conn();
  (void)store::deleteIdleRateLimits(conn, formatTimestamp(clock_() - kLoginWindow));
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
    // Counted before waiting and under slotsMu_, so release() cannot erase a slot that someone is
    // about to lock. The wait itself happens after slotsMu_ is freed, otherwise one busy address
    // would block all the others.
    ++slot->users;
  }
  slot->mu.lock();
  return AddressLock(this, std::move(key), slot);
}

void RateLimiter::release(const std::string& key, AddressLock::Slot* slot) {
  // Unlocked before the count drops, because erasing the slot destroys its mutex. This user is
  // still counted until the line below, so the slot cannot vanish in between.
  slot->mu.unlock();
  std::lock_guard<std::mutex> lock(slotsMu_);
  if (--slot->users == 0) slots_.erase(key);
}

RateLimiter::AddressLock::AddressLock(RateLimiter* owner, std::string key, Slot* slot)
    : owner_(owner), key_(std::move(key)), slot_(slot) {}

// The source is emptied so that its destructor releases nothing, leaving one release for each
// lockAddress().
RateLimiter::AddressLock::AddressLock(AddressLock&& other) noexcept
    : owner_(other.owner_), key_(std::move(other.key_)), slot_(other.slot_) {
  other.owner_ = nullptr;
  other.slot_ = nullptr;
}

RateLimiter::AddressLock::~AddressLock() {
  if (owner_ && slot_) owner_->release(key_, slot_);
}

}  // namespace tarn::auth
