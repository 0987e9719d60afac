// Strict JSON decoding: the depth limit at its boundary, NUL bytes and trailing
// bytes, and every route that decodes a request body refusing a hostile one with 400
// "invalid_request" over real loopback sockets, the server staying up.
#include <gtest/gtest.h>

#include "httpx/json.h"
#include "server/sync_push_support.h"

namespace tarn::httpx {
namespace {

std::string nested(int depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(ParseJSON, NestingIsLimitedAt512Levels) {
  EXPECT_TRUE(json::parse(nested(512)).ok());
  EXPECT_TRUE(json::parse("{\"a\":" + nested(511) + "}").ok());
  EXPECT_FALSE(json::parse(nested(513)).ok());
  EXPECT_FALSE(json::parse("{\"a\":" + nested(512) + "}").ok());
  EXPECT_FALSE(json::parse(std::string(200000, '[')).ok());
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(json::parse(nested(500, "\"" + std::string(1000, '[') + "\\\"[{\"")).ok());
  // Closing brackets do not buy depth back for later siblings beyond the limit.
  EXPECT_TRUE(json::parse("[" + nested(511) + "," + nested(511) + "]").ok());
  EXPECT_FALSE(json::parse("[" + nested(511) + "," + nested(512) + "]").ok());
}

TEST(ParseJSON, OnlyWhiteSpaceMayFollowTheValue) {
  struct Case {
    std::string text;
    bool ok;
  };
  using namespace std::string_literals;
  for (const Case& c : std::vector<Case>{
           {R"({"title":"t","content":"x"})", true},
           {"{\"title\":\"t\"} \r\n\t", true},
           {"{\"title\":\"t\",\"content\":\"x\"}\0{\"garbage\""s, false},
           {"{\"title\":\"t\"}\0"s, false},
           {"{\"title\":\"t\0x\"}"s, false},
           {R"({"title":"t\u0000x"})", true},
           {R"({"a":1}{"b":2})", false},
           {R"({"a":1} x)", false},
       }) {
    EXPECT_EQ(json::parse(c.text).ok(), c.ok) << ::testing::PrintToString(c.text);
  }
  auto escaped = json::parse(R"({"title":"t\u0000x"})");
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ((*escaped)["title"].get<std::string>(), std::string("t\0x", 3));
}

TEST(EncodeJSON, EscapesWhatMarkupOrScriptCouldReadAndNothingElse) {
  struct Case {
    std::string text;
    std::string encoded;  // the JSON string as written, without the quotes
  };
  for (const Case& c : std::vector<Case>{
           {"plain text", "plain text"},
           {"<a href=\"x\">&amp;</a>", R"(\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e)"},
           {"line\xE2\x80\xA8" "para\xE2\x80\xA9" "end", R"(line\u2028para\u2029end)"},
           {"euro \xE2\x82\xAC" ", dash \xE2\x80\x94", "euro \xE2\x82\xAC" ", dash \xE2\x80\x94"},
           {"<", R"(\u003c)"},
           {"tail \xE2\x80", "tail \xEF\xBF\xBD"},  // cut UTF-8: replaced, not escaped
       }) {
    EXPECT_EQ(encodeJSON(Json(c.text)), "\"" + c.encoded + "\"\n") << c.text;
  }
}

TEST(JSONRoutes, RefuseHostileBodiesAndKeepServing) {
  tarn::testing::TestServer server;
  auto client = tarn::testing::signedInClient(server);
  using namespace std::string_literals;
  // Well-formed, so only the depth limit can refuse them.
  const std::string deep = nested(200000);
  const std::vector<std::string> bodies = {
      deep,
      R"({"device_id":"dev-a","operations":)" + deep + "}",
      R"({"device_id":"dev-a","operations":[{"client_sequence":1,"op_id":"o","type":"prefs.save",)"
      R"("prefs":{"_sync_patch":{"theme":)" + deep + "}}}]}",
      R"({"title":"t","content":"x","tags":)" + deep + "}",
      "{\"title\":\"t\",\"content\":\"x\"}\0{\"garbage\""s,
      "{\"password\":\"p\"}\0{"s,
  };
  for (const std::string target : {"/api/sync/push", "/api/notes", "/api/prefs", "/api/login"}) {
    for (const std::string& body : bodies) {
      auto r = tarn::testing::sendJSON(client, target == "/api/prefs" ? "PATCH" : "POST", target,
                                       body);
      EXPECT_EQ(r.status, 400) << target << ": " << r.body;
      EXPECT_EQ(tarn::testing::jsonOf(r).value("code", ""), "invalid_request") << target;
    }
  }
  EXPECT_EQ(tarn::testing::dbInt(*server.app().db, "SELECT COUNT(*) FROM notes"), 0);
  EXPECT_EQ(client.get("/api/notes").status, 200);
}

}  // namespace
}  // namespace tarn::httpx
