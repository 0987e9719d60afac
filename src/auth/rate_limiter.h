// Login rate limiting per client address, over the rows of store/rate_limits.h so
// that a restart forgets nothing.
//
// The first four failures within 15 minutes are free; from the fifth on, each
// failure locks the address for 2^(count-5) seconds, at most 256 s, counted from the
// failure. A success deletes the row; so does a row found 15 minutes idle.
//
// Checking, comparing the credential and recording the outcome must be one critical
// section per address (`lockAddress`): otherwise a burst of parallel attempts all
// pass the check before the first failure is recorded. Lock order: an address lock
// first, then `noteMu`, then the database.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/error.h"
#include "store/db.h"

namespace tarn::auth {

inline constexpr std::chrono::minutes kLoginWindow{15};
inline constexpr int64_t kFreeLoginFailures = 4;
inline constexpr int kMaxLockExponent = 8;  // 256 s

class RateLimiter {
 public:
  explicit RateLimiter(store::DB& db, Clock clock = systemClock());
  ~RateLimiter();

  Status recordLoginAttempt(std::string_view addr, bool success);
  // Whole seconds the address must still wait; 0 when it may try now.
  Result<int64_t> loginRetryAfter(std::string_view addr);

  // Deletes rows idle for more than 15 minutes, so that addresses that never come
  // back (spoofed or not) cannot grow the table without bound. Errors are ignored.
  void cleanup();

  // Holds the critical section of one address until destroyed.
  class AddressLock {
   public:
    AddressLock(AddressLock&& other) noexcept;
    AddressLock& operator=(AddressLock&&) = delete;
    ~AddressLock();

   private:
    friend class RateLimiter;
    struct Slot;
    AddressLock(RateLimiter* owner, std::string key, Slot* slot);
    RateLimiter* owner_;
    std::string key_;
    Slot* slot_;
  };
  AddressLock lockAddress(std::string_view addr);

 private:
  void release(const std::string& key, AddressLock::Slot* slot);

  store::DB& db_;
  Clock clock_;

  // One slot per address with a holder or a waiter; dropped when the last one leaves.
  std::mutex slotsMu_;
  std::unordered_map<std::string, std::unique_ptr<AddressLock::Slot>> slots_;
};

}  // namespace tarn::auth
