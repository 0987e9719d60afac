// The asset revision: its exact recipe, what changes it and what must not.
#include <gtest/gtest.h>

#include <string>

#include "base/crypto.h"
#include "fake_http.h"
#include "web/revision.h"

namespace tarn::web {
namespace {

using testing::SyntheticTree;

// The digest is first rebuilt by hand from its recipe; later tests change one input at a time in a
// copy of the synthetic tree and check whether revisionOf gives a new value. A real revision is
// sixteen lower-case hex digits, and isLowerHex16 tells it apart from "unknown", the answer for an
// incomplete tree. The last two tests turn to the embedded files and to the process-wide revision,
// which one of them replaces and then restores.
bool isLowerHex16(const std::string& s) {
  if (s.size() != 16) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(Revision, FollowsTheDigestRecipe) {
  auto t = SyntheticTree::complete();
  // Directory-walk order puts js/a/b.js (inside directory "a") before js/a-b.js, unlike
  // a plain sort of full paths; tests and non-scripts are left out.
  t.contents["js/a-b.js"] = "ab";
  t.contents["js/a/b.js"] = "a/b";
  t.contents["js/data.json"] = "{}";
  t.contents["other.txt"] = "ignored";

  // The NULs are added as characters because one inside a literal would end it early. They mark
  // where the label and the name stop.
  std::string input = std::string("app-name") + '\0' + "Notes" + '\0';
  // The first eleven files come in a fixed order that is not alphabetical; only the scripts under
  // js/ follow the directory walk.
  for (const char* key : {"index.html", "style.css", "vendor/marked.min.js",
                          "vendor/libsodium-sumo.min.js", "vendor/bip39.min.js",
                          "vendor/zxcvbn.js", "manifest.json", "favicon.ico", "icon-192.png",
                          "icon-512.png", "sw.js", "js/a/b.js", "js/a-b.js", "js/app.js"}) {
    // Path and content are joined with nothing between them: sw.js adds "static/sw.jsself;".
    input += std::string("static/") + key + t.contents.at(key);
  }
  // Eight bytes of the hash give the sixteen hex digits.
  const std::string want = hexEncode(sha256(input).substr(0, 8));

  EXPECT_EQ(revisionOf(t.tree(), "Notes"), want);
  EXPECT_TRUE(isLowerHex16(want));
}

TEST(Revision, ChangesWithWhatTheBrowserRuns) {
  const auto base = SyntheticTree::complete();
  const std::string before = revisionOf(base.tree(), "TARN");
  // If the base tree gave "unknown", the inequalities below could pass without proving anything.
  ASSERT_TRUE(isLowerHex16(before));
  EXPECT_EQ(revisionOf(base.tree(), "TARN"), before) << "not stable";

  EXPECT_NE(revisionOf(base.tree(), "Other"), before) << "display name";

  const struct {
    const char* what;
    std::string path;
    std::string content;
  } changes[] = {
      {"application script", "js/app.js", "app(2);"},
      {"new script", "js/ui/new.js", "x"},
      {"page", "index.html", base.contents.at("index.html") + " "},
      {"vendor library", "vendor/zxcvbn.js", "var zxcvbn2;"},
      {"icon", "icon-512.png", "\x89PNG-other"},
      {"service worker", "sw.js", "self;;"},
  };
  for (const auto& c : changes) {
    // Each row starts from a fresh copy, so a difference comes from that row's change alone.
    auto t = base;
    t.contents[c.path] = c.content;
    EXPECT_NE(revisionOf(t.tree(), "TARN"), before) << c.what;
  }
}

TEST(Revision, IgnoresTestsAndOtherFiles) {
  const auto base = SyntheticTree::complete();
  const std::string before = revisionOf(base.tree(), "TARN");
  const struct {
    const char* what;
    std::string path;
    std::string content;
  } changes[] = {
      {"test script", "js/app.test.js", "test(2);"},
      {"new test script", "js/ui/themes.test.js", "t"},
      {"non-script under js", "js/notes.txt", "n"},
      {"file outside the list", "docs/guide.html", "<p>"},
      {"another vendor file", "vendor/extra.js", "x"},
  };
  for (const auto& c : changes) {
    auto t = base;
    t.contents[c.path] = c.content;
    EXPECT_EQ(revisionOf(t.tree(), "TARN"), before) << c.what;
  }
}

TEST(Revision, UnknownWhenAFileIsMissing) {
  for (const char* missing : {"sw.js", "index.html", "vendor/bip39.min.js", "favicon.ico"}) {
    auto t = SyntheticTree::complete();
    t.contents.erase(missing);
    EXPECT_EQ(revisionOf(t.tree(), "TARN"), "unknown") << missing;
  }
  auto noScripts = SyntheticTree::complete();
  // The tree lists files only, so js/ exists just as long as some file lies under it. Both scripts
  // must go to remove it.
  noScripts.contents.erase("js/app.js");
  noScripts.contents.erase("js/app.test.js");
  EXPECT_EQ(revisionOf(noScripts.tree(), "TARN"), "unknown") << "no js directory";
}

TEST(Revision, EmbeddedTreeAndProcessRevision) {
  const std::string embedded = revisionOf(embeddedFiles(), "TARN");
  ASSERT_TRUE(isLowerHex16(embedded)) << embedded;
  // Before start-up replaces it, the process-wide revision is the default name's.
  EXPECT_EQ(currentRevision(), embedded);

  setCurrentRevision("0123456789abcdef");
  EXPECT_EQ(currentRevision(), "0123456789abcdef");
  // Puts the default back for tests that run later in this process.
  setCurrentRevision(embedded);
}

TEST(Revision, EmbeddedTreeLeavesTestScriptsOut) {
  for (const auto& [path, bytes] : embeddedFiles()) {
    EXPECT_FALSE(path.ends_with(".test.js")) << path;
    EXPECT_FALSE(path.starts_with("/")) << path;
  }
  for (const char* path : {"index.html", "js/app.js", "js/ui/themes.js", "vendor/marked.min.js",
                           "vendor/libsodium-sumo.min.js", "vendor/bip39.min.js",
                           "vendor/zxcvbn.js"}) {
    // Stops the test before at() is asked for a missing key.
    ASSERT_TRUE(embeddedFiles().contains(std::string(path))) << path;
    EXPECT_FALSE(embeddedFiles().at(path).empty()) << path;
  }
}

}  // namespace
}  // namespace tarn::web
