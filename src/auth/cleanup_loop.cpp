// The clean-up thread. It sleeps on a condition variable rather than a plain sleep so
// that stop() ends it without waiting for the interval to pass.
#include "auth/cleanup_loop.h"

namespace tarn::auth {

CleanupLoop::CleanupLoop(SessionStore& sessions, RateLimiter& limiter,
                         std::chrono::milliseconds interval)
    : sessions_(sessions), limiter_(limiter), interval_(interval) {}

CleanupLoop::~CleanupLoop() { stop(); }

void CleanupLoop::start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { run(); });
}

void CleanupLoop::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

int CleanupLoop::runs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return runs_;
}

void CleanupLoop::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (cv_.wait_for(lock, interval_, [this] { return stopping_; })) return;
    lock.unlock();
    sessions_.cleanup();
    limiter_.cleanup();
    lock.lock();
    ++runs_;
  }
}

}  // namespace tarn::auth
