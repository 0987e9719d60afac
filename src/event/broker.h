// The in-process publish/subscribe broker behind the live event stream.
//
// Every open event stream subscribes and gets a queue with room for 4 hints. A hint
// says only what changed ("notes", "preferences", "ai") and the newest sequence or
// revision; the change feed is the authority, so hints may be merged or dropped.
//
// Invariants:
//   - a queue keeps one slot per hint type: a newer hint overwrites the pending one of
//     its type in place, and slots leave in the order they were first filled. Three
//     types fit in four places, so no type is ever lost, and a subscriber costs the
//     same memory however fast changes arrive;
//   - Publish never waits for a subscriber: it only takes the broker's lock and each
//     queue's own leaf lock, so a writer holding noteMu can publish safely;
//   - each queue has exactly one reader, the stream that subscribed it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::event {

// A live hint. sequence and revision are 0 when they do not apply.
struct Change {
  std::string type;
  int64_t sequence = 0;
  int64_t revision = 0;

  bool operator==(const Change&) const = default;
};

inline constexpr size_t kQueueCapacity = 4;

// One subscriber's bounded queue.
class Subscription {
 public:
  // Takes the oldest pending hint, waiting until one arrives, the deadline passes or
  // the broker is closed. Nothing when no hint came.
  std::optional<Change> next(std::chrono::steady_clock::time_point deadline);
  // Takes the oldest pending hint without waiting.
  std::optional<Change> take();
  // True once the broker was closed (server shut-down): the reader should end.
  bool closed() const;
  // A function called after every hint offered and when the broker closes, so a
  // reader that does not wait in next() learns that there is something to take. It
  // must not block: it runs on the publisher's thread.
  void setNotify(std::function<void()> notify);

 private:
  friend class Broker;
  void offer(const Change& change);
  void close();
  void notifyReader();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Change> pending_;
  bool closed_ = false;
  std::function<void()> notify_;
};

class Broker {
 public:
  // A new queue with room for 4, added to the set.
  std::shared_ptr<Subscription> subscribe();
  // Removes the queue from the set; it is simply abandoned.
  void unsubscribe(const std::shared_ptr<Subscription>& subscription);
  // Merges the hint into every queue: it overwrites a pending hint of its type where
  // that one stands, or else goes to the back; a queue already full ignores it.
  void publish(std::string_view type, int64_t sequence, int64_t revision);
  // Wakes every subscriber and marks the broker closed; later subscriptions start
  // closed. Used at shut-down so open streams end at once.
  void close();

  size_t subscriberCount() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Subscription>> subscribers_;
  bool closed_ = false;
};

}  // namespace tarn::event
