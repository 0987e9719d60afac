// The AI configuration endpoints over real HTTP: the guards, create and list, the
// limit, updates with revisions and the checked flag, the stored key kept to its
// origin, the default, delete, unknown actions and the "ai" hint.
#include <gtest/gtest.h>

#include "ai/configuration.h"
#include "server/ai_config_handlers.h"
#include "server/notes_api_support.h"
#include "store/ai_configurations.h"

namespace tarn::server {
namespace {

using testing::HttpClient;
using testing::HttpResponse;
using testing::jsonOf;
using testing::sendJSON;
using testing::TestServer;

constexpr const char* kBase = "/api/ai/configurations";

// Each test gets its own server and a signed-in client, so configurations and revisions start
// afresh. AI is switched on in SetUp because these endpoints answer 403 while it is off.
class AIConfigurationsAPI : public ::testing::Test {
 protected:
  AIConfigurationsAPI() : client_(testing::signedInClient(server_)) {}

  void SetUp() override { setAIEnabled(true); }

  // Sends the whole preferences object back with one member changed, so the other preferences keep
  // their values. The ASSERT leaves only this helper, not the test that called it.
  void setAIEnabled(bool on) {
    Json prefs = jsonOf(client_.get("/api/prefs"));
    prefs["aiEnabled"] = on;
    ASSERT_EQ(sendJSON(client_, "PATCH", "/api/prefs", prefs.dump()).status, 200);
  }

  // A body that create accepts as it is. An update also needs "revision", which the tests add
  // themselves.
  static Json draft(const std::string& name = "Local") {
    return Json{{"output_profile", ""}, {"name", name},  {"url", "http://127.0.0.1:11434/v1"},
                {"key", "sk-local"},    {"model", "llama3"}, {"context_tokens", 0},
                {"concurrency", 0}};
  }

  HttpResponse create(const Json& body) { return sendJSON(client_, "POST", kBase, body.dump()); }
  HttpResponse update(const std::string& id, const Json& body) {
    return sendJSON(client_, "PUT", std::string(kBase) + "/" + id, body.dump());
  }
  // For requests without a body. The path is an ID alone for DELETE, or an ID and an action such
  // as "/default" for POST.
  HttpResponse action(const std::string& method, const std::string& path) {
    return sendJSON(client_, method, std::string(kBase) + "/" + path, "");
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failed
  // create the test goes on with whatever the reply held.
  Json created(const Json& body = draft()) {
    auto r = create(body);
    EXPECT_EQ(r.status, 200) << r.body;
    return jsonOf(r);
  }
  // Marks a stored configuration checked, as a successful check would.
  void markChecked(const Json& config) {
    // Goes straight to the store, so no model endpoint is needed. Only the ID and revision are
    // filled in, both from the configuration passed. Marking does not raise the revision: tests go
    // on to update with the same number.
    store::AIConfigurationRecord record;
    record.id = config["id"];
    record.revision = config["revision"];
    ASSERT_TRUE(store::checkAIConfiguration(*server_.app().db, record).ok());
  }
  // Reads through the list endpoint and so sees what a client sees. An ID that is not listed gives
  // null, which the delete test relies on.
  Json stored(const std::string& id) {
    for (const Json& c : jsonOf(client_.get(kBase)))
      if (c["id"] == id) return c;
    return Json();
  }
  // Refusals from the AI layer share one status and code, so the message is what tells them apart.
  static void expectAIError(const HttpResponse& r, const std::string& message) {
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(jsonOf(r)["code"], "ai_request_failed") << r.body;
    EXPECT_EQ(jsonOf(r)["error"], message) << r.body;
  }

  // The server must stay declared before the client: members are initialised in this order, and
  // the constructor makes the client from the server.
  TestServer server_;
  HttpClient client_;
};

TEST_F(AIConfigurationsAPI, GuardsComeFirst) {
  HttpClient anonymous = server_.client();
  EXPECT_EQ(anonymous.get(kBase).status, 401);
  // The body is valid, so the missing login is the only reason for a refusal.
  EXPECT_EQ(sendJSON(anonymous, "POST", kBase, draft().dump()).status, 401);

  auto listed = client_.get(kBase);
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, "[]\n");
  EXPECT_EQ(listed.header("Cache-Control"), "no-store");

