// Driving the asset handlers without a socket: a reply taken from the recording
// writer, and a synthetic static tree.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "httpx/http.h"
#include "support/recording_writer.h"
#include "web/files.h"

namespace tarn::web::testing {

using tarn::testing::makeRequest;
using tarn::testing::RecordingWriter;

struct Reply {
  int status = 0;
  httpx::Headers headers;
  std::string body;
};

inline Reply serve(const httpx::Handler& handler, httpx::Request r) {
  RecordingWriter w;
  handler(w, r);
  return {w.status(), w.sent, w.body};
}

// A synthetic static tree that owns its bytes: edit `contents`, then take `tree()`.
struct SyntheticTree {
  std::map<std::string, std::string> contents;

  FileTree tree() const {
    FileTree files;
    for (const auto& [path, bytes] : contents) files.emplace(path, bytes);
    return files;
  }

  // Every file the revision reads, a shell with all placeholders, and two scripts.
  static SyntheticTree complete() {
    SyntheticTree t;
    t.contents = {
        {"index.html",
         "<!DOCTYPE html><title>__TARN_APP_NAME__</title>"
         "<meta name=\"tarn-revision\" content=\"__TARN_APP_REVISION__\">"
         "<h1>__TARN_APP_NAME__</h1><a href=\"__TARN_DOCS_URL__\">Learn More</a>"},
        {"style.css", "body{}"},
        {"vendor/marked.min.js", "var marked;"},
        {"vendor/libsodium-sumo.min.js", "var sodium;"},
        {"vendor/bip39.min.js", "var bip39;"},
        {"vendor/zxcvbn.js", "var zxcvbn;"},
        {"manifest.json", "{}"},
        {"favicon.ico", std::string("\0\0\1\0", 4)},
        {"icon-192.png", "\x89PNG-192"},
        {"icon-512.png", "\x89PNG-512"},
        {"sw.js", "self;"},
        {"js/app.js", "app();"},
        {"js/app.test.js", "test();"},
    };
    return t;
  }
};

}  // namespace tarn::web::testing
