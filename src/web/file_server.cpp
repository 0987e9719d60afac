// Serving the embedded tree. Lookups are exact matches of cleaned keys in a map, so no
// request path, whatever its dots, slashes or escapes, can reach anything outside the
// tree; a directory is simply not a key and answers 404.
#include "web/file_server.h"

#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "httpx/gzip.h"
#include "httpx/serve_content.h"

namespace tarn::web {

std::optional<std::string> treeKey(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> segments;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (segments.empty()) return std::nullopt;
  std::string key;
  for (const std::string_view segment : segments) {
    if (!key.empty()) key.push_back('/');
    key.append(segment);
  }
  return key;
}

namespace {

// The embedded files never change, so each is gzipped once instead of on every
// request. Each file has its own once-flag, so compressing one never holds up a
// request for another; a background pass at start compresses them all, so the
// first visit to the app finds them ready.
class CompressedFiles : public std::enable_shared_from_this<CompressedFiles> {
 public:
  explicit CompressedFiles(const FileTree& files) {
    for (const auto& [key, content] : files) entries_.try_emplace(key, content);
  }

  // The gzipped file, or nothing for a key outside the tree.
  const std::string* get(std::string_view key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    Entry& entry = it->second;
    std::call_once(entry.once, [&] { entry.gzipped = httpx::gzipCompress(entry.content); });
    return &entry.gzipped;
  }

  // Compresses every file on a thread of its own; skipped when none can be made.
  void warmInBackground() {
    try {
      std::thread([self = shared_from_this()] {
        for (const auto& [key, entry] : self->entries_) (void)self->get(key);
      }).detach();
    } catch (const std::system_error&) {
      // Files are then compressed on their first request instead.
    }
  }

 private:
  struct Entry {
    explicit Entry(std::string_view c) : content(c) {}
    std::string_view content;
    std::once_flag once;
    std::string gzipped;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace

httpx::Handler serveFiles(std::shared_ptr<const FileTree> files) {
  std::shared_ptr<CompressedFiles> compressed;
  if (files.get() == &embeddedFiles()) {
    // One cache for the process: every server over the embedded tree shares it, and
    // it is warmed once.
    static const std::shared_ptr<CompressedFiles> embedded = [] {
      auto cache = std::make_shared<CompressedFiles>(embeddedFiles());
      cache->warmInBackground();
      return cache;
    }();
    compressed = embedded;
  } else {
    compressed = std::make_shared<CompressedFiles>(*files);
  }
  return [files = std::move(files), compressed](httpx::ResponseWriter& w, httpx::Request& r) {
    const auto key = treeKey(r.path);
    const auto it = key ? files->find(*key) : files->end();
    if (it == files->end()) {
      httpx::writePlainError(w, 404, "404 page not found");
      return;
    }
    auto* gzip = dynamic_cast<httpx::GzipWriter*>(&w);
    if (gzip && r.method == "GET" && !r.headers.has("Range") && !w.headerWritten()) {
      const std::string* gzipped = compressed->get(it->first);
      if (gzipped && !gzipped->empty()) {
        const std::string& body = *gzipped;
        w.headers().set("Content-Type", httpx::contentTypeByName(it->first));
        w.headers().set("Accept-Ranges", "bytes");
        (void)gzip->writePrecompressed(body);
        return;
      }
    }
    httpx::serveContent(w, r, it->first, it->second);
  };
}

}  // namespace tarn::web
