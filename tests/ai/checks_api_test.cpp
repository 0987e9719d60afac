// Configuration tests, checks and the advertised provider over real HTTP against the
// fake endpoint: test tokens and their refusals, usage rows, the first check becoming
// the default, a failed check taking a configuration out of use.
#include <thread>

#include "ai/ai_api_support.h"
#include "ai/provider/debug_log.h"
#include "store/ai_usage.h"
#include "support/vault_fixture.h"

namespace tarn::ai {
namespace {

using testing::jsonOf;

constexpr const char* kTest = "/api/ai/configurations/test";

std::string usageIDOf(const std::string& token) { return token.substr(0, token.find('.')); }

class ChecksAPI : public AIAPITest {
 protected:
  store::AIUsageRow usage(const std::string& id) {
    auto row = store::AIUsage(*server_.app().db, id);
    EXPECT_TRUE(row.ok()) << id;
    return row.ok() ? *row : store::AIUsageRow{};
  }
};

TEST_F(ChecksAPI, TestThenSaveMakesTheFirstDefaultAndTurnsTheTestIntoACheck) {
  auto tested = post(kTest, draft());
  ASSERT_EQ(tested.status, 200) << tested.body;
  const Json reply = jsonOf(tested);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["thinking_controllable"], false);
  EXPECT_EQ(reply["reported_context_tokens"], 0);
  EXPECT_EQ(reply["default_context_tokens"], 32768);
  const std::string token = reply["test_token"];
  const std::string usageID = usageIDOf(token);
  EXPECT_EQ(usage(usageID).start.configurationID, "draft_" + usageID);
  EXPECT_EQ(usage(usageID).start.kind, "test");
  EXPECT_EQ(usage(usageID).outcome, "success");

  // The model was asked for a prompt-only answer with a reply limit.
  Json body;
  for (const Json& sent : fake_->requests())
    if (sent["path"] == kCompletions) body = Json::parse(sent["body"].get<std::string>());
  EXPECT_EQ(body["max_tokens"], 2048);
  EXPECT_EQ(body["messages"][1]["content"], "Run the configuration test.");

  auto saved = post("/api/ai/configurations", createBody(draft(), token));
  ASSERT_EQ(saved.status, 200) << saved.body;
  const Json config = jsonOf(saved);
  EXPECT_EQ(config["checked"], true);
  EXPECT_EQ(config["is_default"], true);
  EXPECT_EQ(usage(usageID).start.kind, "check");
  EXPECT_EQ(usage(usageID).start.configurationID, config["id"]);

  // The same token again: the test is spent.
  auto again = post("/api/ai/configurations", createBody(draft("Again"), token));
  EXPECT_EQ(again.status, 400) << again.body;

