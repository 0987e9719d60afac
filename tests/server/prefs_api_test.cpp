// GET and PATCH /api/prefs over real HTTP: the defaults, whole-record saves with
// "If-Match", validation replies, conflicts, and the "preferences" hint.
#include <gtest/gtest.h>

#include <thread>

#include "server/notes_api_support.h"
#include "server/prefs_handlers.h"
#include "store/prefs.h"

namespace tarn::server {
namespace {

using testing::HttpClient;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::jsonOf;
using testing::TestServer;
using testing::expectError;

// Each test gets its own server and a client already signed in to it, so a test can name revisions
// outright: the stored record starts at revision 1 and each successful save adds one.
class PrefsAPI : public ::testing::Test {
 protected:
  PrefsAPI() : client_(testing::signedInClient(server_)) {}

  // Sends ifMatch exactly as given, quotes included. An empty string means no If-Match header at
  // all, so an empty header value can't be tested through here; IfMatchParsing covers it by
  // calling the parser.
  HttpResponse patch(const Json& body, const std::string& ifMatch = "") {
    HttpRequest req;
    req.method = "PATCH";
    req.target = "/api/prefs";
    req.body = body.dump();
    req.headers = {{"Content-Type", "application/json"}};
    if (!ifMatch.empty()) req.headers.emplace_back("If-Match", ifMatch);
    return client_.send(req);
  }

