// Discovery against the fake endpoint: what is asked, what is cached and for how long
// (failures included), and the limits: the catalogue's 8 MiB, 2 MiB elsewhere, the
// 2-second deadline, redirects not followed.
#include <gtest/gtest.h>

#include "ai/provider/provider.h"
#include "support/fake_provider.h"
#include "support/manual_clock.h"

namespace tarn::ai {
namespace {

using namespace std::chrono_literals;
using testing::fakeReply;
using testing::FakeProvider;

const Json kJSONContentType = {{"Content-Type", "application/json"}};
constexpr const char* kCatalogue = "/api/v1/models";
const std::string kEntry =
    R"({"id":"a/b","supported_parameters":["response_format","structured_outputs","reasoning"],)"
    R"("reasoning":{"mandatory":false}})";

// A catalogue of `fillerBytes` of other entries, then the model's entry.
Json catalogueReply(size_t fillerBytes) {
  const std::string filler = R"({"id":"other/model","pad":")" + std::string(200, 'x') + "\"},";
  const size_t repeat = fillerBytes / filler.size();
  return Json{{"status", 200},
              {"headers", kJSONContentType},
              {"chunks", Json::array({Json{{"data", "{\"data\":["}},
                                      Json{{"data", filler}, {"repeat", repeat}},
                                      Json{{"data", kEntry + "]}"}}})},
              {"end", "finish"}};
}

class DiscoveryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new FakeProvider(/*tls=*/true); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(fake_->started());
    fake_->reset();
  }

  ProviderOptions options() {
    ProviderOptions o;
    o.debugFromEnvironment = false;
    o.connectTo = {"openrouter.ai:443:127.0.0.1:" + std::to_string(fake_->httpsPort())};
    o.caFile = fake_->caFile();
    o.clock = clock_.clock();
    o.discoveryTimeout = 500ms;
    return o;
  }
  static Configuration router(const std::string& model = "a/b") {
    Configuration c;
    c.url = "https://openrouter.ai/api/v1";
    c.model = model;
    c.key = "sk-router";
    return c;
  }
  static Configuration local() {
    Configuration c;
    c.url = fake_->url("/v1");
    c.model = "llama";
    return c;
  }
  static size_t requestsTo(const std::string& path) {
    size_t n = 0;
    for (const Json& r : fake_->requests())
      if (r["path"] == path) ++n;
    return n;
  }

  testing::ManualClock clock_;
  static FakeProvider* fake_;
};
FakeProvider* DiscoveryTest::fake_ = nullptr;

