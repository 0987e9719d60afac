// The content cache: the full Markdown text of recently read or written notes.
//
// A least-recently-used map from note ID to content, bounded at 128 entries and
// 16 MiB of content (IDs not counted); a single content above 16 MiB is never cached.
// Get hands out a shared pointer to a string nobody changes, so reading never copies
// a note.
// Every method holds the cache's own lock for its whole run and calls nothing out
// while holding it: it is a leaf lock, safe to take under noteMu or a transaction.
//
// The cache must never serve text older than the note file: writers Set the new
// content only after the file was replaced and Delete the entry whenever a journal
// row of the note commits, completes, fails or is quarantined.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarn::note {

class Cache {
 public:
  static constexpr size_t kMaxEntries = 128;
  static constexpr size_t kMaxBytes = 16 * 1024 * 1024;

  using Content = std::shared_ptr<const std::string>;

  // The content, or null when absent; a hit becomes the most recently used.
  Content get(std::string_view id);
  void set(std::string_view id, std::string content);
  void set(std::string_view id, Content content);
  void erase(std::string_view id);
  void clear();

  size_t size() const;
  size_t bytes() const;

 private:
  struct Entry {
    std::string id;
    Content content;
  };
  using List = std::list<Entry>;

  void evictLocked();

  mutable std::mutex mu_;
  List recency_;  // front = most recently used
  std::unordered_map<std::string, List::iterator> index_;
  size_t bytes_ = 0;
};

}  // namespace tarn::note