  // A second checked configuration does not take the default.
  const Json second = testedAndSaved("Second");
  EXPECT_EQ(second["checked"], true);
  EXPECT_EQ(second["is_default"], false);
}

TEST_F(ChecksAPI, TokensAreRefusedWhenAnythingChanged) {
  struct Case {
    const char* name;
    std::function<void(Json& body, std::string& token)> change;
  };
  testing::HttpClient otherLogin = testing::signedInClient(server_);
  const Case cases[] = {
      {"URL changed", [](Json& b, std::string&) { b["url"] = fake_->url("/v2"); }},
      {"key changed", [](Json& b, std::string&) { b["key"] = "sk-other"; }},
      {"model changed", [](Json& b, std::string&) { b["model"] = "other"; }},
      {"signature changed",
       [](Json&, std::string& t) { t.back() = t.back() == 'a' ? 'b' : 'a'; }},
      {"not a token", [](Json&, std::string& t) { t = "x.y.z"; }},
  };
  for (const Case& c : cases) {
    std::string token = jsonOf(post(kTest, draft()))["test_token"];
    Json body = createBody(draft(), "");
    c.change(body, token);
    body["test_token"] = token;
    expectAIError(post("/api/ai/configurations", body), kMsgTestExpired);
  }

  // A token made for another login.
  const std::string theirs = jsonOf(post(kTest, draft(), &otherLogin))["test_token"];
  expectAIError(post("/api/ai/configurations", createBody(draft(), theirs)), kMsgTestExpired);

  // AI switched off and on again: a new manager, a new key.
  const std::string before = jsonOf(post(kTest, draft()))["test_token"];
  setAIEnabled(false);
  setAIEnabled(true);
  expectAIError(post("/api/ai/configurations", createBody(draft(), before)), kMsgTestExpired);

  // A restart.
  const std::string beforeRestart = jsonOf(post(kTest, draft()))["test_token"];
  server_.restart();
  client_ = testing::signedInClient(server_);
  expectAIError(post("/api/ai/configurations", createBody(draft(), beforeRestart)),
                kMsgTestExpired);
}

TEST_F(ChecksAPI, TestFailuresAndLocalRefusals) {
  answerWith(R"({"answer":"Ready","changes":[{"id":"b0_0","before":"a","after":"b"}]})");
  auto edits = post(kTest, draft());
  expectAIError(edits, "model returned edits for a prompt-only test");

  answerWith("not json at all");
  auto garbage = post(kTest, draft());
  EXPECT_EQ(garbage.status, 400) << garbage.body;

  // Local checks fail before anything is sent.
  fake_->reset();
  Json bad = draft();
  bad["url"] = "ftp://example.test";
  EXPECT_EQ(post(kTest, bad).status, 400);
  bad = draft();
  bad["id"] = "../x";
  expectAIError(post(kTest, bad), "invalid configuration ID");
  bad["id"] = "nosuchconfiguration";
  expectAIError(post(kTest, bad), "configuration changed; reload it before testing");
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(ChecksAPI, TestOfAStoredConfigurationKeepsItsKeyOnItsOrigin) {
  const Json stored = testedAndSaved();
  Json body = draft();
  body["id"] = stored["id"];
  body["revision"] = stored["revision"];
  body.erase("key");
  ASSERT_EQ(post(kTest, body).status, 200);
  for (const Json& sent : fake_->requests())
    EXPECT_EQ(sent["headers"]["authorization"], "Bearer sk-local") << sent["path"];

  // Another port: the stored key stays home unless the body brings one.
  fake_->reset();
  body["url"] = "http://127.0.0.1:9/v1";
  expectAIError(post(kTest, body), kMsgKeyForNewOrigin);
  EXPECT_TRUE(fake_->requests().empty());
  body["revision"] = 99;
  body["url"] = fake_->url("/v1");
  expectAIError(post(kTest, body), "configuration changed; reload it before testing");
}

TEST_F(ChecksAPI, ChecksMarkOrTakeOutOfUse) {
  // Saved without a test: unchecked.
  auto created = post("/api/ai/configurations", createBody(draft()));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = jsonOf(created)["id"];
  const std::string checkPath = "/api/ai/configurations/" + id + "/check";

  auto checked = post(checkPath, Json::object());
  ASSERT_EQ(checked.status, 200) << checked.body;
  EXPECT_EQ(jsonOf(checked), Json({{"ok", true}}));
  Json listed = jsonOf(client_.get("/api/ai/configurations"))[0];
  EXPECT_EQ(listed["checked"], true);
  EXPECT_EQ(listed["is_default"], true);

  auto capabilities = jsonOf(client_.get("/api/ai/capabilities"));
  EXPECT_EQ(capabilities["provider_name"], "Local (fake-model)");

  // A session on it ends when a check fails.
  auto session = post("/api/ai/sessions", Json{{"note_id", "n1"}, {"scope", "none"}, {"text", ""}});
  ASSERT_EQ(session.status, 200) << session.body;
  answerWith("{}", 500);
  auto failed = post(checkPath, Json::object());
  EXPECT_EQ(failed.status, 400);
  listed = jsonOf(client_.get("/api/ai/configurations"))[0];
  EXPECT_EQ(listed["checked"], false);
  expectAIError(client_.get("/api/ai/sessions/" + jsonOf(session)["id"].get<std::string>()),
                kMsgSessionUnavailable);

  expectAIError(post("/api/ai/configurations/nosuch/check", Json::object()),
                "configuration not found");
  expectAIError(post("/api/ai/configurations/bad..id/check", Json::object()),
                "invalid configuration ID");
}

// A model whose reasoning can be switched is tested with reasoning off.
TEST_F(ChecksAPI, TestSwitchesReasoningOffWhereItCan) {
  const Json show = {{"capabilities", {"completion", "thinking"}},
                     {"details", {{"family", "qwen3"}}},
                     {"thinking", {{"values", {false, "low", "high"}}, {"default", "high"}}}};
  fake_->script("/api/show",
                {testing::fakeReply(200, {{"Content-Type", "application/json"}}, {show.dump()})});
  auto tested = post(kTest, draft());
  ASSERT_EQ(tested.status, 200) << tested.body;
  EXPECT_EQ(jsonOf(tested)["thinking_controllable"], true);
  Json body;
  for (const Json& sent : fake_->requests())
    if (sent["path"] == kCompletions) body = Json::parse(sent["body"].get<std::string>());
  EXPECT_EQ(body["reasoning_effort"], "none");
}

// A check cut short by its own client leaves the configuration in use: only the
// model's failure may take it out.
TEST_F(ChecksAPI, ACheckAbandonedByItsClientUnchecksNothing) {
  const Json stored = testedAndSaved();
  fake_->script(kCompletions, {testing::fakeReply(200, {{"Content-Type", "text/event-stream"}},
                                                  {}, "hang")});
  testing::HttpRequest req;
  req.method = "POST";
  req.target = "/api/ai/configurations/" + stored["id"].get<std::string>() + "/check";
  req.body = "{}";
  req.headers = {{"Content-Type", "application/json"}};
  const testing::HttpClient impatient = client_;
  EXPECT_EQ(impatient.send(req, std::chrono::milliseconds(300)).status, 0);

  // The server notices the client left, closes the row as cancelled and keeps the
  // configuration checked.
  std::optional<store::AIUsageRow> row;
  for (int i = 0; i < 100 && !row; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto conn = server_.app().db->conn();
    (void)conn.prepare("SELECT id FROM ai_usage WHERE kind = 'check' AND configuration_id = ? "
                       "AND outcome NOT IN ('started', 'success')")
        .bind(stored["id"].get<std::string>())
        .one([&](const store::Stmt& s) { row = store::AIUsageRow{}; row->start.id = s.text(0); });
  }
  ASSERT_TRUE(row) << "the abandoned check was never closed";
  EXPECT_EQ(usage(row->start.id).outcome, "cancelled");
  EXPECT_EQ(jsonOf(client_.get("/api/ai/configurations"))[0]["checked"], true);
}

// The manager's provider keeps note text out of the debug log while the vault is
// encrypted, and logs bodies otherwise.
TEST_F(ChecksAPI, DebugLogHidesBodiesWhileTheVaultIsEncrypted) {
  struct Case {
    const char* name;
    std::optional<std::string> vaultMode;
    bool bodiesLogged;
  };
  const Case cases[] = {{"no vault", std::nullopt, true}, {"encrypted", "encrypted", false}};
  for (const Case& c : cases) {
    setAIEnabled(false);  // the next request makes a fresh manager with this sink
    setAIEnabled(true);
    auto lines = std::make_shared<std::vector<std::string>>();
    auto sink = std::make_shared<DebugSink>(
        [lines](std::string_view line) { lines->emplace_back(line); });
    server_.app().aiManagerOptions = [sink](ManagerOptions& o) {
      o.provider.debugFromEnvironment = false;
      o.provider.debug = sink;
    };
    if (c.vaultMode) {
      testing::VaultFixture vault;
      vault.mode = *c.vaultMode;
      ASSERT_TRUE(testing::writeVaultConfig(*server_.app().db, vault).ok()) << c.name;
    }
    ASSERT_EQ(post(kTest, draft()).status, 200) << c.name;
    std::string log;
    for (const auto& line : *lines) log += line + "\n";
    EXPECT_FALSE(log.empty()) << c.name;
    EXPECT_EQ(log.find("Run the configuration test.") != std::string::npos, c.bodiesLogged)
        << c.name << "\n" << log;
    EXPECT_EQ(log.find("sk-local"), std::string::npos) << c.name;
  }
}

TEST_F(ChecksAPI, CapabilitiesWithoutACheckedDefault) {
  const Json reply = jsonOf(client_.get("/api/ai/capabilities"));
  EXPECT_EQ(reply, Json({{"provider_name", "your configured AI provider"},
                         {"thinking_controllable", false}}));
}

TEST_F(ChecksAPI, TestsWaitForNoSlotTheyCannotHave) {
  // With every slot held, a test is refused at once and sends nothing.
  auto manager = server_.app().aiManager;
  ASSERT_EQ(post(kTest, draft()).status, 200);  // makes the manager
  manager = server_.app().aiManager;
  ASSERT_TRUE(manager);
  std::vector<SlotRelease> held;
  while (true) {
    auto slot = manager->checkSlot();
    if (!slot.ok()) break;
    held.push_back(std::move(*slot));
  }
  fake_->reset();
  expectAIError(post(kTest, draft()), kMsgInProgress);
  EXPECT_TRUE(fake_->requests().empty());
}

}  // namespace
}  // namespace tarn::ai
