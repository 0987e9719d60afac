// Serving bytes as a file: range decisions and the replies they lead to.
#include <gtest/gtest.h>

#include <string>

#include "httpx/serve_content.h"
#include "support/recording_writer.h"

namespace tarn::httpx {
namespace {

using tarn::testing::makeRequest;
using tarn::testing::RecordingWriter;

// Exercises decideRange on its own, without a writer. Partial means exactly one listed range
// overlaps the content, and Unsatisfiable means the ranges are well formed but none overlaps.
// Whole covers an absent or malformed header, another unit and several satisfiable ranges.
TEST(DecideRange, Table) {
  using K = RangeDecision;
  const struct {
    std::string header;
    int64_t size;
    K::Kind kind;
    // Start is an offset from zero and length a byte count, while the header names an inclusive
    // last byte. "bytes=50-500" of 100 bytes is clipped to last byte 99, giving 99 - 50 + 1 = 50
    // bytes; the suffix "bytes=-10" starts at 100 - 10 = 90.
    int64_t start;
    int64_t length;
  } cases[] = {
      {"bytes=0-9", 100, K::Partial, 0, 10},
      {"bytes=90-", 100, K::Partial, 90, 10},
      {"bytes=-10", 100, K::Partial, 90, 10},
      {"bytes=-500", 100, K::Partial, 0, 100},     // suffix longer than the content
      {"bytes=50-500", 100, K::Partial, 50, 50},   // end clipped
      {"bytes=99-99", 100, K::Partial, 99, 1},
      {"Bytes = 0-0", 100, K::Whole, 0, 0},        // not "bytes=": ignored
      {"BYTES=0-0", 100, K::Partial, 0, 1},
      {"bytes= 0-4 ,", 100, K::Partial, 0, 5},     // white space and empty list elements
      {"bytes=100-", 100, K::Unsatisfiable, 0, 0},
      {"bytes=200-300", 100, K::Unsatisfiable, 0, 0},
      {"bytes=-0", 100, K::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, K::Unsatisfiable, 0, 0},
      {"bytes=200-300, 0-4", 100, K::Partial, 0, 5},  // the one satisfiable range
      {"bytes=0-4, 10-14", 100, K::Whole, 0, 0},      // several: answered whole
      {"", 100, K::Whole, 0, 0},
      {"bytes=", 100, K::Whole, 0, 0},
      {"bytes=5-1", 100, K::Whole, 0, 0},             // malformed: ignored
      {"bytes=a-b", 100, K::Whole, 0, 0},
      {"bytes=1-2-3", 100, K::Whole, 0, 0},
      {"bytes=--1", 100, K::Whole, 0, 0},
      {"bytes=99999999999999999999-", 100, K::Whole, 0, 0},
      {"items=0-9", 100, K::Whole, 0, 0},
  };
  for (const auto& c : cases) {
    const RangeDecision d = decideRange(c.header, c.size);
    EXPECT_EQ(d.kind, c.kind) << c.header;
    // The range is compared only when both kinds are Partial; the zeros in the other rows are
    // fillers, not expectations.
    if (d.kind == K::Partial && c.kind == K::Partial) {
      EXPECT_EQ(d.range.start, c.start) << c.header;
      EXPECT_EQ(d.range.length, c.length) << c.header;
    }
  }
}

TEST(ServeContent, Replies) {
  // Each digit equals its own offset, so a body shows directly which bytes were chosen.
  const std::string content = "0123456789";
  {
    RecordingWriter w;
    serveContent(w, makeRequest("GET", "/a.txt", {{"Range", "bytes=2-4"}}), "a.txt", content);
    EXPECT_EQ(w.status(), 206);
    EXPECT_EQ(w.body, "234");
    EXPECT_EQ(w.header("Content-Range"), "bytes 2-4/10");
    EXPECT_EQ(w.header("Content-Length"), "3");
    EXPECT_EQ(w.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
  }
  {
    RecordingWriter w;
    serveContent(w, makeRequest("GET", "/a.bin", {{"Range", "bytes=10-"}}), "a.bin", content);
    // Offset 10 is one past the last byte, 9, so nothing overlaps. The reply still gives the total
    // size, from which a client can form a valid range.
    EXPECT_EQ(w.status(), 416);
    EXPECT_EQ(w.header("Content-Range"), "bytes */10");
    EXPECT_EQ(w.body, "invalid range: failed to overlap\n");
  }
  {
    // Without validators an If-Range can never match: the whole content.
    RecordingWriter w;
    serveContent(w, makeRequest("GET", "/a.css", {{"Range", "bytes=2-4"}, {"If-Range", "\"e\""}}),
                 "a.css", content);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body, content);
    EXPECT_EQ(w.header("Content-Type"), "text/css; charset=utf-8");
  }
  {
    RecordingWriter w;
    // The last three of ten bytes are offsets 10 - 3 = 7 to 9. HEAD goes through the same range
    // decision as GET and differs only in sending no body.
    serveContent(w, makeRequest("HEAD", "/a.js", {{"Range", "bytes=-3"}}), "a.js", content);
    EXPECT_EQ(w.status(), 206);
    EXPECT_EQ(w.body, "");
    EXPECT_EQ(w.header("Content-Length"), "3");
    EXPECT_EQ(w.header("Content-Range"), "bytes 7-9/10");
  }
  {
    // A type set by the caller stays; a content encoding suppresses the length.
    RecordingWriter w;
    // Both headers must be set before serveContent runs. Otherwise the name index.json would
    // decide the type and give application/json.
    w.headers().set("Content-Type", "text/html; charset=utf-8");
    w.headers().set("Content-Encoding", "gzip");
    serveContent(w, makeRequest("GET", "/x"), "index.json", content);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_FALSE(w.sent.has("Content-Length"));
    EXPECT_EQ(w.body, content);
  }
}

// Letter case in the extension is ignored, and a dot in a directory name does not count, so
// "dir.d/file" has no extension. Missing and unknown extensions both fall back to
// application/octet-stream.
TEST(ContentTypeByName, Table) {
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"js/app.js", "text/javascript; charset=utf-8"},
      {"STYLE.CSS", "text/css; charset=utf-8"},
      {"manifest.json", "application/json"},
      {"icon-192.png", "image/png"},
      {"favicon.ico", "image/vnd.microsoft.icon"},
      {"module.wasm", "application/wasm"},
      {"README", "application/octet-stream"},
      {"dir.d/file", "application/octet-stream"},
      {"archive.tar.unknown", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(contentTypeByName(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace tarn::httpx
