// The background clean-up of sessions and rate-limit rows: every 10 minutes, the
// first run 10 minutes after start, none at start-up. stop() wakes the thread at once
// and joins it, so shut-down never waits out an interval.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "auth/rate_limiter.h"
#include "auth/session_store.h"

namespace tarn::auth {

inline constexpr std::chrono::minutes kCleanupInterval{10};

class CleanupLoop {
 public:
  CleanupLoop(SessionStore& sessions, RateLimiter& limiter,
              std::chrono::milliseconds interval = kCleanupInterval);
  ~CleanupLoop();  // stops
  CleanupLoop(const CleanupLoop&) = delete;
  CleanupLoop& operator=(const CleanupLoop&) = delete;

  void start();
  // Idempotent. Waits for a clean-up that is under way to finish.
  void stop();

  // Completed runs, for tests.
  int runs() const;

 private:
  void run();

  SessionStore& sessions_;
  RateLimiter& limiter_;
  const std::chrono::milliseconds interval_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int runs_ = 0;
  std::thread thread_;
};

}  // namespace tarn::auth
