// Broker and subscriber queues. Lock order: the broker's lock, then a queue's lock;
// a queue's reader takes only the queue's lock. Neither is held while calling out.
#include "event/broker.h"

#include <algorithm>

namespace tarn::event {

std::optional<Change> Subscription::next(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return !pending_.empty() || closed_; });
  if (pending_.empty()) return std::nullopt;
  Change change = std::move(pending_.front());
  pending_.pop_front();
  return change;
}

std::optional<Change> Subscription::take() {
  std::lock_guard<std::mutex> lock(mu_);
  if (pending_.empty()) return std::nullopt;
  Change change = std::move(pending_.front());
  pending_.pop_front();
  return change;
}

void Subscription::setNotify(std::function<void()> notify) {
  std::lock_guard<std::mutex> lock(mu_);
  notify_ = std::move(notify);
}

// Called without the queue's lock, so the reader may take from the queue at once.
void Subscription::notifyReader() {
  std::function<void()> notify;
  {
    std::lock_guard<std::mutex> lock(mu_);
    notify = notify_;
  }
  if (notify) notify();
}

bool Subscription::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

void Subscription::offer(const Change& change) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto same = std::find_if(pending_.begin(), pending_.end(),
                             [&](const Change& held) { return held.type == change.type; });
    if (same != pending_.end()) {
      *same = change;
    } else if (pending_.size() < kQueueCapacity) {
      pending_.push_back(change);
    } else {
      return;  // full of other types: dropped, the feed still has it
    }
  }
  cv_.notify_one();
  notifyReader();
}

void Subscription::close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  notifyReader();
}

std::shared_ptr<Subscription> Broker::subscribe() {
  auto subscription = std::make_shared<Subscription>();
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) subscription->close();
  subscribers_.push_back(subscription);
  return subscription;
}

void Broker::unsubscribe(const std::shared_ptr<Subscription>& subscription) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase(subscribers_, subscription);
}

void Broker::publish(std::string_view type, int64_t sequence, int64_t revision) {
  const Change change{std::string(type), sequence, revision};
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& subscription : subscribers_) subscription->offer(change);
}

void Broker::close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  for (const auto& subscription : subscribers_) subscription->close();
}

size_t Broker::subscriberCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return subscribers_.size();
}

}  // namespace tarn::event
