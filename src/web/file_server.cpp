// Serving the embedded tree. Lookups are exact matches of cleaned keys in a map, so no
// request path, whatever its dots, slashes or escapes, can reach anything outside the
// tree; a directory is simply not a key and answers 404.
#include "web/file_server.h"

#include <utility>
#include <vector>

#include <map>
#include <memory>
#include <mutex>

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

// The embedded files never change, so each is gzipped once, on its first compressed
// request, instead of on every request.
class CompressedFiles {
 public:
  const std::string& get(const std::string& key, std::string_view content) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = compressed_.find(key);
    if (it == compressed_.end()) it = compressed_.emplace(key, httpx::gzipCompress(content)).first;
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> compressed_;
};

}  // namespace

httpx::Handler FileServer(std::shared_ptr<const FileTree> files) {
  auto compressed = std::make_shared<CompressedFiles>();
  return [files = std::move(files), compressed](httpx::ResponseWriter& w, httpx::Request& r) {
    const auto key = treeKey(r.path);
    const auto it = key ? files->find(*key) : files->end();
    if (it == files->end()) {
      httpx::writePlainError(w, 404, "404 page not found");
      return;
    }
    auto* gzip = dynamic_cast<httpx::GzipWriter*>(&w);
    if (gzip && r.method == "GET" && !r.headers.has("Range") && !w.headerWritten()) {
      const std::string& body = compressed->get(it->first, it->second);
      if (!body.empty()) {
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
