// The two discovery caches of a Provider (capabilities, and context capacity): small
// maps from an endpoint, model and key to what discovery found, failures included,
// each entry good for 15 minutes.
//
// The key is the SHA-256 of URL, NUL, model, NUL, key, so that a new key or model
// never sees an old answer. A full cache drops one arbitrary entry before it takes a
// new one. The lock is a leaf, never held across a request: two discoveries of one
// key may run at once and the last to store wins.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
#include "base/crypto.h"

namespace tarn::ai {

inline constexpr size_t kDiscoveryCacheEntries = 64;
inline constexpr std::chrono::seconds kDiscoveryTTL{900};

inline std::string discoveryKey(std::string_view url, std::string_view model,
                                std::string_view key) {
  std::string material;
  material.reserve(url.size() + model.size() + key.size() + 2);
  material.append(url).push_back('\0');
  material.append(model).push_back('\0');
  material.append(key);
  return sha256(material);
}

template <typename T>
class DiscoveryCache {
 public:
  // The entry stored for the key, unless it expired by `now`.
  std::optional<T> lookup(const std::string& key, SystemTime now) const {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = entries_.find(key);
    if (it == entries_.end() || now >= it->second.second) return std::nullopt;
    return it->second.first;
  }

  void store(const std::string& key, T value, SystemTime expires) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!entries_.contains(key) && entries_.size() >= kDiscoveryCacheEntries)
      entries_.erase(entries_.begin());
    entries_[key] = {std::move(value), expires};
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.size();
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::pair<T, SystemTime>> entries_;
};

}  // namespace tarn::ai
