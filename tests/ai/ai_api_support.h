// The AI HTTP tests' fixture: the real server with AI switched on, one signed-in
// client, and the scripted fake endpoint, shared by the suite, answering completions
// with "Ready" unless a test scripts otherwise.
#pragma once

#include <gtest/gtest.h>

#include "ai/session/manager.h"
#include "server/app.h"
#include "server/notes_api_support.h"
#include "support/fake_provider.h"

namespace tarn::ai {

inline constexpr const char* kCompletions = "/v1/chat/completions";
inline constexpr const char* kSessions = "/api/ai/sessions";

inline std::string completionEnvelope(const std::string& content) {
  return R"({"choices":[{"message":{"content":)" + Json(content).dump() +
         R"(},"finish_reason":"stop"}]})";
}

class AIAPITest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new testing::FakeProvider(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  AIAPITest() : client_(testing::signedInClient(server_)) {}

  void SetUp() override {
    ASSERT_TRUE(fake_->started());
    fake_->reset();
    answerWith(R"({"answer":"Ready","changes":[]})");
    server_.app().aiManagerOptions = [](ManagerOptions& o) {
      o.provider.debugFromEnvironment = false;
      o.sweepEvery = std::chrono::milliseconds(0);
    };
    setAIEnabled(true);
  }

  // The request documents the endpoint received, in order: the JSON each completion
  // request carried as its last message.
  static std::vector<Json> documents() {
    std::vector<Json> out;
    for (const Json& r : fake_->requests()) {
      if (r["path"] != kCompletions) continue;
      const Json body = Json::parse(r["body"].get<std::string>());
      out.push_back(Json::parse(body["messages"].back()["content"].get<std::string>()));
    }
    return out;
  }

  static void answerWith(const std::string& content, int status = 200) {
    fake_->script(kCompletions, {testing::fakeReply(status, {{"Content-Type", "application/json"}},
                                                    {completionEnvelope(content)})});
  }

  void setAIEnabled(bool on, testing::HttpClient* client = nullptr) {
    testing::HttpClient& c = client ? *client : client_;
    Json prefs = testing::jsonOf(c.get("/api/prefs"));
    prefs["aiEnabled"] = on;
    auto saved = testing::sendJSON(c, "PATCH", "/api/prefs", prefs.dump());
    ASSERT_EQ(saved.status, 200) << saved.body;
  }

  static Json draft(const std::string& name = "Local") {
    return Json{{"output_profile", ""}, {"id", ""},         {"name", name},
                       {"url", fake_->url("/v1")}, {"key", "sk-local"}, {"model", "fake-model"},
                       {"revision", 0},         {"context_tokens", 0}, {"concurrency", 0}};
  }
  // The draft as a create body: no ID, and the test token when given.
  static Json createBody(Json body, const std::string& token = "") {
    body.erase("id");
    if (!token.empty()) body["test_token"] = token;
    return body;
  }

  testing::HttpResponse post(const std::string& path, const Json& body,
                             const testing::HttpClient* client = nullptr) {
    return testing::sendJSON(client ? *client : client_, "POST", path, body.dump());
  }

  // Tests a draft, saves it with its token and returns the stored configuration.
  Json testedAndSaved(const std::string& name = "Local") {
    auto tested = post("/api/ai/configurations/test", draft(name));
    EXPECT_EQ(tested.status, 200) << tested.body;
    auto saved = post("/api/ai/configurations",
                      createBody(draft(name), testing::jsonOf(tested)["test_token"]));
    EXPECT_EQ(saved.status, 200) << saved.body;
    return testing::jsonOf(saved);
  }

  static void expectAIError(const testing::HttpResponse& r, std::string_view message) {
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(testing::jsonOf(r)["code"], "ai_request_failed") << r.body;
    EXPECT_EQ(testing::jsonOf(r)["error"], std::string(message)) << r.body;
  }

  testing::TestServer server_;
  testing::HttpClient client_;
  static testing::FakeProvider* fake_;
};

inline testing::FakeProvider* AIAPITest::fake_ = nullptr;

}  // namespace tarn::ai
