// AI sessions over real HTTP: opening one on a note with the checked default
// configuration, its view, owners, the session limit, context and rebase actions,
// body limits, and every way a session ends (close, logout, AI switched off, its
// configuration changed).
#include "ai/ai_api_support.h"

namespace tarn::ai {
namespace {

using testing::HttpResponse;
using testing::jsonOf;


class SessionsAPI : public AIAPITest {
 protected:
  void SetUp() override {
    AIAPITest::SetUp();
    config_ = testedAndSaved();
  }
  HttpResponse open(const Json& body, const testing::HttpClient* client = nullptr) {
    return post(kSessions, body, client);
  }
  Json opened(const std::string& text = "hello", const testing::HttpClient* client = nullptr) {
    auto r = open(Json{{"note_id", "note-1"}, {"scope", "note"}, {"text", text}}, client);
    EXPECT_EQ(r.status, 200) << r.body;
    return jsonOf(r);
  }
  HttpResponse act(const std::string& sid, const std::string& action, const Json& body) {
    return post(std::string(kSessions) + "/" + sid + "/" + action, body);
  }
  Json config_;
};

TEST_F(SessionsAPI, OpenViewAndClose) {
  auto r = open(Json{{"note_id", "note-1"}, {"scope", "note"}, {"text", "a\xF0\x9F\x98\x80"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  const Json view = jsonOf(r);
  std::vector<std::string> keys;
  // Member order as the browser reads it (the job is left out while there is none).
  const auto ordered = OrderedJson::parse(r.body);
  for (const auto& item : ordered.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"configuration_id", "thinking_controllable", "id",
                                            "note_id", "scope", "draft", "hunks", "answer",
                                            "version", "can_undo", "changed"}));
  EXPECT_EQ(view["configuration_id"], config_["id"]);
  EXPECT_EQ(view["draft"], "a\xF0\x9F\x98\x80");
  EXPECT_EQ(view["version"], 0);
  const std::string sid = view["id"];
  EXPECT_EQ(sid.size(), 32u);

  auto got = client_.get(std::string(kSessions) + "/" + sid);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(jsonOf(got)["id"], sid);

  EXPECT_EQ(testing::sendJSON(client_, "DELETE", std::string(kSessions) + "/" + sid, "").status,
            204);
  expectAIError(client_.get(std::string(kSessions) + "/" + sid), kMsgSessionUnavailable);
  // Closing what is gone is still 204.
  EXPECT_EQ(testing::sendJSON(client_, "DELETE", std::string(kSessions) + "/" + sid, "").status,
            204);
}

TEST_F(SessionsAPI, RefusalsOfCreate) {
  struct Case {
    const char* name;
    Json body;
    std::string message;
  };
  const Case cases[] = {
      {"bad note ID", Json{{"note_id", "../x"}, {"scope", "note"}, {"text", ""}},
       "invalid note ID"},
      {"scope none with text", Json{{"note_id", "n"}, {"scope", "none"}, {"text", "x"}},
       std::string(kMsgInvalidScope)},
      {"NUL", Json{{"note_id", "n"}, {"scope", "note"}, {"text", std::string("a\0b", 3)}},
       std::string(kMsgInvalidScope)},
      {"1 MiB and a byte", Json{{"note_id", "n"}, {"scope", "note"},
                                {"text", std::string(1048577, 'a')}},
       std::string(kMsgInvalidScope)},
  };
  for (const Case& c : cases) expectAIError(open(c.body), c.message);

  // 1 MiB + 1 byte of text escaped into a body of about 6 MiB: read, then refused.
  std::string escaped = "\"";
  escaped.reserve(6291470);
  for (int i = 0; i < 1048577; ++i) escaped += "\\u0001";
  escaped += "\"";
  std::string big = R"({"note_id":"n","scope":"note","text":)" + escaped + "}";
  ASSERT_LT(big.size(), 6295552u);
  expectAIError(testing::sendJSON(client_, "POST", kSessions, big), kMsgInvalidScope);
  // Beyond the body limit: refused before decoding.
  std::string huge = R"({"note_id":"n","scope":"note","text":")" + std::string(6295552, 'a') + "\"}";
  const auto tooBig = testing::sendJSON(client_, "POST", kSessions, huge);
  EXPECT_GE(tooBig.status, 400);
  EXPECT_LT(tooBig.status, 500);

  // Without a checked default there is nothing to open a session with.
  ASSERT_EQ(testing::sendJSON(client_, "DELETE",
                              "/api/ai/configurations/" + config_["id"].get<std::string>(), "")
                .status,
            204);
  expectAIError(open(Json{{"note_id", "n"}, {"scope", "none"}, {"text", ""}}),
                "check a configuration and set it as default in AI preferences");
}

TEST_F(SessionsAPI, OwnersAndTheSessionLimit) {
  testing::HttpClient other = testing::signedInClient(server_);
  const Json mine = opened();
  const std::string path = std::string(kSessions) + "/" + mine["id"].get<std::string>();
  expectAIError(other.get(path), kMsgSessionUnavailable);
  EXPECT_EQ(testing::sendJSON(other, "DELETE", path, "").status, 204);
  expectAIError(testing::sendJSON(other, "POST", path + "/context",
                                  Json{{"version", 0}, {"scope", "note"}, {"text", "x"}}.dump()),
                kMsgSessionUnavailable);
  EXPECT_EQ(client_.get(path).status, 200);

  for (int i = 0; i < 3; ++i) opened("x", &other);
  expectAIError(open(Json{{"note_id", "n"}, {"scope", "none"}, {"text", ""}}),
                kMsgTooManySessions);

  // Logging out ends that login's sessions and makes room.
  ASSERT_EQ(other.post("/api/logout", "").status, 204);
  EXPECT_EQ(server_.app().aiManager->sessionCount(), 1u);
  EXPECT_EQ(client_.get(path).status, 200);
}

TEST_F(SessionsAPI, ContextRebaseAndConfigurationActions) {
  const Json view = opened("one two three");
  const std::string sid = view["id"];

  auto changed = act(sid, "context", Json{{"version", 0}, {"scope", "selection"}, {"text", "two"}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(jsonOf(changed)["version"], 1);
  // The same request again answers the same view.
  auto retried = act(sid, "context", Json{{"version", 0}, {"scope", "selection"}, {"text", "two"}});
  ASSERT_EQ(retried.status, 200) << retried.body;
  EXPECT_EQ(jsonOf(retried)["version"], 1);
  expectAIError(act(sid, "context", Json{{"version", 0}, {"scope", "note"}, {"text", "three"}}),
                kMsgDraftChanged);

  auto rebased = act(sid, "rebase", Json{{"version", 1}, {"text", "two!"}});
  ASSERT_EQ(rebased.status, 200) << rebased.body;
  EXPECT_EQ(jsonOf(rebased)["draft"], "two!");
  EXPECT_EQ(jsonOf(rebased)["version"], 2);

  // The same configuration: nothing changes.
  auto same = act(sid, "configuration", Json{{"version", 2}, {"configuration_id", config_["id"]}});
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(jsonOf(same)["version"], 2);
  expectAIError(act(sid, "configuration", Json{{"version", 2}, {"configuration_id", "nosuch"}}),
                "check this provider in AI preferences before using it");

  // Unknown actions and members.
  auto unknown = act(sid, "dance", Json::object());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");
  EXPECT_EQ(act(sid, "context", Json{{"colour", "red"}}).status, 400);
  expectAIError(act("nosuchsession", "context", Json{{"version", 0}, {"scope", "none"}}),
                kMsgSessionUnavailable);
  expectAIError(client_.get(std::string(kSessions) + "/bad..id"), "invalid session ID");
}

TEST_F(SessionsAPI, SessionsEndWithAIOrTheirConfiguration) {
  const std::string sid = opened()["id"];
  const std::string path = std::string(kSessions) + "/" + sid;

  // Saving the configuration again ends the sessions that use it.
  Json update = createBody(draft());
  update["revision"] = config_["revision"];
  update.erase("key");
  auto saved = testing::sendJSON(client_, "PUT",
                                 "/api/ai/configurations/" + config_["id"].get<std::string>(),
                                 update.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  expectAIError(client_.get(path), kMsgSessionUnavailable);

  // Switching AI off: 403 on every route, and the sessions are gone when it returns.
  const std::string another = opened()["id"];
  setAIEnabled(false);
  auto off = client_.get(std::string(kSessions) + "/" + another);
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(jsonOf(off)["code"], "ai_disabled");
  EXPECT_EQ(server_.app().aiManager, nullptr);
  setAIEnabled(true);
  expectAIError(client_.get(std::string(kSessions) + "/" + another), kMsgSessionUnavailable);
}

}  // namespace
}  // namespace tarn::ai
