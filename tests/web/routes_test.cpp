// Shell routes and the cache policy: the tables the client's router and the service
// worker rely on.
#include <gtest/gtest.h>

#include <string>

#include "web/cache_policy.h"
#include "web/routes.h"

namespace tarn::web {
namespace {

// Both tables call the routing functions on literal paths, with no server or file tree involved.
// The first checks the two predicates side by side: every preferences path listed is also a shell
// route, while a note ID is a shell route only. The second hands shellRoute to cachePolicy, so
// client routes get the no-cache policy through the same predicate.
TEST(ShellRoute, Table) {
  // A note ID is a single segment of at most 64 characters; a dot, space, percent sign or second
  // slash rules it out, which keeps "/style.css" from being taken for a note.
  const struct {
    std::string path;
    bool preferences;
    bool shell;
  } cases[] = {
      {"/preferences", true, true},
      {"/preferences/ai", true, true},
      {"/preferences/appearance", true, true},
      {"/preferences/encryption", true, true},
      {"/preferences/export", true, true},
      {"/preferences/encryption/setup", true, true},
      {"/preferences/encryption/recovery", true, true},
      {"/preferences/encryption/passphrase", true, true},
      {"/preferences/", false, false},
      {"/preferences/zen/", false, false},
      {"/preferences/unknown", false, false},
      {"/preferences/ai/setup", false, false},
      {"/preferences/encryption/other", false, false},
      {"/preferencesx", false, true},  // looks like a note ID
      {"/Preferences/ai", false, false},
      {"/abc123", false, true},
      {"/a_b-C", false, true},
      {"/" + std::string(64, 'x'), false, true},
      {"/" + std::string(65, 'x'), false, false},
      {"/", false, false},
      {"/index.html", false, false},
      {"/style.css", false, false},
      {"/js/app.js", false, false},
      {"/note/abc", false, false},
      {"/abc def", false, false},
      {"/abc%20def", false, false},
      {"//abc", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPreferencesPath(c.path), c.preferences) << c.path;
    EXPECT_EQ(shellRoute(c.path), c.shell) << c.path;
  }
}

TEST(CachePolicy, Table) {
  // "/" and "/index.html" are not shell routes in the table above, yet they get no-cache here. One
  // day is the fallback: "/preferences/" fails shellRoute because of its trailing slash and is
  // treated like "/missing.txt".
  const struct {
    std::string path;
    std::string_view want;
  } cases[] = {
      {"/", kNoCache},
      {"/index.html", kNoCache},
      {"/sw.js", kNoCache},
      {"/style.css", kNoCache},
      {"/manifest.json", kNoCache},
      {"/vendor/marked.min.js", kNoCache},
      {"/js/app.js", kNoCache},
      {"/js/ui/themes.js", kNoCache},
      {"/js/missing.js", kNoCache},
      {"/preferences/zen", kNoCache},
      {"/abc123", kNoCache},
      {"/vendor/libsodium-sumo.min.js", kOneDay},
      {"/vendor/bip39.min.js", kOneDay},
      {"/vendor/zxcvbn.js", kOneDay},
      {"/icon-192.png", kOneDay},
      {"/icon-512.png", kOneDay},
      {"/favicon.ico", kOneDay},
      {"/missing.txt", kOneDay},
      {"/preferences/", kOneDay},
  };
  for (const auto& c : cases) EXPECT_EQ(cachePolicy(c.path, shellRoute), c.want) << c.path;
}

}  // namespace
}  // namespace tarn::web
