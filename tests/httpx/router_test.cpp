// The path clean-up redirect over real loopback sockets against the real server:
// its Location is built from the cleaned path re-encoded, so escapes in the request
// can neither add a header line nor send the browser to another origin.
#include <gtest/gtest.h>

#include "support/test_server.h"

namespace tarn::httpx {
namespace {

using testing::HttpResponse;
using testing::TestServer;

bool hasControlCharacter(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

class CleanupRedirect : public ::testing::Test {
 protected:
  HttpResponse get(const std::string& target) { return server_.client().get(target); }
  TestServer server_;
};

TEST_F(CleanupRedirect, EscapedLineBreaksStayInsideTheLocation) {
  auto r = get("//%0d%0aSet-Cookie:%20session=x;%20Path=%2f");
  EXPECT_EQ(r.status, 301) << r.raw;
  EXPECT_FALSE(r.hasHeader("Set-Cookie")) << r.raw;
  const std::string location = r.header("Location");
  EXPECT_EQ(location, "/%0D%0ASet-Cookie:%20session=x;%20Path=/");
  EXPECT_FALSE(hasControlCharacter(location));
  // Every header line of the reply is one the server meant to write.
  EXPECT_EQ(r.raw.find("\r\nSet-Cookie"), std::string::npos) << r.raw;
}

TEST_F(CleanupRedirect, NeverPointsAtAnotherOrigin) {
  for (const std::string target : {"//%5cevil.example/", "//%5Cevil.example", "/./%5cevil.example/",
                                   "/a/..//%5cevil.example/"}) {
    auto r = get(target);
    EXPECT_EQ(r.status, 404) << target << "\n" << r.raw;
    EXPECT_FALSE(r.hasHeader("Location")) << target << "\n" << r.raw;
  }
  // Collapsed slashes cannot make "//host" either: the redirect stays on this origin.
  auto r = get("////evil.example/x");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("Location"), "/evil.example/x");
}

TEST_F(CleanupRedirect, OrdinaryCleanupsKeepTheirQuery) {
  struct Case {
    std::string target;
    std::string location;
  };
  for (const Case& c : std::vector<Case>{
           {"/a/../api/notes?tag=x%20y", "/api/notes?tag=x%20y"},
           {"//style.css", "/style.css"},
           {"/a/./b/", "/a/b/"},
           {"/%7Euser/..//n%20ote", "/n%20ote"},
           {"/x/../q%3Fnot-a-query", "/q%3Fnot-a-query"},
       }) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.header("Location"), c.location) << c.target;
  }
}

}  // namespace
}  // namespace tarn::httpx
