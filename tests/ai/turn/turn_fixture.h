// A provider pointed at the scripted fake endpoint, and a model call that records
// each attempt's usage verdict instead of writing a ledger row.
#pragma once

#include <gtest/gtest.h>

#include "ai/turn/feedback.h"
#include "support/fake_provider.h"

namespace tarn::ai {

class FakeModelTest : public ::testing::Test {
 protected:
  static constexpr const char* kPath = "/v1/chat/completions";

  static void SetUpTestSuite() { fake_ = new testing::FakeProvider(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(fake_->started());
    fake_->reset();
    ProviderOptions o;
    o.debugFromEnvironment = false;
    o.debug = std::make_shared<DebugSink>([this](std::string_view line) {
      debugLines_.emplace_back(line);
    });
    provider_ = std::make_unique<Provider>(o);
    config_.id = "cfg";
    config_.url = fake_->url("/v1");
    config_.model = "m";
    config_.contextTokens = 65536;
  }

  static std::string envelope(const std::string& content) {
    return R"({"choices":[{"message":{"content":)" + Json(content).dump() +
           R"(},"finish_reason":"stop"}]})";
  }
  // Queues model texts; the last keeps answering.
  void replies(const std::vector<std::string>& texts) {
    std::vector<Json> out;
    for (const std::string& t : texts)
      out.push_back(testing::fakeReply(200, {{"Content-Type", "application/json"}}, {envelope(t)}));
    fake_->script(kPath, out);
  }
  // The message lists the endpoint received, in order.
  std::vector<Json> sentMessages() const {
    std::vector<Json> out;
    for (const Json& r : fake_->requests()) {
      if (r["path"] != kPath) continue;
      out.push_back(Json::parse(r["body"].get<std::string>())["messages"]);
    }
    return out;
  }
  // The request document of the last user message of one sent request.
  static Json lastDocument(const Json& messages) {
    return Json::parse(messages.back()["content"].get<std::string>());
  }

  FeedbackCall call() {
    FeedbackCall c;
    c.provider = provider_.get();
    c.config = config_;
    c.turnID = "turn-1";
    c.call = [this](const CallContext& ctx, const ModelRequest& request,
                    const Configuration& config) {
      RecordedCall out;
      out.completion = provider_->complete(ctx, request, 0, config);
      if (!out.completion.ok()) {
        verdicts_.push_back(std::string(aiCallOutcome(out.completion.error)));
        return out;
      }
      out.finish = [this](const std::optional<Error>& verdict) {
        verdicts_.push_back(std::string(aiCallOutcome(verdict)));
        return okStatus();
      };
      return out;
    };
    return c;
  }

  std::unique_ptr<Provider> provider_;
  Configuration config_;
  std::vector<std::string> verdicts_;  // one per attempt
  std::vector<std::string> debugLines_;
  static testing::FakeProvider* fake_;
};

inline testing::FakeProvider* FakeModelTest::fake_ = nullptr;

}  // namespace tarn::ai
