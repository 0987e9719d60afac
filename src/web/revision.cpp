// Computation and process-wide storage of the asset revision.
//
// The digest covers what a browser executes or caches as the shell, and nothing else:
// test scripts and files outside the listed set may change without making every open
// tab offer a reload. Scripts below js/ are fed in the order a recursive directory walk
// visits them (entries of each directory sorted by name), which differs from a plain
// sort of full paths when a name sorts before "/" ("js/a-b.js" comes after "js/a/b.js").
#include "web/revision.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "web/app_name.h"

namespace tarn::web {
namespace {

constexpr std::string_view kShellFiles[] = {
    "index.html",
    "style.css",
    "vendor/marked.min.js",
    "vendor/libsodium-sumo.min.js",
    "vendor/bip39.min.js",
    "vendor/zxcvbn.js",
    "manifest.json",
    "favicon.ico",
    "icon-192.png",
    "icon-512.png",
    "sw.js",
};

constexpr std::string_view kScriptDir = "js/";
constexpr std::string_view kStaticPrefix = "static/";

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Directory-walk order: compare path segment by segment.
bool walkOrder(std::string_view a, std::string_view b) {
  while (true) {
    const size_t ia = a.find('/');
    const size_t ib = b.find('/');
    const std::string_view sa = a.substr(0, ia);
    const std::string_view sb = b.substr(0, ib);
    if (sa != sb) return sa < sb;
    if (ia == std::string_view::npos || ib == std::string_view::npos) {
      return ia == std::string_view::npos && ib != std::string_view::npos;
    }
    a.remove_prefix(ia + 1);
    b.remove_prefix(ib + 1);
  }
}

std::mutex revisionMu;
std::optional<std::string> processRevision;  // guarded by revisionMu

}  // namespace

std::string revisionOf(const FileTree& files, std::string_view name) {
  // The input is assembled whole (about 2 MB, once per start-up) and digested in one go.
  std::string input = "app-name";
  input.push_back('\0');
  input.append(name);
  input.push_back('\0');
  const auto addFile = [&input](std::string_view key, std::string_view content) {
    input.append(kStaticPrefix).append(key).append(content);
  };

  for (const std::string_view key : kShellFiles) {
    const auto it = files.find(key);
    if (it == files.end()) return std::string(kUnknownRevision);
    addFile(key, it->second);
  }

  std::vector<std::string_view> scripts;
  bool haveScriptDir = false;
  for (auto it = files.lower_bound(kScriptDir);
       it != files.end() && it->first.starts_with(kScriptDir); ++it) {
    haveScriptDir = true;
    if (endsWith(it->first, ".js") && !endsWith(it->first, ".test.js")) {
      scripts.push_back(it->first);
    }
  }
  // Walking a missing directory fails, like reading a missing file.
  if (!haveScriptDir) return std::string(kUnknownRevision);
  std::sort(scripts.begin(), scripts.end(), walkOrder);
  for (const std::string_view key : scripts) addFile(key, files.find(key)->second);

  return hexEncode(sha256(input).substr(0, 8));
}

std::string currentRevision() {
  std::lock_guard lock(revisionMu);
  if (!processRevision) processRevision = revisionOf(embeddedFiles(), kDefaultAppName);
  return *processRevision;
}

void setCurrentRevision(std::string revision) {
  std::lock_guard lock(revisionMu);
  processRevision = std::move(revision);
}

}  // namespace tarn::web
