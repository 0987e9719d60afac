// Login rate limiting per client address, kept in the table `rate_limits` (typ
// "login") so that a restart forgets nothing.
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
#include "httpx/http.h"
#include "store/db.h"

namespace tarn::auth {

inline constexpr std::chrono::minutes kLoginWindow{15};
inline constexpr int64_t kFreeLoginFailures = 4;
inline constexpr int kMaxLockExponent = 8;  // 256 s

class RateLimiter {
 public:
  RateLimiter(store::DB& db, bool trustProxy, Clock clock = systemClock());
  ~RateLimiter();

  // The client address. Without proxy trust: the host part of the peer address.
  // With it: the right-most "X-Forwarded-For" element (the one the proxy appended;
  // anything left of it came from the client), else "X-Real-IP", else the peer.
  std::string RealIP(const httpx::Request& r) const;

  Status RecordLoginAttempt(std::string_view addr, bool success);
  // Whole seconds the address must still wait; 0 when it may try now.
  Result<int64_t> LoginRetryAfter(std::string_view addr);

  // Deletes rows idle for more than 15 minutes, so that addresses that never come
  // back (spoofed or not) cannot grow the table without bound. Errors are ignored.
  void Cleanup();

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

  bool trustProxy() const { return trustProxy_; }

 private:
  void release(const std::string& key, AddressLock::Slot* slot);

  store::DB& db_;
  bool trustProxy_;
  Clock clock_;

  // One slot per address with a holder or a waiter; dropped when the last one leaves.
  std::mutex slotsMu_;
  std::unordered_map<std::string, std::unique_ptr<AddressLock::Slot>> slots_;
};

// The host of "host:port" or "[v6]:port"; nothing when it does not split.
std::optional<std::string> splitHost(std::string_view hostPort);

}  // namespace tarn::auth
