// The middleware chain and the embedded app over real HTTP: security headers,
// compression rules, cache policies, shell routes, ranges and the cross-origin guard.
#include <gtest/gtest.h>

#include "support/test_server.h"

namespace tarn::testing {
namespace {

// Sends real HTTP requests to a server started for each test and compares status, headers and body
// with fixed expectations. Most tests walk a table in which each row is one request with its
// expected outcome, so a new rule usually means a new row. Requests carry no session, since what
// is tested lies in front of the note handlers. Only the manifest test starts a second server, to
// compare two app names.
class WebRoutesTest : public ::testing::Test {
 protected:
  TestServer server_;
};

TEST_F(WebRoutesTest, SecurityHeadersOnEveryReply) {
  // The shell, a static file, a missing file and an API route: the headers must not depend on
  // which handler answers.
  for (const char* path : {"/", "/style.css", "/missing.txt", "/api/check"}) {
    auto resp = server_.client().get(path);
    EXPECT_EQ(resp.header("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(resp.header("Referrer-Policy"), "same-origin") << path;
    // rfind with position 0 matches only at the start, so this is a prefix test and the rest of
    // the policy is left open.
    EXPECT_EQ(resp.header("Content-Security-Policy").rfind("default-src 'self'; base-uri 'none'", 0),
              0u)
        << path;
  }
}

TEST_F(WebRoutesTest, CompressionRules) {
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    bool gzip, vary;
  } cases[] = {
      {"/style.css", {{"Accept-Encoding", "gzip, br"}}, true, true},
      {"/style.css", {{"Accept-Encoding", "gzip"}, {"X-Tarn-Shell", "1"}}, false, false},
      {"/style.css", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-3"}}, false, true},
      {"/style.css", {}, false, true},
      {"/icon-192.png", {{"Accept-Encoding", "gzip"}}, false, true},
      {"/api/check", {{"Accept-Encoding", "gzip"}}, false, false},
  };
  for (const auto& c : cases) {
    auto resp = server_.client().get(c.path, c.headers);
    // Comparing two booleans also makes the false rows assert that the header value is absent.
    EXPECT_EQ(resp.header("Content-Encoding") == "gzip", c.gzip) << c.path;
    EXPECT_EQ(resp.header("Vary") == "Accept-Encoding", c.vary) << c.path;
    if (c.gzip) {
      EXPECT_NE(gunzip(resp.body).find('{'), std::string::npos);
    }
  }
}

TEST_F(WebRoutesTest, ShellRoutesAndCachePolicies) {
  const std::string noCache = "no-cache, no-transform";
  const std::string day = "public, max-age=86400, no-transform";
  // `shell` says whether the body is the app's HTML page. A single segment shaped like a note ID
  // gets it, but 65 characters or an unknown preferences page gives 404. Vendor files do not share
  // one policy, hence a row for each.
  struct Case {
    std::string path;
    int status;
    std::string cache;
    bool shell;
  } cases[] = {
      {"/", 200, noCache, true},
      {"/index.html", 200, noCache, true},
      {"/preferences/zen", 200, noCache, true},
      {"/preferences/encryption/setup", 200, noCache, true},
      {"/some-note_ID", 200, noCache, true},
      {"/preferences/other", 404, day, false},
      {"/preferences/", 404, day, false},
      {"/" + std::string(65, 'a'), 404, day, false},
      {"/icon-512.png", 200, day, false},
      {"/js/app.js", 200, noCache, false},
      {"/sw.js", 200, noCache, false},
      {"/vendor/marked.min.js", 200, noCache, false},
      {"/vendor/zxcvbn.js", 200, day, false},
  };
  for (const auto& c : cases) {
    auto resp = server_.client().get(c.path);
    EXPECT_EQ(resp.status, c.status) << c.path;
    EXPECT_EQ(resp.header("Cache-Control"), c.cache) << c.path;
    EXPECT_EQ(resp.body.rfind("<!DOCTYPE html>", 0) == 0, c.shell) << c.path;
  }
}

TEST_F(WebRoutesTest, PathsNeverLeaveTheEmbeddedTree) {
  // Plain, encoded-slash, encoded-dot and encoded-NUL forms. The exact status may vary, but no
  // reply may contain the "root:" entry of a passwd file.
  for (const char* path : {"/../../etc/passwd", "/js/..%2f..%2fetc%2fpasswd", "/%2e%2e/etc/passwd",
                           "/js%00.js"}) {
    auto resp = server_.client().get(path);
    EXPECT_TRUE(resp.status == 404 || resp.status == 400 || resp.status == 301) << path;
    EXPECT_EQ(resp.body.find("root:"), std::string::npos) << path;
  }
}

TEST_F(WebRoutesTest, RangeAndHeadOnTheShell) {
  auto full = server_.client().get("/");
  // Range ends are inclusive, so 0-9 is ten bytes and matches substr(0, 10).
  auto part = server_.client().get("/", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, full.body.substr(0, 10));
  EXPECT_EQ(part.header("Content-Range"), "bytes 0-9/" + std::to_string(full.body.size()));
  EXPECT_FALSE(full.hasHeader("Last-Modified"));
  EXPECT_FALSE(full.hasHeader("ETag"));

  HttpRequest head;
  head.method = "HEAD";
  head.target = "/";
  auto resp = server_.client().send(head);
  EXPECT_EQ(resp.status, 200);
  // HEAD must announce the length GET would send, with no body. The GET did not ask for gzip, so
  // both sizes are uncompressed.
  EXPECT_EQ(resp.header("Content-Length"), std::to_string(full.body.size()));
  EXPECT_TRUE(resp.body.empty());
}

TEST_F(WebRoutesTest, ManifestCarriesTheName) {
  TestServer::Options options;
  options.appName = "Tom & Jerry";
  TestServer named(options);
  auto manifest = named.client().get("/manifest.json");
  EXPECT_EQ(manifest.header("Content-Type"), "application/manifest+json; charset=utf-8");
  EXPECT_EQ(manifest.body.rfind("{\"name\":\"Tom \\u0026 Jerry\",\"short_name\"", 0), 0u);
  EXPECT_NE(named.client().get("/").body.find("<title>Tom &amp; Jerry</title>"), std::string::npos);
  // The servers differ only in name, so the asset revision has to depend on it.
  EXPECT_NE(named.instance().assets().revision(), server_.instance().assets().revision());
}

TEST_F(WebRoutesTest, NonGetOnUnknownPathsIs405) {
  HttpRequest req;
  req.method = "DELETE";
  // This path exists for GET, so the 405 is about the method and not a missing file.
  req.target = "/style.css";
  auto resp = server_.client().send(req);
  EXPECT_EQ(resp.status, 405);
  EXPECT_EQ(resp.header("Allow"), "GET, HEAD");
}

TEST_F(WebRoutesTest, CrossOriginWritesAreRefused) {
  // The port is part of an origin, so the server's own must be built at run time. The same host on
  // port 1 counts as foreign.
  std::string self = "http://127.0.0.1:" + std::to_string(server_.port());
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool refused;
  } cases[] = {
      {{{"Sec-Fetch-Site", "cross-site"}}, true},
      {{{"Sec-Fetch-Site", "same-site"}}, true},
      {{{"Origin", "http://127.0.0.1:1"}}, true},
      {{{"Sec-Fetch-Site", "same-origin"}, {"Origin", self}}, false},
      {{{"Sec-Fetch-Site", "none"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    auto resp = server_.client().post("/api/logout", "", c.headers);
    if (c.refused) {
      EXPECT_EQ(resp.status, 403);
      EXPECT_EQ(resp.body,
                "{\"code\":\"cross_origin_request\",\"error\":\"cross-origin request refused\"}\n");
    } else {
      // Only the guard is under test; what logout answers without a session is left open.
      EXPECT_NE(resp.status, 403);
    }
  }
}

}  // namespace
}  // namespace tarn::testing