  // The login still holds from here on, so the 403 comes from the preference alone.
  setAIEnabled(false);
  auto disabled = create(draft());
  EXPECT_EQ(disabled.status, 403);
  EXPECT_EQ(jsonOf(disabled)["code"], "ai_disabled");
  EXPECT_EQ(jsonOf(disabled)["error"], "AI is disabled");
  // No configuration "abc" exists, yet the answer is 403: the switch is looked at before the ID.
  EXPECT_EQ(action("DELETE", "abc").status, 403);
  EXPECT_EQ(jsonOf(client_.get(kBase))["code"], "ai_disabled");
}

TEST_F(AIConfigurationsAPI, CreatesListsAndNeverReturnsTheKey) {
  auto r = create(draft());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find("sk-local"), std::string::npos);
  const Json config = jsonOf(r);
  EXPECT_EQ(config["id"].get<std::string>().size(), 32u);
  // Member order is part of the format.
  EXPECT_EQ(r.body.rfind(R"({"output_profile":"","id":")", 0), 0u) << r.body;
  // The ID differs from run to run, so the text before it and the text after it are matched
  // separately.
  EXPECT_NE(r.body.find(R"(,"name":"Local","url":"http://127.0.0.1:11434/v1","model":"llama3",)"
                        R"("has_key":true,"checked":false,"is_default":false,"revision":1,)"
                        R"("context_tokens":0,"concurrency":0})"),
            std::string::npos)
      << r.body;

  // A missing key is allowed on create and is reported as has_key false.
  Json keyless = draft("Keyless");
  keyless.erase("key");
  EXPECT_EQ(created(keyless)["has_key"], false);
  auto listed = client_.get(kBase);
  EXPECT_EQ(listed.body.find("sk-local"), std::string::npos);
  ASSERT_EQ(jsonOf(listed).size(), 2u);
  // The list gives the older configuration first, with the same members as the reply to its
  // create.
  EXPECT_EQ(jsonOf(listed)[0], config);
}

TEST_F(AIConfigurationsAPI, RefusesBadBodiesAndThe33rdConfiguration) {
  Json bad = draft();
  // One below the lowest accepted context, to show that the validator's message reaches the client
  // unchanged.
  bad["context_tokens"] = 2047;
  expectAIError(create(bad), "context window must be from 2048 to 16777216 tokens");
  bad = draft();
  bad["url"] = "https://user:pw@api.example.com/v1";
  expectAIError(create(bad),
                "enter an HTTP or HTTPS API base URL without credentials, query, or fragment");

  // Unknown members are refused, not ignored. Bodies that cannot be read as a configuration get
  // "invalid_request", unlike readable ones with bad values.
  Json unknown = draft();
  unknown["temperature"] = 0.2;
  EXPECT_EQ(jsonOf(create(unknown))["code"], "invalid_request");
  Json wrongType = draft();
  wrongType["key"] = 42;
  EXPECT_EQ(jsonOf(create(wrongType))["code"], "invalid_request");
  Json large = draft();
  // The name alone is as long as the body limit, so the JSON around it takes the body over.
  large["name"] = std::string(kAIConfigurationBodyLimit, 'n');
  EXPECT_EQ(jsonOf(create(large))["code"], "invalid_request");
  // None of the refused bodies left a row, so the loop below starts from zero.
  EXPECT_EQ(client_.get(kBase).body, "[]\n");

  // Fills c0 to c31, which is 32 configurations; c32 is then the first one too many.
  for (int i = 0; i < 32; ++i) created(draft("c" + std::to_string(i)));
  expectAIError(create(draft("c32")), "configuration could not be saved; reload before editing");
  EXPECT_EQ(jsonOf(client_.get(kBase)).size(), 32u);
}

TEST_F(AIConfigurationsAPI, UpdatesKeepCheckedOnlyWhileTheProvedSettingsHold) {
  const Json config = created();
  const std::string id = config["id"];
  markChecked(config);

  struct Step {
    const char* what;
    std::function<void(Json&)> change;
    bool checked;
  };
  const Step steps[] = {
      {"name only", [](Json& b) { b["name"] = "Renamed"; }, true},
      {"key absent", [](Json& b) { b.erase("key"); }, true},
      {"key null", [](Json& b) { b["key"] = nullptr; }, true},
      {"same key again", [](Json& b) { b["key"] = "sk-local"; }, true},
      {"context and concurrency", [](Json& b) {
         b["context_tokens"] = 8192;
         b["concurrency"] = 2;
       }, true},
      {"other model", [](Json& b) { b["model"] = "qwen3"; }, false},
  };
  // Each accepted update raises the revision by one. The first step sends 1 and expects 2, the
  // next sends 2, and so on.
  int64_t revision = 1;
  Json body = draft();
  for (const Step& step : steps) {
    step.change(body);
    body["revision"] = revision;
    auto r = update(id, body);
    ASSERT_EQ(r.status, 200) << step.what << ": " << r.body;
    EXPECT_EQ(jsonOf(r)["checked"], step.checked) << step.what;
    EXPECT_EQ(jsonOf(r)["revision"], ++revision) << step.what;
    if (!step.checked) break;
    // Starting again from the draft undoes the last step's change, so changes do not pile up in
    // the body.
    body = draft();
  }

  struct Change {
    const char* what;
    std::function<void(Json&)> change;
  };
  for (const Change& c : {Change{"other key", [](Json& b) { b["key"] = "sk-other"; }},
                          Change{"removed key", [](Json& b) { b["key"] = ""; }},
                          Change{"other profile", [](Json& b) { b["output_profile"] = "json_schema"; }},
                          Change{"other path", [](Json& b) { b["url"] = "http://127.0.0.1:11434/v2"; }}}) {
    // Back to checked under the last settings, then one change.
    Json fresh = stored(id);
    // The round before cleared the flag, so it is set again; otherwise a false at the end would
    // prove nothing.
    markChecked(fresh);
    Json b = draft();
    b["model"] = "qwen3";
    // Without a key member the stored key stays, such as "sk-other" when the "removed key" round
    // begins.
    b.erase("key");
    // In the first round these two differ from the stored zeros. That does no harm, as the steps
    // above show that they leave the flag alone.
    b["context_tokens"] = 8192;
    b["concurrency"] = 2;
    c.change(b);
    b["revision"] = fresh["revision"];
    auto r = update(id, b);
    ASSERT_EQ(r.status, 200) << c.what << ": " << r.body;
    EXPECT_EQ(jsonOf(r)["checked"], false) << c.what;
  }
}

TEST_F(AIConfigurationsAPI, StaleRevisionsAndMissingOrInvalidIDsChangeNothing) {
  const Json config = created();
  const std::string id = config["id"];
  Json body = draft("First");
  body["revision"] = 1;
  ASSERT_EQ(update(id, body).status, 200);
  // The body still carries revision 1, but the first update moved the row to 2.
  body["name"] = "Stale";
  expectAIError(update(id, body), "configuration could not be saved; reload before editing");
  EXPECT_EQ(stored(id)["name"], "First");
  EXPECT_EQ(stored(id)["revision"], 2);

  // A well-formed ID that matches nothing gets a different message from the malformed ones below,
  // which fail on a dot and on a length of 65.
  expectAIError(update("0123456789abcdef0123456789abcdef", body), "configuration not found");
  expectAIError(update("bad.id", body), "invalid configuration ID");
  expectAIError(update(std::string(65, 'a'), body), "invalid configuration ID");
}

TEST_F(AIConfigurationsAPI, TheStoredKeyNeverGoesToAnotherOrigin) {
  const Json config = created();
  const std::string id = config["id"];
  markChecked(config);
  Json body = draft();
  body.erase("key");
  body["revision"] = 1;

  for (const char* url : {"http://attacker.example:11434/v1", "https://127.0.0.1:11434/v1",
                          "http://127.0.0.1:8080/v1", "http://[::1]:11434/v1"}) {
    body["url"] = url;
    expectAIError(update(id, body), std::string(ai::kMsgKeyForNewOrigin));
    // A null key means the same as no key, so it cannot be used to get past the rule.
    body["key"] = nullptr;
    expectAIError(update(id, body), std::string(ai::kMsgKeyForNewOrigin));
    body.erase("key");
  }
  // Eight refusals, two for each URL, used up no revision and left the check in place.
  EXPECT_EQ(stored(id)["revision"], 1);
  EXPECT_EQ(stored(id)["checked"], true);

  // Same origin, another path: the key stays (the check does not).
  body["url"] = "http://127.0.0.1:11434/ollama/v1";
  auto samePlace = update(id, body);
  ASSERT_EQ(samePlace.status, 200) << samePlace.body;
  EXPECT_EQ(jsonOf(samePlace)["has_key"], true);
  EXPECT_EQ(jsonOf(samePlace)["checked"], false);

  // Bringing a key (even an empty one) for the new origin is fine.
  body["url"] = "https://api.example.com/v1";
  body["key"] = "sk-new";
  // The change of path above moved the row from 1 to 2. Each accepted update below adds one more,
  // hence 3 and then 4.
  body["revision"] = 2;
  ASSERT_EQ(update(id, body).status, 200);
  body["url"] = "http://10.0.0.5/v1";
  body["key"] = "";
  body["revision"] = 3;
  auto cleared = update(id, body);
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(jsonOf(cleared)["has_key"], false);
  // Without a stored key there is nothing to protect.
  body.erase("key");
  body["url"] = "http://10.0.0.6/v1";
  body["revision"] = 4;
  EXPECT_EQ(update(id, body).status, 200);
  // The API shows only has_key, so the key itself has to be read from the store.
  auto record = store::AIConfiguration(*server_.app().db, id);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->key, "");
}

TEST_F(AIConfigurationsAPI, TestTokensThisServerDidNotIssueAreRefused) {
  Json body = draft();
  body["test_token"] = "0123456789abcdef0123456789abcdef.9999999999." + std::string(64, 'a');
  expectAIError(create(body),
                "configuration changed or its test expired; test it again before saving");
  // A refused token stops the create. It does not fall back to saving an unchecked configuration,
  // which is what the same body without a token would give.
  EXPECT_EQ(client_.get(kBase).body, "[]\n");
}

TEST_F(AIConfigurationsAPI, DefaultNeedsACheckDeleteIsIdempotentAndActionsAreKnown) {
  const Json first = created();
  const Json second = created(draft("Second"));
  const std::string id = first["id"];

  auto unchecked = action("POST", id + "/default");
  expectAIError(unchecked, "check this configuration before choosing it as default");
  // An ID that does not exist gets the same answer as an unchecked configuration.
  expectAIError(action("POST", "0123456789abcdef0123456789abcdef/default"),
                "check this configuration before choosing it as default");

  markChecked(first);  // the first check also makes it the default
  // The second check leaves the default with the first, so the request below really has to move
  // it.
  markChecked(second);
  auto made = action("POST", std::string(second["id"]) + "/default");
  EXPECT_EQ(made.status, 204) << made.body;
  EXPECT_EQ(stored(second["id"])["is_default"], true);
  EXPECT_EQ(stored(id)["is_default"], false);

  auto rename = action("POST", id + "/rename");
  EXPECT_EQ(rename.status, 404);
  EXPECT_EQ(rename.body, "404 page not found\n");
  // The ID is checked before the action name, so a bad ID with an unknown action gives 400 and not
  // 404.
  expectAIError(action("POST", "bad.id/rename"), "invalid configuration ID");
  expectAIError(action("DELETE", "bad.id"), "invalid configuration ID");

  EXPECT_EQ(action("DELETE", id).status, 204);
  // The row is already gone, and deleting it again still succeeds.
  EXPECT_EQ(action("DELETE", id).status, 204);
  EXPECT_TRUE(stored(id).is_null());
}

TEST_F(AIConfigurationsAPI, StorageFailuresAreReportedWithoutTheirCause) {
  const Json config = created();
  {
    // Renaming the table makes later reads of it fail. The block ends the connection's life before
    // the requests below are sent.
    store::Conn conn = server_.app().db->conn();
    ASSERT_TRUE(conn.exec("ALTER TABLE ai_models RENAME TO ai_models_away").ok());
  }
  auto listed = client_.get(kBase);
  EXPECT_EQ(listed.status, 500);
  EXPECT_EQ(jsonOf(listed)["code"], "ai_storage_failed");
  EXPECT_EQ(jsonOf(listed)["error"], "could not load AI configurations");

  Json body = draft();
  body["revision"] = 1;
  auto updated = update(config["id"], body);
  // An update loads the stored configuration first and fails there. The message is the same as for
  // the list, but the status is 400 where the list gives 500.
  expectAIError(updated, "could not load AI configurations");
  // The table name stands for the database's own error text, which must not reach the client.
  EXPECT_EQ(updated.body.find("ai_models"), std::string::npos);
}

TEST_F(AIConfigurationsAPI, ChangesAnnounceThemselves) {
  testing::SSEStream stream(client_);
  // Waiting for this first event makes sure the stream is open before anything changes; a change
  // made earlier could be missed.
  ASSERT_TRUE(stream.nextNamed("server"));
  const Json config = created();
  auto change = stream.nextNamed("change");
  ASSERT_TRUE(change);
  // The hint carries no ID or content, so a client has to fetch the list again to learn what
  // changed.
  EXPECT_EQ(change->data, R"({"type":"ai"})");
  ASSERT_EQ(action("DELETE", config["id"]).status, 204);
  change = stream.nextNamed("change");
  ASSERT_TRUE(change);
  EXPECT_EQ(change->data, R"({"type":"ai"})");
}

}  // namespace
}  // namespace tarn::server
