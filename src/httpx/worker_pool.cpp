/*
 * Runs queued tasks on a group of worker threads that share two lanes, one for requests and one
 * for follow-up work. Both submit calls go through push(), which adds to a lane under mu_ and
 * wakes one worker; run() then picks a task with takeNext() and executes it with the lock
 * released. stop() sets stopping_, empties the lanes and waits on idle_ until running_ falls to
 * zero or the deadline passes. start() has to come first, because push() refuses work while there
 * are no threads.
 */
#include "httpx/worker_pool.h"

#include <system_error>

#include "base/log.h"

namespace tarn::httpx {

namespace {

// With both lanes waiting, one follow-up task goes after this many requests.
constexpr unsigned kRequestsPerFollowUp = 4;

}  // namespace

WorkerPool::~WorkerPool() { stop(std::chrono::steady_clock::now()); }

Status WorkerPool::start(size_t threads, size_t queueLimit) {
  queueLimit_ = queueLimit;
  for (size_t i = 0; i < threads; ++i) {
    try {
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Counted before the thread exists, so stop() cannot read zero while a new worker is still
        // on its way into run(). The catch block takes the count back when creation throws.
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

bool WorkerPool::push(Task task, bool followUp) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || threads_.empty()) return false;
    if (followUp) {
      followUps_.push_back(std::move(task));
    } else {
      // The limit covers waiting requests only, not those already running, so a limit of 0 refuses
      // every request even when a worker is idle.
      if (requests_.size() >= queueLimit_) return false;
      requests_.push_back(std::move(task));
    }
  }
  ready_.notify_one();
  return true;
}

bool WorkerPool::trySubmit(Task task) { return push(std::move(task), false); }

bool WorkerPool::submitFollowUp(Task task) { return push(std::move(task), true); }

size_t WorkerPool::queued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

WorkerPool::Task WorkerPool::takeNext() {
  // Example with both lanes waiting: four requests raise requestsInARow_ to 4, the fifth pick is a
  // follow-up and resets it to 0. Requests taken while no follow-up waits count too, so one
  // arriving after a long run of requests goes next.
  const bool followUpsTurn =
      !followUps_.empty() && (requests_.empty() || requestsInARow_ >= kRequestsPerFollowUp);
  std::deque<Task>& lane = followUpsTurn ? followUps_ : requests_;
  requestsInARow_ = followUpsTurn ? 0 : requestsInARow_ + 1;
  Task task = std::move(lane.front());
  lane.pop_front();
  return task;
}

void WorkerPool::run() {
  for (;;) {
    Task task;
    {
      std::unique_lock<std::mutex> lock(mu_);
      ready_.wait(lock, [&] { return stopping_ || !requests_.empty() || !followUps_.empty(); });
      // Checked before taking a task, so a stopping worker starts nothing new.
      if (stopping_) break;
      task = takeNext();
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
  std::deque<Task> droppedFollowUps;
  bool ended;
  {
    std::unique_lock<std::mutex> lock(mu_);
    stopping_ = true;
    dropped.swap(requests_);
    droppedFollowUps.swap(followUps_);
    ready_.notify_all();
    ended = idle_.wait_until(lock, deadline, [&] { return running_ == 0; });
  }
  // Outside the lock: a task's destructor may release a connection.
  dropped.clear();
  droppedFollowUps.clear();
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (ended) {
      // The worker has already counted itself out, so the join only waits for its last few steps.
      t.join();
    } else {
      t.detach();
    }
  }
  threads_.clear();
  return ended;
}

}  // namespace tarn::httpx
