/*
 * Implements cancellation nodes as shared state holding a flag and a map of callbacks. A child
 * registers a callback on its parent that cancels the child's state, so one cancel walks down the
 * tree on the calling thread. Hooks and links hold that state only weakly, and a hook that goes
 * away takes its callback out of the map or waits for it to finish.
 */
#include "ai/cancellation.h"

#include <algorithm>
#include <utility>

namespace tarn::ai {

// The part of a node that hooks and children reach: it outlives the node while a
// callback still refers to it.
struct Cancellation::Hook::Shared {
  std::mutex mu;
  std::condition_variable callbackDone;
  std::atomic<bool> cancelled{false};
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextID = 1;
  uint64_t running = 0;  // the callback being run, 0 when none
  std::thread::id runner;
};

namespace {

using Shared = Cancellation::Hook::Shared;

// Runs the callbacks one at a time, so that a hook going away can wait for exactly
// its own callback.
void cancelShared(Shared& s) {
  std::unique_lock<std::mutex> lock(s.mu);
  // Only the first cancel drains the map. A second one returns at once, perhaps while callbacks
  // are still running on the first thread.
  if (s.cancelled.exchange(true)) return;
  while (!s.callbacks.empty()) {
    auto first = s.callbacks.begin();
    const uint64_t id = first->first;
    // The callback leaves the map before the lock is dropped, since other threads or fn itself may
    // change the map meanwhile. For the same reason begin() is read afresh each round.
    std::function<void()> fn = std::move(first->second);
    s.callbacks.erase(first);
    s.running = id;
    s.runner = std::this_thread::get_id();
    lock.unlock();
    fn();
    lock.lock();
    s.running = 0;
    s.callbackDone.notify_all();
  }
}

std::optional<SteadyClock::time_point> earlier(std::optional<SteadyClock::time_point> a,
                                               std::optional<SteadyClock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

Cancellation::Hook::Hook(Hook&& other) noexcept
    : node_(std::move(other.node_)), id_(std::exchange(other.id_, 0)) {}

Cancellation::Hook& Cancellation::Hook::operator=(Hook&& other) noexcept {
  if (this != &other) {
    release();
    node_ = std::move(other.node_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Cancellation::Hook::~Hook() { release(); }

void Cancellation::Hook::release() {
  if (id_ == 0) return;
  // Clearing id_ first makes a repeated release do nothing.
  const uint64_t id = std::exchange(id_, 0);
  auto node = node_.lock();
  node_.reset();
  if (!node) return;
  std::unique_lock<std::mutex> lock(node->mu);
  node->callbacks.erase(id);
  // A callback that destroys its own hook would otherwise wait for itself forever, hence the
  // runner test. IDs are not reused within a node, so running names exactly one callback.
  node->callbackDone.wait(lock, [&] {
    return node->running != id || node->runner == std::this_thread::get_id();
  });
}

Cancellation::Cancellation() : Cancellation(std::nullopt) {}

Cancellation::Cancellation(std::optional<SteadyClock::time_point> deadline)
    : shared_(std::make_shared<Hook::Shared>()), deadline_(deadline) {}

Cancellation::~Cancellation() {
  std::lock_guard<std::mutex> lock(linksMu_);
  links_.clear();
}

std::shared_ptr<Cancellation> Cancellation::root(std::optional<SteadyClock::time_point> deadline) {
  return std::make_shared<Cancellation>(deadline);
}

std::shared_ptr<Cancellation> Cancellation::childOf(
    const std::shared_ptr<const Cancellation>& parent,
    std::optional<SteadyClock::time_point> deadline) {
  auto child = std::make_shared<Cancellation>(earlier(deadline, parent->deadline()));
  child->follow(parent);
  return child;
}

void Cancellation::follow(const std::shared_ptr<const Cancellation>& other) {
  // The callback captures the state weakly and not this, so a parent neither keeps a dead child's
  // state alive nor reaches into a destroyed node.
  std::weak_ptr<Hook::Shared> self = shared_;
  Hook link = other->onCancel([self] {
    if (auto s = self.lock()) cancelShared(*s);
  });
  std::lock_guard<std::mutex> lock(linksMu_);
  links_.push_back(std::move(link));
}

void Cancellation::cancel() { cancelShared(*shared_); }

bool Cancellation::cancelled() const { return shared_->cancelled.load(std::memory_order_acquire); }

Cancellation::State Cancellation::state(SteadyClock::time_point now) const {
  if (cancelled()) return State::Cancelled;
  if (deadline_ && now >= *deadline_) return State::DeadlinePassed;
  return State::Live;
}

Cancellation::Hook Cancellation::onCancel(std::function<void()> fn) const {
  {
    // The flag is tested under the mutex that cancelShared holds while setting it. A callback is
    // therefore either in the map before the drain starts or run below, and none is lost in
    // between.
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (!shared_->cancelled.load()) {
      const uint64_t id = shared_->nextID++;
      shared_->callbacks.emplace(id, std::move(fn));
      return Hook(shared_, id);
    }
  }
  fn();
  return Hook();
}

}  // namespace tarn::ai