TEST_F(DiscoveryTest, RoutersOwnRoutersAndOddModelsAskNothing) {
  Provider p(options());
  for (const char* model : {"openrouter/auto", "openrouter/free"}) {
    const Capabilities caps = p.discoverCapabilities({}, true, router(model));
    EXPECT_FALSE(caps.structured);
  }
  for (const char* model : {"plain", "a/b/c", "./b", "a/.."}) {
    EXPECT_EQ(p.modelCapacity({}, false, router(model)).tokens, 0) << model;
  }
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(DiscoveryTest, CatalogueIsCachedForFifteenMinutesAndRefreshedOnRequest) {
  fake_->script(kCatalogue, {catalogueReply(1000)});
  Provider p(options());
  const Capabilities caps = p.discoverCapabilities({}, false, router());
  EXPECT_TRUE(caps.structured);
  EXPECT_TRUE(caps.controllable);
  const Json sent = fake_->requests()[0];
  EXPECT_EQ(sent["method"], "GET");
  EXPECT_EQ(sent["headers"]["authorization"], "Bearer sk-router");

  clock_.advance(899s);
  EXPECT_TRUE(p.discoverCapabilities({}, false, router()).structured);
  EXPECT_EQ(requestsTo(kCatalogue), 1u);
  p.discoverCapabilities({}, true, router());
  EXPECT_EQ(requestsTo(kCatalogue), 2u);
  clock_.advance(900s);
  p.discoverCapabilities({}, false, router());
  EXPECT_EQ(requestsTo(kCatalogue), 3u);

  // Another key is another entry.
  Configuration rekeyed = router();
  rekeyed.key = "sk-new";
  p.discoverCapabilities({}, false, rekeyed);
  EXPECT_EQ(requestsTo(kCatalogue), 4u);
}

// The router's per-model listing: each half of author/slug stays one path segment.
TEST_F(DiscoveryTest, RouterCapacityComesFromTheModelsEndpointsListing) {
  const std::string path = "/api/v1/models/my%20lab/m%3Fx%231/endpoints";
  fake_->script(path, {fakeReply(200, kJSONContentType,
                                 {R"({"data":{"id":"my lab/m?x#1","context_length":131072,)"
                                  R"("endpoints":[{"context_length":65536,"max_completion_tokens":4096}],)"
                                  R"("top_provider":{"context_length":0}}})"})});
  Provider p(options());
  const ModelContext capacity = p.modelCapacity({}, false, router("my lab/m?x#1"));
  EXPECT_EQ(capacity.tokens, 65536);
  EXPECT_EQ(capacity.outputTokens, 4096);
  EXPECT_EQ(requestsTo(path), 1u);
  p.modelCapacity({}, false, router("my lab/m?x#1"));
  EXPECT_EQ(requestsTo(path), 1u);  // cached
}

TEST_F(DiscoveryTest, CatalogueLimitIsEightMiB) {
  struct Case {
    const char* name;
    size_t filler;
    bool found;
  };
  const Case cases[] = {
      {"model well inside", 7 * 1048576, true},
      {"model after 8 MiB", 8 * 1048576 + 4096, false},
  };
  for (const Case& c : cases) {
    fake_->reset();
    fake_->script(kCatalogue, {catalogueReply(c.filler)});
    Provider p(options());
    EXPECT_EQ(p.discoverCapabilities({}, true, router()).structured, c.found) << c.name;
  }
}

TEST_F(DiscoveryTest, FailuresAreCachedAsUnknown) {
  struct Case {
    const char* name;
    Json reply;
  };
  const Case cases[] = {
      {"never answers", fakeReply(200, kJSONContentType, {}, "hang")},
      {"redirect", fakeReply(302, {{"Location", "/elsewhere"}}, {})},
      {"server error", fakeReply(500, kJSONContentType, {"{}"})},
      {"cut off", fakeReply(200, kJSONContentType, {"{\"data\":["}, "reset")},
  };
  for (const Case& c : cases) {
    fake_->reset();
    fake_->script(kCatalogue, {c.reply});
    fake_->script("/elsewhere", {catalogueReply(0)});
    Provider p(options());
    const auto started = SteadyClock::now();
    EXPECT_FALSE(p.discoverCapabilities({}, false, router()).structured) << c.name;
    EXPECT_LT(SteadyClock::now() - started, 5s) << c.name;
    EXPECT_FALSE(p.discoverCapabilities({}, false, router()).structured) << c.name;
    EXPECT_EQ(requestsTo(kCatalogue), 1u) << c.name;
    EXPECT_EQ(requestsTo("/elsewhere"), 0u) << c.name;
  }
}

TEST_F(DiscoveryTest, OllamaCapacityTakesTheSmallestKnownWindow) {
  const Json show = {
      {"capabilities", {"completion"}},
      {"details", {{"family", "llama"}}},
      {"model_info", {{"general.architecture", "llama"}, {"llama.context_length", 4096}}},
      {"parameters", "num_ctx 8192\nnum_predict 512"}};
  fake_->script("/api/show", {fakeReply(200, kJSONContentType, {show.dump()})});
  fake_->script("/v1/models", {fakeReply(404, kJSONContentType, {"{}"})});
  Provider p(options());
  ModelContext capacity = p.modelCapacity({}, false, local());
  EXPECT_EQ(capacity.tokens, 4096);
  EXPECT_EQ(capacity.outputTokens, 512);
  EXPECT_EQ(capacity.maximumTokens, 0);

  fake_->script("/api/ps",
                {fakeReply(200, kJSONContentType,
                           {R"({"models":[{"model":"llama","context_length":2048},)"
                            R"({"name":"other","context_length":1024}]})"})});
  capacity = p.modelCapacity({}, true, local());
  EXPECT_EQ(capacity.tokens, 2048);

  // Metadata over 2 MiB, or with anything after it, teaches nothing.
  for (const std::string& body :
       {show.dump() + " {}", show.dump() + std::string(2097153 - show.dump().size(), ' ')}) {
    fake_->reset();
    fake_->script("/api/show", {fakeReply(200, kJSONContentType, {body})});
    Provider fresh(options());
    EXPECT_FALSE(fresh.discoverCapabilities({}, false, local()).ollama);
  }
}

TEST_F(DiscoveryTest, PlanningCapacityAndPreflight) {
  Provider p(options());
  Configuration c = local();
  c.url = "http://127.0.0.1:9/v1";  // nothing answers: nothing known
  EXPECT_EQ(p.planningCapacity({}, c).tokens, 32768);
  c.contextTokens = 4096;
  EXPECT_EQ(p.planningCapacity({}, c).tokens, 4096);

  // 4,096 tokens keep 1,024 for the reply; 3,000 ASCII bytes in one message count
  // 32 + 1,000.
  const ModelRequest fits = {{{"user", std::string(3000, 'a')}}, {}};
  EXPECT_TRUE(p.preflight({}, fits, c).ok());
  const ModelRequest tooMuch = {{{"user", std::string(12000, 'a')}}, {}};
  const Status refused = p.preflight({}, tooMuch, c);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "shared context is estimated at 4032 input tokens; the configured context window is "
            "4096 tokens. Share a smaller selection, start a new conversation, or raise the "
            "context window in AI settings if the model supports more; no AI request was sent");
}

}  // namespace
}  // namespace tarn::ai
