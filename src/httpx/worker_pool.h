// A fixed set of threads for blocking work (handlers that touch SQLite or fsync).
//
// The connection code never blocks: it hands each request to this pool and gets the
// reply back on the connection's own executor. The pool's threads are created once,
// at start, so load never creates threads (a task limit cannot make a busy server
// fail), and its queue of waiting requests is bounded: when it is full, a new request
// is turned away (503) instead of queueing without limit. Work the server already
// accepted (the next piece of an open event stream) is never turned away, but it
// waits in a lane of its own: it never counts against the requests' limit, and a
// free worker takes a request first, serving that lane at least every few tasks so
// that streams still move under a steady load of requests.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"

namespace tarn::httpx {

class WorkerPool {
 public:
  using Task = std::function<void()>;

  WorkerPool() = default;
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts up to `threads` workers. Fails only when not even one could be created;
  // fewer than asked is logged and accepted.
  Status start(size_t threads, size_t queueLimit);

  // Queues a new request's work; false when the queue is full or the pool stopped.
  bool trySubmit(Task task);
  // Queues follow-up work of something already accepted, in its own lane; ignores the
  // queue limit. False only once the pool stopped.
  bool submitFollowUp(Task task);

  // Stops taking work and waits for the workers until the deadline. Tasks still
  // queued are dropped (their connections are being closed). Returns true when every
  // worker ended; otherwise the remaining ones are detached and left to finish.
  bool stop(std::chrono::steady_clock::time_point deadline);

  size_t threadCount() const { return threads_.size(); }
  // Requests waiting for a worker (follow-up work not counted).
  size_t queued() const;

 private:
  void run();
  bool push(Task task, bool followUp);
  // Called with the lock held and at least one task waiting.
  Task takeNext();

  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::deque<Task> requests_;
  std::deque<Task> followUps_;
  unsigned requestsInARow_ = 0;  // requests taken since the last follow-up
  std::vector<std::thread> threads_;
  size_t queueLimit_ = 0;
  size_t running_ = 0;  // workers that have not returned from run()
  bool stopping_ = false;
};

}  // namespace tarn::httpx
