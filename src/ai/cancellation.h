// The cancellation tree of the AI code. Every model call, session and job hangs
// from a node: the AI manager's node is the root of everything AI, each session's
// node hangs under it, and a call's node under whatever it serves (a session, or the
// HTTP request of a configuration test). Cancelling a node cancels its whole
// subtree at once, so closing a session, logging out, changing a configuration or
// stopping the manager ends every call and job below it.
//
// A node may also carry a deadline (a child never outlives its parent's) and
// callbacks that run once when it is cancelled, which is how a waiting call is woken
// instead of noticing only at its next poll. A deadline passing is not a
// cancellation: it fires no callback, and whoever waits compares the time itself.
//
// Callbacks run on the thread that cancels, outside the node's lock, and must not
// block; they may cancel other nodes. Nodes are shared: make them with `root` or
// `childOf` and pass them as shared pointers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tarn::ai {

using SteadyClock = std::chrono::steady_clock;

class Cancellation {
 public:
  enum class State { Live, DeadlinePassed, Cancelled };

  // Unregisters its callback when it goes; if the callback is running on another
  // thread at that moment, waits for it to return, so that whatever the callback
  // touches may be freed right after.
  class Hook {
   public:
    Hook() = default;
    Hook(Hook&& other) noexcept;
    Hook& operator=(Hook&& other) noexcept;
    ~Hook();
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;

    struct Shared;  // the node's state (cancellation.cpp)

   private:
    friend class Cancellation;
    Hook(std::weak_ptr<Shared> node, uint64_t id) : node_(std::move(node)), id_(id) {}
    void release();
    std::weak_ptr<Shared> node_;
    uint64_t id_ = 0;
  };

  // A node with no parent (and no deadline unless given).
  Cancellation();
  explicit Cancellation(std::optional<SteadyClock::time_point> deadline);
  ~Cancellation();
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  static std::shared_ptr<Cancellation> root(
      std::optional<SteadyClock::time_point> deadline = std::nullopt);
  // A node cancelled with its parent; its deadline is the earlier of the given one
  // and the parent's. A child of a cancelled parent starts cancelled.
  static std::shared_ptr<Cancellation> childOf(
      const std::shared_ptr<const Cancellation>& parent,
      std::optional<SteadyClock::time_point> deadline = std::nullopt);

  // Also cancel this node when `other` is cancelled (a second parent, for a call
  // that serves a request and a session at once). Its deadline does not carry over.
  void follow(const std::shared_ptr<const Cancellation>& other);

  // Cancels this node and every node below it; later calls do nothing.
  void cancel();
  bool cancelled() const;
  std::optional<SteadyClock::time_point> deadline() const { return deadline_; }
  // Cancellation wins over a deadline that passed at the same time: someone gave up.
  State state(SteadyClock::time_point now = SteadyClock::now()) const;

  // Runs fn once when the node is cancelled — at once, on this thread, when it
  // already is. The hook must be kept for as long as the callback may run.
  [[nodiscard]] Hook onCancel(std::function<void()> fn) const;

 private:
  std::shared_ptr<Hook::Shared> shared_;
  std::optional<SteadyClock::time_point> deadline_;
  std::vector<Hook> links_;  // to the parents, removed when this node goes
  std::mutex linksMu_;
};

}  // namespace tarn::ai
