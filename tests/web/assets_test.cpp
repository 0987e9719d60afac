// The asset handler chain (shell, cache policy, file server) and the manifest, driven
// through a recording ResponseWriter.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_http.h"
#include "httpx/json.h"
#include "web/assets.h"
#include "web/shell.h"

namespace tarn::web {
namespace {

using testing::makeRequest;
using testing::Reply;
using testing::serve;
using testing::SyntheticTree;

// Requests are sent through the real handler chain over a small in-memory tree, and each reply is
// compared with the bytes that tree holds. SetUp makes the tree first, builds Assets from it and
// takes the handler last, since each step needs the one before. The get helper passes a GET
// through serve, which calls the handler directly and returns the recorded status, headers and
// body. The EmbeddedAssets test at the end stands outside the fixture and repeats the main checks
// on the files built into the binary.
class AssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = SyntheticTree::complete();
    // tree() builds a new FileTree from contents on every call, so files added to tree_ after this
    // point would not be served.
    auto built = Assets::create("Notes & Co", std::make_shared<FileTree>(tree_.tree()));
    // A fatal failure in SetUp makes gtest skip the test body, so no test dereferences an empty
    // assets_.
    ASSERT_TRUE(built.ok()) << built.error().message();
    assets_ = std::make_unique<Assets>(std::move(*built));
    handler_ = assets_->staticHandler();
  }

  Reply get(const std::string& path, std::map<std::string, std::string> headers = {}) {
    return serve(handler_, makeRequest("GET", path, std::move(headers)));
  }

  // Members are destroyed in reverse order, so the tree, which owns the file bytes, outlives both
  // assets_ and handler_. Keep it declared first.
  SyntheticTree tree_;
  std::unique_ptr<Assets> assets_;
  httpx::Handler handler_;
};

