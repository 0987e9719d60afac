// LRU content cache. Invariant: bytes_ is the sum of the sizes of the contents in
// recency_, recency_ and index_ hold the same IDs, and after every Set the bounds hold
// (the entry just set is at the front and alone fits, so eviction never removes it).
#include "note/cache.h"

namespace tarn::note {

Cache::Content Cache::get(std::string_view id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = index_.find(std::string(id));
  if (it == index_.end()) return nullptr;
  recency_.splice(recency_.begin(), recency_, it->second);
  return it->second->content;
}

void Cache::set(std::string_view id, std::string content) {
  if (content.size() > kMaxBytes) return;
  set(id, std::make_shared<const std::string>(std::move(content)));
}

void Cache::set(std::string_view id, Content content) {
  if (!content || content->size() > kMaxBytes) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = index_.find(std::string(id));
  if (it != index_.end()) {
    bytes_ -= it->second->content->size();
    it->second->content = std::move(content);
    bytes_ += it->second->content->size();
    recency_.splice(recency_.begin(), recency_, it->second);
  } else {
    recency_.push_front(Entry{std::string(id), std::move(content)});
    index_.emplace(recency_.front().id, recency_.begin());
    bytes_ += recency_.front().content->size();
  }
  evictLocked();
}

void Cache::erase(std::string_view id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = index_.find(std::string(id));
  if (it == index_.end()) return;
  bytes_ -= it->second->content->size();
  recency_.erase(it->second);
  index_.erase(it);
}

void Cache::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  recency_.clear();
  index_.clear();
  bytes_ = 0;
}

size_t Cache::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return index_.size();
}

size_t Cache::bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_;
}

void Cache::evictLocked() {
  while (recency_.size() > kMaxEntries || bytes_ > kMaxBytes) {
    const Entry& oldest = recency_.back();
    bytes_ -= oldest.content->size();
    index_.erase(oldest.id);
    recency_.pop_back();
  }
}

}  // namespace tarn::note