  // Must stay declared before client_: members are built in declaration order, and the constructor
  // signs client_ in against this server.
  TestServer server_;
  HttpClient client_;
};

TEST_F(PrefsAPI, FreshDatabaseReadsAsDefaults) {
  auto r = client_.get("/api/prefs");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  // Member order is part of the format.
  EXPECT_EQ(r.body.rfind(R"({"aiEnabled":false,"reduceMotion":"system","revision":1,)"
                         R"("autoSave":true,"startView":"editor",)",
                         0),
            0u)
      << r.body;
  Json prefs = jsonOf(r);
  EXPECT_EQ(prefs["zenFontFamily"], "Inter");
  EXPECT_EQ(prefs["shortcutPrefix"], Json::parse(R"({"steps":[{"key":"e","modifiers":["Mod"]}]})"));
  // A member that has no value is left out of the reply rather than sent as null or "".
  EXPECT_FALSE(prefs.contains("theme"));
  EXPECT_FALSE(prefs.contains("_sync_patch"));
}

TEST_F(PrefsAPI, UnauthenticatedRequestsAreRefused) {
  HttpClient anonymous = server_.client();
  EXPECT_EQ(anonymous.get("/api/prefs").status, 401);
  HttpRequest req;
  req.method = "PATCH";
  req.target = "/api/prefs";
  req.body = "{}";
  EXPECT_EQ(anonymous.send(req).status, 401);
}

TEST_F(PrefsAPI, SavesAWholeRecordAgainstTheExpectedRevision) {
  Json prefs = jsonOf(client_.get("/api/prefs"));
  prefs["theme"] = "dark";
  prefs["_sync_patch"] = {{"theme", "dark"}};  // ignored by a whole-record save
  // The revision is accepted quoted, as here, and bare, as in the stale save below.
  auto saved = patch(prefs, "\"1\"");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(jsonOf(saved)["revision"], 2);
  EXPECT_EQ(jsonOf(saved)["theme"], "dark");
  EXPECT_FALSE(jsonOf(saved).contains("_sync_patch"));

  // The same stale base again: 409 with the stored revision, nothing changed.
  prefs["theme"] = "light";
  auto stale = patch(prefs, "1");
  expectError(stale, 409, "preferences_revision_conflict");
  EXPECT_EQ(jsonOf(stale)["current_revision"], 2);
  EXPECT_EQ(jsonOf(stale)["error"], "preferences changed on another device");
  EXPECT_EQ(jsonOf(client_.get("/api/prefs"))["theme"], "dark");

  // No If-Match, or "*": the save always applies.
  EXPECT_EQ(jsonOf(patch(prefs, "*"))["revision"], 3);
  // prefs still says revision 1 in its body while the store is at 3, so only the header guards a
  // save. The record is also the one just saved, which shows that an unchanged save still raises
  // the revision, here from 3 to 4.
  EXPECT_EQ(jsonOf(patch(prefs))["revision"], 4);
}

TEST_F(PrefsAPI, AWholeRecordIsWholeAndGetsItsDefaults) {
  auto saved = patch(Json{{"theme", "dark"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  Json prefs = jsonOf(saved);
  // Members the record does not carry take their zero values, except the few a
  // whole record is given: this is a save of a record, not a patch.
  EXPECT_EQ(prefs["autoSave"], false);
  EXPECT_EQ(prefs["startView"], "editor");
  EXPECT_EQ(prefs["reduceMotion"], "system");
  EXPECT_EQ(prefs["shortcutPrefix"]["steps"][0]["key"], "e");
}

TEST_F(PrefsAPI, RefusesBadRevisionsBadValuesAndBadBodies) {
  // Zero is refused because revisions start at 1, and the last value has 20 digits, more than an
  // int64_t can hold. A weak tag is refused although its quoted part alone would pass.
  for (const char* value : {"0", "abc", "-1", "W/\"1\"", "1.5", "99999999999999999999"})
    expectError(patch(Json::object(), value), 400, "invalid_preferences_revision");

  auto badFont = patch(Json{{"fontSize", "3rem"}});
  expectError(badFont, 400, "invalid_preferences");
  EXPECT_EQ(jsonOf(badFont)["error"], "invalid preference value for \"fontSize\"");

  expectError(patch(Json{{"shortcutPrefix",
                          {{"steps", {{{"key", "k"}, {"modifiers", {"Shift", "Mod"}}}}}}}}),
              400, "invalid_preferences");
  // An unknown member or a wrong JSON type is invalid_request, while a known member of the right
  // type with an unacceptable value, like the font size above, is invalid_preferences.
  expectError(patch(Json{{"colour", "red"}}), 400, "invalid_request");
  expectError(patch(Json{{"autoSave", "yes"}}), 400, "invalid_request");
  expectError(patch(Json{{"theme", std::string(17000, 'x')}}), 400, "invalid_request");
  // Still the initial revision, so none of the refused bodies was stored.
  EXPECT_EQ(jsonOf(client_.get("/api/prefs"))["revision"], 1);
}

TEST_F(PrefsAPI, IfMatchParsing) {
  struct Case {
    const char* header;
    bool valid;
    std::optional<int64_t> revision;
  };
  // A valid result without a revision means "save unconditionally", which must stay distinct from
  // invalid. Surrounding spaces and repeated quotes are stripped, so the fourth case yields 12,
  // but a pair of quotes with nothing inside is invalid, unlike an empty header.
  for (const Case& c :
       {Case{"", true, std::nullopt}, Case{"  * ", true, std::nullopt}, Case{"\"7\"", true, 7},
        Case{" \"\"12\"\" ", true, 12}, Case{"0", false, std::nullopt},
        Case{"\"\"", false, std::nullopt}, Case{"7 8", false, std::nullopt}}) {
    const ExpectedRevision parsed = parseIfMatch(c.header);
    EXPECT_EQ(parsed.valid, c.valid) << c.header;
    EXPECT_EQ(parsed.revision, c.revision) << c.header;
  }
}

TEST_F(PrefsAPI, TwoSavesOnOneRevisionOneWins) {
  Json prefs = jsonOf(client_.get("/api/prefs"));
  // Sized up front so that each thread writes only its own element and no lock is needed.
  std::vector<int> statuses(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      Json mine = prefs;
      mine["theme"] = i == 0 ? "one" : "two";
      statuses[i] = patch(mine, "1").status;
    });
  }
  for (auto& t : threads) t.join();
  // Either thread may win, so the statuses are sorted before comparing: the first save moves
  // revision 1 to 2, and the other then no longer matches.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 409}));
  EXPECT_EQ(jsonOf(client_.get("/api/prefs"))["revision"], 2);
}

TEST_F(PrefsAPI, AnUnreadableStoredRecordIsALoadFailure) {
  {
    auto conn = server_.app().db->conn();
    // The text is valid JSON, but autoSave holds a string where a boolean belongs, so decoding the
    // record fails.
    ASSERT_TRUE(conn.exec(R"(UPDATE prefs SET data = '{"autoSave":"yes"}')").ok());
  }
  expectError(client_.get("/api/prefs"), 500, "load_preferences_failed");
  // Saving a whole record fails as well, under its own error code, so a PATCH cannot be used to
  // replace an unreadable row.
  expectError(patch(Json::object(), "1"), 500, "save_preferences_failed");
}

TEST_F(PrefsAPI, ASavePublishesThePreferencesHint) {
  testing::SSEStream stream(client_);
  // Waiting for the first heartbeat makes sure the stream is live before the save; otherwise the
  // change could be published before anyone listens.
  ASSERT_TRUE(stream.nextNamed("heartbeat"));
  ASSERT_EQ(patch(Json{{"theme", "dark"}}).status, 200);
  auto change = stream.nextNamed("change");
  ASSERT_TRUE(change);
  // The hint carries only the new revision, not the preferences, so a listener has to fetch them
  // itself.
  EXPECT_EQ(change->data, R"({"type":"preferences","revision":2})");
}

}  // namespace
}  // namespace tarn::server
