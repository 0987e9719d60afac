#include "httpx/worker_pool.h"

#include <system_error>

#include "base/log.h"

namespace tarn::httpx {

WorkerPool::~WorkerPool() { stop(std::chrono::steady_clock::now()); }

Status WorkerPool::start(size_t threads, size_t queueLimit) {
  queueLimit_ = queueLimit;
  for (size_t i = 0; i < threads; ++i) {
    try {
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++running_;
      }
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error& e) {
      std::lock_guard<std::mutex> lock(mu_);
      --running_;
      if (threads_.empty()) return Error(std::string("start worker threads: ") + e.what());
      logLine("started " + std::to_string(threads_.size()) + " of " + std::to_string(threads) +
              " worker threads: " + e.what());
      break;
    }
  }
  return okStatus();
}

bool WorkerPool::push(Task task, bool bounded) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || threads_.empty()) return false;
    if (bounded && tasks_.size() >= queueLimit_) return false;
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
  return true;
}

bool WorkerPool::trySubmit(Task task) { return push(std::move(task), true); }

bool WorkerPool::submit(Task task) { return push(std::move(task), false); }

size_t WorkerPool::queued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tasks_.size();
}

void WorkerPool::run() {
  for (;;) {
    Task task;
    {
      std::unique_lock<std::mutex> lock(mu_);
      ready_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      if (stopping_) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // A task reports its own failures; anything that still escapes must not take the
    // worker (and with it the process) down.
    try {
      task();
    } catch (const std::exception& e) {
      logLine(std::string("worker: unexpected exception: ") + e.what());
    } catch (...) {
      logLine("worker: unexpected exception");
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  --running_;
  idle_.notify_all();
}

bool WorkerPool::stop(std::chrono::steady_clock::time_point deadline) {
  std::deque<Task> dropped;
  bool ended;
  {
    std::unique_lock<std::mutex> lock(mu_);
    stopping_ = true;
    dropped.swap(tasks_);
    ready_.notify_all();
    ended = idle_.wait_until(lock, deadline, [&] { return running_ == 0; });
  }
  dropped.clear();  // outside the lock: a task's destructor may release a connection
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (ended) {
      t.join();
    } else {
      t.detach();
    }
  }
  threads_.clear();
  return ended;
}

}  // namespace tarn::httpx
