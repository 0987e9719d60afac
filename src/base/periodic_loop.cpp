/*
 * Runs the task on one thread that sleeps on a condition variable between runs, so that stop can
 * cut the wait short.
 */
#include "base/periodic_loop.h"

namespace tarn {

PeriodicLoop::PeriodicLoop(std::chrono::milliseconds interval, std::function<void()> task)
    : interval_(interval), task_(std::move(task)) {}

PeriodicLoop::~PeriodicLoop() { stop(); }

void PeriodicLoop::start() { thread_ = std::thread([this] { run(); }); }

void PeriodicLoop::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PeriodicLoop::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!cv_.wait_for(lock, interval_, [&] { return stopping_; })) {
    // Released while the task runs, so stop can set the flag meanwhile; the next wait then returns
    // at once.
    lock.unlock();
    task_();
    lock.lock();
  }
}

}  // namespace tarn
