// A background thread that runs one task every interval, the first run one interval
// after start. stop() wakes the thread at once and joins it (a run under way is
// finished first), so shut-down never waits out an interval.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tarn {

class PeriodicLoop {
 public:
  PeriodicLoop(std::chrono::milliseconds interval, std::function<void()> task);
  ~PeriodicLoop();  // stops
  PeriodicLoop(const PeriodicLoop&) = delete;
  PeriodicLoop& operator=(const PeriodicLoop&) = delete;

  void start();
  void stop();  // idempotent

 private:
  void run();

  const std::chrono::milliseconds interval_;
  const std::function<void()> task_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tarn
