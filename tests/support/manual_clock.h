// A clock the test moves by hand, for code that takes a Clock (sessions, the rate
// limiter). Safe to read from the server's threads while the test advances it.
#pragma once

#include <chrono>
#include <mutex>

#include "base/clock.h"

namespace tarn::testing {

class ManualClock {
 public:
  // Starts at the current time, cut to a whole second so that stored timestamps
  // equal the clock.
  ManualClock()
      : now_(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())) {}
  explicit ManualClock(SystemTime start) : now_(start) {}

  SystemTime now() const {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  template <typename Duration>
  void advance(Duration d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += std::chrono::duration_cast<SystemTime::duration>(d);
  }
  // Valid while this object lives.
  Clock clock() {
    return [this] { return now(); };
  }

 private:
  mutable std::mutex mu_;
  SystemTime now_;
};

}  // namespace tarn::testing