TEST_F(AssetsTest, ShellForPageAndClientRoutes) {
  // The shell is the reference for the body checks below, so its content is checked first: the "&"
  // of the name must arrive as "&amp;".
  ASSERT_NE(assets_->shell().find("<title>Notes &amp; Co</title>"), std::string::npos);
  // The revision is computed from the raw name, not from the escaped form shown in the title.
  EXPECT_EQ(assets_->revision(), revisionOf(assets_->files(), "Notes & Co"));
  // The last path stands for a note ID, with upper case, an underscore, a hyphen and a digit. No
  // such file exists in the tree, so only the shell route can answer it.
  for (const char* path : {"/", "/index.html", "/preferences/zen", "/preferences",
                           "/preferences/encryption/setup", "/Some_note-1"}) {
    const Reply reply = get(path);
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.body, assets_->shell()) << path;
    EXPECT_EQ(reply.headers.get("Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_EQ(reply.headers.get("Cache-Control"), "no-cache, no-transform") << path;
    EXPECT_EQ(reply.headers.get("Content-Length"), std::to_string(assets_->shell().size()));
    EXPECT_FALSE(reply.headers.has("Last-Modified")) << path;
    EXPECT_FALSE(reply.headers.has("ETag")) << path;
  }
}

TEST_F(AssetsTest, ShellHonoursRangeHeadAndIgnoresConditions) {
  const std::string& shell = assets_->shell();
  // Both ends of a byte range are inclusive: 0-9 is ten bytes, hence substr(0, 10) and a
  // Content-Length of 10, while Content-Range still gives the full size after the slash.
  const Reply partial = get("/preferences/ai", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(partial.status, 206);
  EXPECT_EQ(partial.body, shell.substr(0, 10));
  EXPECT_EQ(partial.headers.get("Content-Range"),
            "bytes 0-9/" + std::to_string(shell.size()));
  EXPECT_EQ(partial.headers.get("Content-Length"), "10");

  const Reply head = serve(handler_, makeRequest("HEAD", "/"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD announces the length a GET would send, although no body is written.
  EXPECT_EQ(head.headers.get("Content-Length"), std::to_string(shell.size()));

  // No validators are sent, so a conditional request cannot be answered 304.
  const Reply conditional = get("/", {{"If-None-Match", "\"x\""},
                                      {"If-Modified-Since", "Mon, 01 Jan 2024 00:00:00 GMT"}});
  EXPECT_EQ(conditional.status, 200);
  EXPECT_EQ(conditional.body, shell);
}

TEST_F(AssetsTest, FilesWithTheirTypesAndCachePolicy) {
  // The directory does not decide the policy: under /vendor/, zxcvbn.js may be cached for a day
  // while marked.min.js must be revalidated. The /manifest.json row is the plain file from the
  // tree, not the document that manifestHandler generates.
  const struct {
    std::string path;
    std::string type;
    std::string cache;
  } cases[] = {
      {"/icon-512.png", "image/png", "public, max-age=86400, no-transform"},
      {"/favicon.ico", "image/vnd.microsoft.icon", "public, max-age=86400, no-transform"},
      {"/vendor/zxcvbn.js", "text/javascript; charset=utf-8", "public, max-age=86400, no-transform"},
      {"/vendor/marked.min.js", "text/javascript; charset=utf-8", "no-cache, no-transform"},
      {"/js/app.js", "text/javascript; charset=utf-8", "no-cache, no-transform"},
      {"/style.css", "text/css; charset=utf-8", "no-cache, no-transform"},
      {"/sw.js", "text/javascript; charset=utf-8", "no-cache, no-transform"},
      {"/manifest.json", "application/json", "no-cache, no-transform"},
  };
  for (const auto& c : cases) {
    const Reply reply = get(c.path);
    EXPECT_EQ(reply.status, 200) << c.path;
    // Tree keys have no leading slash, so "/sw.js" is looked up as "sw.js".
    EXPECT_EQ(reply.body, tree_.contents.at(c.path.substr(1))) << c.path;
    EXPECT_EQ(reply.headers.get("Content-Type"), c.type) << c.path;
    EXPECT_EQ(reply.headers.get("Cache-Control"), c.cache) << c.path;
    EXPECT_FALSE(reply.headers.has("Last-Modified")) << c.path;
  }
}

TEST_F(AssetsTest, NothingOutsideTheTree) {
  // The NUL row needs its explicit length: 10 characters of "/style.css", the NUL and 4 of ".png"
  // make 15. Without it the string would end at the NUL and name a file that exists.
  const struct {
    std::string path;
    std::string cache;
  } cases[] = {
      {"/missing.txt", "public, max-age=86400, no-transform"},
      {"/js/missing.js", "no-cache, no-transform"},  // the policy applies before the lookup
      {"/js/", "no-cache, no-transform"},             // a directory
      {"/vendor/", "public, max-age=86400, no-transform"},
      {"/preferences/", "public, max-age=86400, no-transform"},
      {"/../../etc/passwd", "public, max-age=86400, no-transform"},
      {"/js/../../../etc/passwd", "no-cache, no-transform"},
      {std::string("/style.css\0.png", 15), "public, max-age=86400, no-transform"},
  };
  for (const auto& c : cases) {
    const Reply reply = get(c.path);
    EXPECT_EQ(reply.status, 404) << c.path;
    EXPECT_EQ(reply.body, "404 page not found\n") << c.path;
    EXPECT_EQ(reply.headers.get("Content-Type"), "text/plain; charset=utf-8") << c.path;
    // The policy sees the path as it was requested, before dot segments are resolved:
    // "/js/../../../etc/passwd" still counts as a path under /js/ and gets no-cache.
    EXPECT_EQ(reply.headers.get("Cache-Control"), c.cache) << c.path;
  }
}

TEST_F(AssetsTest, DotSegmentsAreResolvedInsideTheTree) {
  // Each spelling must reach style.css directly with a 200, not a redirect.
  // "/vendor/../../style.css" climbs one level more than it descends, and the surplus ".." stops
  // at the root.
  for (const char* path : {"/js/../style.css", "/./style.css", "//style.css", "/vendor/../../style.css"}) {
    const Reply reply = get(path);
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.body, tree_.contents.at("style.css")) << path;
  }
}

TEST_F(AssetsTest, HandlerPassesOtherPathsOn) {
  bool called = false;
  // The predicate decides which client routes get the shell. This one refuses them all, so
  // "/preferences/zen", which staticHandler answers with the shell, goes to the next handler and
  // its 204.
  const auto handler = assets_->handler([](std::string_view) { return false; },
                                        [&called](httpx::ResponseWriter& w, httpx::Request&) {
                                          called = true;
                                          w.writeHeader(204);
                                        });
  EXPECT_EQ(serve(handler, makeRequest("GET", "/preferences/zen")).status, 204);
  EXPECT_TRUE(called);
  // The page itself does not depend on the predicate.
  EXPECT_EQ(serve(handler, makeRequest("GET", "/index.html")).status, 200);
}

TEST_F(AssetsTest, Manifest) {
  const Reply reply = serve(assets_->manifestHandler(), makeRequest("GET", "/manifest.json"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.get("Content-Type"), "application/manifest+json; charset=utf-8");
  EXPECT_EQ(reply.headers.get("Cache-Control"), "no-cache, no-transform");
  ASSERT_TRUE(reply.body.ends_with("}\n"));

  // The ordered type keeps keys as they appear in the text, so the comparison below pins their
  // order as well as their names.
  const auto parsed = OrderedJson::parse(reply.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "short_name", "description", "start_url",
                                            "display", "background_color", "theme_color",
                                            "icons"}));
  // JSON needs no HTML escaping, so the "&" stays as it is, unlike in the shell's title.
  EXPECT_EQ(parsed["name"], "Notes & Co");
  EXPECT_EQ(parsed["short_name"], "Notes & Co");
  EXPECT_EQ(parsed["description"],
            "A lightweight, self-hosted Markdown notes app with offline support.");
  EXPECT_EQ(parsed["start_url"], "/");
  EXPECT_EQ(parsed["display"], "standalone");
  EXPECT_EQ(parsed["background_color"], "#fafafa");
  EXPECT_EQ(parsed["theme_color"], "#ae2448");
  // Comparing the serialized text also fixes the order of src, sizes and type within each icon.
  EXPECT_EQ(parsed["icons"].dump(),
            R"([{"src":"/icon-192.png","sizes":"192x192","type":"image/png"},)"
            R"({"src":"/icon-512.png","sizes":"512x512","type":"image/png"}])");
}

TEST(EmbeddedAssets, BuildAndServeTheRealTree) {
  // Without a tree argument, create uses the embedded files, as the revision check below confirms.
  auto assets = Assets::create("TARN");
  ASSERT_TRUE(assets.ok()) << assets.error().message();
  EXPECT_EQ(assets->revision(), revisionOf(embeddedFiles(), "TARN"));
  const auto handler = assets->staticHandler();

  const Reply page = serve(handler, makeRequest("GET", "/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("content=\"" + assets->revision() + "\""), std::string::npos);

  // The icons are real PNG images of the sizes the manifest announces.
  for (const auto& [path, size] : {std::pair{"/icon-192.png", 192}, std::pair{"/icon-512.png", 512}}) {
    const Reply icon = serve(handler, makeRequest("GET", path));
    ASSERT_EQ(icon.status, 200) << path;
    // The reads below go up to byte 23, the last byte of the height, so a shorter body must stop
    // the test here.
    ASSERT_GT(icon.body.size(), 24u);
    EXPECT_EQ(icon.body.substr(0, 8), "\x89PNG\r\n\x1a\n") << path;
    // Reads a big-endian 32-bit number: 512 is stored as 00 00 02 00, and 2 << 8 gives 512. The
    // casts matter where char is signed: the last byte of 192 is C0, which would otherwise widen
    // to -64 and spoil the result.
    const auto be32 = [&](size_t at) {
      return (static_cast<uint8_t>(icon.body[at]) << 24) | (static_cast<uint8_t>(icon.body[at + 1]) << 16) |
             (static_cast<uint8_t>(icon.body[at + 2]) << 8) | static_cast<uint8_t>(icon.body[at + 3]);
    };
    EXPECT_EQ(be32(16), size) << path;  // IHDR width
    EXPECT_EQ(be32(20), size) << path;  // IHDR height
  }
  const Reply favicon = serve(handler, makeRequest("GET", "/favicon.ico"));
  ASSERT_EQ(favicon.status, 200);
  // The length is explicit because a literal that starts with NUL would otherwise make an empty
  // string.
  EXPECT_EQ(favicon.body.substr(0, 4), std::string("\0\0\1\0", 4));

  for (const char* path : {"/vendor/marked.min.js", "/vendor/libsodium-sumo.min.js",
                           "/vendor/bip39.min.js", "/vendor/zxcvbn.js", "/sw.js", "/js/app.js",
                           "/js/ui/themes.js", "/style.css", "/manifest.json"}) {
    const Reply reply = serve(handler, makeRequest("GET", path));
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_FALSE(reply.body.empty()) << path;
  }

  // The page the shell's "Learn More" links lead to is served from the binary, on this
  // server's origin, as a page of its own (not the app shell).
  const Reply docs = serve(handler, makeRequest("GET", std::string(kDocsURL)));
  ASSERT_EQ(docs.status, 200);
  EXPECT_EQ(docs.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(docs.body, page.body);
  EXPECT_NE(docs.body.find("<h1>Encryption and recovery keys</h1>"), std::string::npos);
  EXPECT_NE(docs.body.find("href=\"/docs/docs.css\""), std::string::npos);
  // The stylesheet that the docs page links to must be served too, or the page would appear
  // unstyled.
  EXPECT_EQ(serve(handler, makeRequest("GET", "/docs/docs.css")).status, 200);
}

}  // namespace
}  // namespace tarn::web
