// The provider client against the scripted fake endpoint on loopback: what goes out,
// how plain and streamed replies are read and refused, every limit at its boundary,
// hostile replies, link-local addresses, cancellation, connection reuse and the
// debug log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <zlib.h>

#include <cstring>
#include <thread>

#include "ai/provider/messages.h"
#include "ai/provider/provider.h"
#include "ai/provider/request_body.h"
#include "ai/provider/transport.h"
#include "base/crypto.h"
#include "support/fake_provider.h"

namespace tarn::ai {
namespace {

using testing::FakeProvider;
using testing::fakeReply;

const ModelRequest kRequest = {{{"system", "Reply with JSON."}, {"user", "Hello"}}, {}};
const Json kJSON = {{"Content-Type", "application/json"}};
const Json kSSE = {{"Content-Type", "text/event-stream"}};
constexpr const char* kPath = "/v1/chat/completions";
const std::string kOkReply = R"({"answer":"Ready","changes":[]})";

std::string envelope(const std::string& content, const std::string& finish = "stop",
                     const std::string& extra = "") {
  return R"({"choices":[{"message":{"content":)" + Json(content).dump() +
         R"(},"finish_reason":")" + finish + "\"}]" + extra + "}";
}

std::string delta(const std::string& content, const std::string& finish = "") {
  std::string choice = R"({"index":0,"delta":{"content":)" + Json(content).dump() + "}";
  if (!finish.empty()) choice += R"(,"finish_reason":")" + finish + "\"";
  return R"(data: {"choices":[)" + choice + "}]}\n\n";
}

class ProviderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new FakeProvider(/*tls=*/true); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(fake_->started()) << "the fake endpoint did not start";
    fake_->reset();
  }

  static ProviderOptions options() {
    ProviderOptions o;
    o.debugFromEnvironment = false;
    o.connectTo = {"openrouter.ai:443:127.0.0.1:" + std::to_string(fake_->httpsPort())};
    o.caFile = fake_->caFile();
    return o;
  }

  static Configuration local(const std::string& key = "sk-test") {
    Configuration c;
    c.name = "Fake";
    c.url = fake_->url("/v1/");
    c.model = "fake-model";
    c.key = key;
    return c;
  }

  Completion complete(Provider& provider, const Configuration& config, int maxTokens = 0,
                      const CallContext& ctx = {}) {
    return provider.complete(ctx, kRequest, maxTokens, config);
  }

  // Scripts one reply at the completions path and calls with the local configuration.
  Completion replyWith(const Json& reply, int maxTokens = 0) {
    fake_->script(kPath, {reply});
    Provider provider(options());
    return complete(provider, local(), maxTokens);
  }

  static std::string messageOf(const Completion& c) { return c.error ? c.error->message() : "ok"; }

  static FakeProvider* fake_;
};

FakeProvider* ProviderTest::fake_ = nullptr;

TEST_F(ProviderTest, SendsTheBodyToTheCompletionsPathWithTheKeyAsBearer) {
  fake_->script(kPath, {fakeReply(200, kJSON, {envelope(kOkReply)})});
  Provider provider(options());
  Configuration config = local();
  auto done = complete(provider, config, 2048);
  ASSERT_TRUE(done.ok()) << messageOf(done);
  EXPECT_EQ(done.reply->answer, "Ready");
  EXPECT_EQ(done.raw, kOkReply);

  config.key = "";
  ASSERT_TRUE(complete(provider, config).ok());

  const Json requests = fake_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], kPath);  // no doubled slash
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer sk-test");
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(requests[0]["body"], buildRequestBody(kRequest, 2048, local(), "openrouter.ai").json);
  EXPECT_FALSE(requests[1]["headers"].contains("authorization"));
}

TEST_F(ProviderTest, TheRouterServiceIsStreamedOverTLS) {
  fake_->script("/api/v1/chat/completions",
                {fakeReply(200, {{"Content-Type", "text/event-stream; charset=utf-8"}},
                           {": OPENROUTER PROCESSING\n\n", delta(R"({"answer":"Re)"),
                            delta(R"(ady","changes":[]})", "stop"),
                            R"(data: {"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":4}})"
                            "\n\ndata: [DONE]\n\n"})});
  Provider provider(options());
  Configuration config = local();
  config.url = "https://openrouter.ai/api/v1";
  auto done = complete(provider, config);
  ASSERT_TRUE(done.ok()) << messageOf(done);
  EXPECT_EQ(done.reply->answer, "Ready");
  EXPECT_EQ(done.usage.input, 9);
  EXPECT_EQ(done.usage.output, 4);
  const Json requests = fake_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0]["tls"].get<bool>());
  EXPECT_NE(requests[0]["body"].get<std::string>().find(R"("stream":true)"), std::string::npos);

  // A certificate the trusted CA did not sign is refused.
  ProviderOptions untrusted = options();
  untrusted.caFile = "/dev/null";
  Provider strict(untrusted);
  EXPECT_EQ(messageOf(complete(strict, config)), kMsgConnectionFailed);
}

TEST_F(ProviderTest, FailedRepliesAndFinishReasonsMapToFixedMessages) {
  const std::string rate =
      "provider rate limit or quota reached; wait before trying again or choose another "
      "configuration";
  struct Case {
    const char* what;
    Json reply;
    int maxTokens;
    std::string message;
  };
  const Case cases[] = {
      {"401", fakeReply(401, kJSON, {R"({"error":{"message":"bad key"}})"}), 0,
       "provider rejected access; check the API key and model permissions in AI preferences"},
      {"200 with an error coded 429",
       fakeReply(200, kJSON, {R"({"error":{"code":"429","message":"slow"},"choices":[]})"}), 0, rate},
      {"400 about the context",
       fakeReply(400, kJSON, {R"({"error":{"message":"maximum context length exceeded"}})"}), 0,
       "shared text and conversation exceed the model's context window; share a smaller "
       "selection or start a new conversation"},
      {"no choices", fakeReply(200, kJSON, {R"({"choices":[]})"}), 0,
       std::string(kMsgNotOneCompletion)},
      {"two choices",
       fakeReply(200, kJSON, {R"({"choices":[{"finish_reason":"stop"},{"finish_reason":"stop"}]})"}),
       0, std::string(kMsgNotOneCompletion)},
      {"not JSON", fakeReply(200, kJSON, {"{"}), 0, std::string(kMsgIncompleteReply)},
      {"a megabyte of [", fakeReply(200, kJSON, {std::string(1 << 20, '[')}), 0,
       std::string(kMsgIncompleteReply)},
      {"cut off mid-body", fakeReply(200, kJSON, {R"({"choices":[)"}, "close"), 0,
       std::string(kMsgIncompleteReply)},
      {"length after reasoning, with a maximum",
       fakeReply(200, kJSON,
                 {envelope("", "length",
                           R"(,"usage":{"completion_tokens":2048,"completion_tokens_details":{"reasoning_tokens":2048}})")}),
       2048, "model used the 2048-token response limit for reasoning before producing an answer"},
      {"length without a maximum",
       fakeReply(200, kJSON, {envelope("{", "length", R"(,"usage":{"completion_tokens":10})")}), 0,
       "model reached the provider's response limit before completing its answer"},
      {"error", fakeReply(200, kJSON, {envelope("", "error")}), 0,
       std::string(kMsgGenerationFailed)},
      {"tool_calls", fakeReply(200, kJSON, {envelope("", "tool_calls")}), 0,
       std::string(kMsgToolCall)},
      {"content_filter", fakeReply(200, kJSON, {envelope("", "content_filter")}), 0,
       std::string(kMsgContentFilter)},
      {"no finish reason", fakeReply(200, kJSON, {R"({"choices":[{"message":{"content":"x"}}]})"}),
       0, std::string(kMsgUnsupportedStatus)},
      {"stream: provider error event",
       fakeReply(200, kSSE, {R"(data: {"error":{"code":429,"message":"slow"}})" "\n\n"}), 0, rate},
      {"stream: content after the finish",
       fakeReply(200, kSSE, {delta("{", "stop") + delta("}") + "data: [DONE]\n\n"}), 0,
       std::string(kMsgStreamContentAfterFinish)},
      {"stream: finished but no marker", fakeReply(200, kSSE, {delta(kOkReply, "stop")}), 0,
       std::string(kMsgStreamNoMarker)},
      {"stream: reset mid-stream", fakeReply(200, kSSE, {delta("{")}, "reset"), 0,
       std::string(kMsgStreamInterrupted)},
      {"an event stream with another status", fakeReply(500, kSSE, {"data: x\n\n"}), 0,
       "provider is unavailable or failed to generate an answer; try again manually or choose "
       "another model"},
  };
  for (const Case& c : cases) {
    auto done = replyWith(c.reply, c.maxTokens);
    EXPECT_EQ(messageOf(done), c.message) << c.what;
    EXPECT_FALSE(done.reply) << c.what;
  }
}

TEST_F(ProviderTest, ModelTextThatIsNotAReplyComesBackForCorrection) {
  const std::string fenced = "```json\n" + kOkReply + "\n```";
  auto done = replyWith(fakeReply(200, kJSON, {envelope(fenced)}));
  ASSERT_TRUE(done.output);
  EXPECT_EQ(done.output->reason, kReasonInvalidStructure);
  EXPECT_EQ(done.output->raw, fenced);
  EXPECT_EQ(messageOf(done), kReasonInvalidStructure);

  done = replyWith(fakeReply(200, kJSON, {envelope(R"({"answer":"","changes":[]})")}));
  ASSERT_TRUE(done.output);
  EXPECT_EQ(done.output->reason, kReasonInvalidAnswer);
}

TEST_F(ProviderTest, RedirectsAreNotFollowed) {
  fake_->script("/elsewhere", {fakeReply(200, kJSON, {envelope(kOkReply)})});
  auto done = replyWith(fakeReply(302, {{"Location", fake_->url("/elsewhere")}}, {}));
  EXPECT_EQ(messageOf(done),
            "provider rejected the request (HTTP 302); check the endpoint and model in AI "
            "preferences");
  EXPECT_EQ(fake_->requests().size(), 1u);
}

TEST_F(ProviderTest, PlainBodyLimitIsOneMebibyteInclusive) {
  const std::string body = envelope(kOkReply);
  const std::string exact = body + std::string(kMaxPlainBodyBytes - body.size(), ' ');
  ASSERT_EQ(exact.size(), kMaxPlainBodyBytes);
  auto done = replyWith(fakeReply(200, kJSON, {exact}));
  EXPECT_TRUE(done.ok()) << messageOf(done);
  done = replyWith(fakeReply(200, kJSON, {exact + " "}));
  EXPECT_EQ(messageOf(done), kMsgBodyTooLarge);
  // The same for a failed reply: its body is not read past the limit either.
  done = replyWith(fakeReply(500, kJSON, {exact + " "}));
  EXPECT_EQ(messageOf(done), kMsgBodyTooLarge);
}

TEST_F(ProviderTest, StreamLimitIsThirtyTwoMebibytesInclusive) {
  // Comment lines of 1 KiB fill the stream up to the limit, then the reply and marker.
  const std::string tail = delta(kOkReply, "stop") + "data: [DONE]\n\n";
  const std::string filler = ":" + std::string(1022, 'x') + "\n";
  const size_t fillers = (kMaxStreamBodyBytes - tail.size()) / filler.size();
  const size_t pad = kMaxStreamBodyBytes - tail.size() - fillers * filler.size();
  auto stream = [&](size_t extra) {
    Json chunks = Json::array();
    chunks.push_back({{"data", filler}, {"repeat", fillers}});
    chunks.push_back({{"data", ":" + std::string(pad + extra - 2, 'y') + "\n"}});
    chunks.push_back({{"data", tail}});
    return Json{{"status", 200}, {"headers", kSSE}, {"chunks", chunks}};
  };
  auto done = replyWith(stream(0));
  EXPECT_TRUE(done.ok()) << messageOf(done);
  done = replyWith(stream(1));
  EXPECT_EQ(messageOf(done), kMsgStreamTooLarge);
}

TEST_F(ProviderTest, HostileReplies) {
  // A gzip bomb: a small body that inflates far past the limit.
  std::string zeros(64 << 20, '\0');
  uLongf size = compressBound(zeros.size());
  std::string deflated(size, '\0');
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(zeros.data());
  z.avail_in = zeros.size();
  z.next_out = reinterpret_cast<Bytef*>(deflated.data());
  z.avail_out = size;
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  deflated.resize(z.total_out);
  deflateEnd(&z);
  Json bomb = {{"status", 200},
               {"headers", {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}},
               {"chunks", {{{"base64", base64Encode(deflated)}}}}};
  EXPECT_EQ(messageOf(replyWith(bomb)), kMsgBodyTooLarge);

  // 70 KiB of response headers.
  Json big = kJSON;
  for (int i = 0; i < 10; ++i) big["X-Pad-" + std::to_string(i)] = std::string(7 * 1024, 'h');
  EXPECT_EQ(messageOf(replyWith(fakeReply(200, big, {envelope(kOkReply)}))), kMsgConnectionFailed);

  // The response head may take 64 KiB, not a byte more.
  auto headOf = [](size_t total) {
    const std::string status = "HTTP/1.1 200 OK\r\n";
    const std::string body = envelope(kOkReply);
    std::string fixed = status + "Content-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nX-Pad: \r\n\r\n";
    std::string head = fixed;
    head.insert(head.size() - 4, std::string(total - fixed.size(), 'p'));
    return Json{{"raw", base64Encode(head + body)}};
  };
  EXPECT_TRUE(replyWith(headOf(65536)).ok());
  EXPECT_EQ(messageOf(replyWith(headOf(65537))), kMsgConnectionFailed);

  // Invalid UTF-8 inside a streamed delta.
  const std::string bad = "data: {\"choices\":[{\"delta\":{\"content\":\"\xC3\x28\"}}]}\n\n";
  Json invalid = {{"status", 200}, {"headers", kSSE}, {"chunks", {{{"base64", base64Encode(bad)}}}}};
  EXPECT_EQ(messageOf(replyWith(invalid)), kMsgStreamInvalidEvent);
}

TEST_F(ProviderTest, TimeLimitsAndCancellation) {
  // A 200 stream trickling one byte a second is cut by the total time limit.
  Json trickle = {{"status", 200},
                  {"headers", kSSE},
                  {"chunks", {{{"data", ":"}, {"delayMs", 1000}, {"repeat", 30}}}}};
  fake_->script(kPath, {trickle});
  ProviderOptions shortLimit = options();
  shortLimit.totalTimeout = std::chrono::milliseconds(1500);
  Provider provider(shortLimit);
  auto started = SteadyClock::now();
  auto done = complete(provider, local());
  EXPECT_EQ(messageOf(done), kMsgTimedOut);
  EXPECT_TRUE(done.error->is(ErrorKind::Timeout));
  EXPECT_LT(SteadyClock::now() - started, std::chrono::seconds(5));

  // The call's own deadline, and a cancellation from another thread.
  fake_->script(kPath, {fakeReply(200, kJSON, {}, "hang")});
  Provider patient(options());
  CallContext withDeadline;
  withDeadline.deadline = SteadyClock::now() + std::chrono::milliseconds(300);
  done = complete(patient, local(), 0, withDeadline);
  EXPECT_TRUE(done.error && done.error->is(ErrorKind::Timeout)) << messageOf(done);

  CallContext cancellable;
  auto cancel = std::make_shared<Cancellation>();
  cancellable.cancellations.push_back(cancel);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel->cancel();
  });
  started = SteadyClock::now();
  done = complete(patient, local(), 0, cancellable);
  canceller.join();
  EXPECT_EQ(messageOf(done), kMsgCancelled);
  EXPECT_TRUE(done.error->is(ErrorKind::Cancelled));
  EXPECT_LT(SteadyClock::now() - started, std::chrono::seconds(3));

  // An already-cancelled call sends nothing.
  fake_->reset();
  done = complete(patient, local(), 0, cancellable);
  EXPECT_EQ(messageOf(done), kMsgCancelled);
  EXPECT_EQ(fake_->requests().size(), 0u);
}

// Whether the transport refuses a numeric address, handed over as the resolver hands
// it: a socket address of its family.
bool refused(const std::string& address) {
  sockaddr_in in{};
  if (inet_pton(AF_INET, address.c_str(), &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    return refusedAddress(&in, sizeof in);
  }
  sockaddr_in6 in6{};
  if (inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr) != 1) {
    ADD_FAILURE() << "not an address: " << address;
    return false;
  }
  in6.sin6_family = AF_INET6;
  return refusedAddress(&in6, sizeof in6);
}

TEST(RefusedAddress, LinkLocalAndMetadataAddressesInEveryForm) {
  struct Case {
    const char* address;
    bool refused;
  };
  const Case cases[] = {
      {"169.254.169.254", true},
      {"169.254.0.1", true},
      {"fe80::1", true},
      {"febf:ffff::1", true},
      {"::ffff:169.254.10.1", true},
      {"64:ff9b::a9fe:a9fe", true},  // NAT64 of 169.254.169.254
      {"64:ff9b::169.254.0.1", true},
      {"fd00:ec2::254", true},
      // A model server on the owner's machine or network.
      {"127.0.0.1", false},
      {"10.0.0.2", false},
      {"192.168.1.10", false},
      {"169.255.0.1", false},
      {"::1", false},
      {"fec0::1", false},
      {"::ffff:10.0.0.2", false},
      {"64:ff9b::a00:2", false},  // NAT64 of 10.0.0.2
      {"64:ff9b:0:0:1::a9fe:a9fe", false},  // outside the /96 prefix
      {"fd00:ec2::253", false},
      {"fd12:3456::254", false},
  };
  for (const Case& c : cases) EXPECT_EQ(refused(c.address), c.refused) << c.address;
}

TEST_F(ProviderTest, LinkLocalAddressesAreNeverConnectedTo) {
  ProviderOptions mapped = options();
  // A name whose resolution lands on the metadata address.
  mapped.connectTo.push_back("metadata.test:80:169.254.169.254:80");
  mapped.connectTimeout = std::chrono::seconds(2);
  Provider provider(mapped);
  struct Case {
    const char* url;
    const char* connectsTo;
  };
  const Case cases[] = {
      {"http://169.254.169.254/v1", "169.254.169.254"},
      {"http://[fe80::1]/v1", "fe80::1"},
      {"http://[::ffff:169.254.10.1]/v1", "::ffff:169.254.10.1"},
      {"http://[64:ff9b::a9fe:a9fe]/v1", "64:ff9b::a9fe:a9fe"},
      {"http://[fd00:ec2::254]/v1", "fd00:ec2::254"},
      {"http://metadata.test/v1", "169.254.169.254"},
  };
  for (const Case& c : cases) {
    // Were the address allowed, the call would leave loopback: check it first.
    ASSERT_TRUE(refused(c.connectsTo)) << c.url;
    Configuration config = local();
    config.url = c.url;
    const auto started = SteadyClock::now();
    EXPECT_EQ(messageOf(complete(provider, config)), kMsgAddressRefused) << c.url;
    EXPECT_LT(SteadyClock::now() - started, std::chrono::seconds(1)) << c.url;
  }
  Configuration invalid = local();
  invalid.url = "ftp://127.0.0.1/v1";
  EXPECT_EQ(messageOf(complete(provider, invalid)), kMsgInvalidURL);
}

TEST_F(ProviderTest, ConnectionsAreReusedUntilClosed) {
  fake_->script(kPath, {fakeReply(200, kJSON, {envelope(kOkReply)})});
  Provider provider(options());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(complete(provider, local()).ok());
  provider.close();
  ASSERT_TRUE(complete(provider, local()).ok());
  const Json requests = fake_->requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0]["remotePort"], requests[1]["remotePort"]);
  EXPECT_EQ(requests[1]["remotePort"], requests[2]["remotePort"]);
  EXPECT_NE(requests[2]["remotePort"], requests[3]["remotePort"]);
}

class DebugLogTest : public ProviderTest {
 protected:
  std::unique_ptr<Provider> withSink(size_t budget = kDebugBudgetBytes,
                                     std::function<bool()> hideBodies = {}) {
    ProviderOptions o = options();
    o.hideBodies = std::move(hideBodies);
    o.debug = std::make_shared<DebugSink>(
        [this](std::string_view line) { lines_.emplace_back(line); }, budget);
    return std::make_unique<Provider>(o);
  }
  std::vector<Json> entries() const {
    std::vector<Json> out;
    for (const std::string& line : lines_) {
      if (line.rfind("ai_debug {", 0) == 0) out.push_back(Json::parse(line.substr(9)));
    }
    return out;
  }
  std::vector<std::string> lines_;
};

TEST_F(DebugLogTest, TheKeyNeverAppearsEvenEscaped) {
  const std::string key = "sk-\"quoted\"\\slash<&>";
  const std::string once = Json(key).dump().substr(1, Json(key).dump().size() - 2);
  const std::string twice = Json(once).dump().substr(1, Json(once).dump().size() - 2);
  const std::string thrice = Json(twice).dump().substr(1, Json(twice).dump().size() - 2);
  const std::string html = "sk-\\\"quoted\\\"\\\\slash\\u003c\\u0026\\u003e";
  // The endpoint echoes the key in every form inside its error body.
  const std::string echoed = R"({"error":{"message":"bad key )" + once + " " + twice + " " +
                             thrice + " " + html + R"("}})";
  fake_->script(kPath, {fakeReply(401, kJSON, {echoed})});
  auto provider = withSink();
  Configuration config = local(key);
  ASSERT_TRUE(validateConfiguration(config).ok());
  const ModelRequest request = {{{"user", "my key is " + key}}, {}};
  CallContext ctx;
  ctx.turnID = "turn-" + key;
  ctx.attempt = 2;
  auto done = provider->complete(ctx, request, 0, config);
  ASSERT_FALSE(done.ok());

  ASSERT_FALSE(lines_.empty());
  std::string all;
  for (const std::string& line : lines_) all += line + "\n";
  for (const std::string& form : {key, once, twice, thrice, html, std::string("sk-")})
    EXPECT_EQ(all.find(form), std::string::npos) << form << "\n" << all;
  EXPECT_NE(all.find("[REDACTED]"), std::string::npos);

  std::vector<std::string> phases;
  for (const Json& e : entries()) phases.push_back(e["phase"]);
  EXPECT_EQ(phases, (std::vector<std::string>{"request", "response_headers", "body_progress",
                                              "response", "result"}));
  const Json first = entries().front();
  EXPECT_EQ(first["attempt"], 2);
  EXPECT_EQ(first["request_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(entries()[1]["http_status"], 401);
  EXPECT_EQ(entries().back()["error"],
            "provider rejected access; check the API key and model permissions in AI preferences");
}

TEST_F(DebugLogTest, StreamsLogTheirMomentsAndEncryptedNotesOnlySizes) {
  const std::string reasoning =
      R"(data: {"model":"fake/one","provider":"Fake","choices":[{"delta":{"reasoning":"hm"}}]})"
      "\n\n";
  fake_->script(kPath, {fakeReply(200, kSSE,
                                  {reasoning, delta(R"({"answer":"secret note text","changes":[]})", "stop"),
                                   "data: [DONE]\n\n"})});
  auto provider = withSink(kDebugBudgetBytes, [] { return true; });
  CallContext hidden;
  hidden.queueWaitMs = 7;
  auto done = provider->complete(hidden, {{{"user", "secret note text"}}, {}}, 0, local());
  ASSERT_TRUE(done.ok()) << messageOf(done);

  std::vector<std::string> phases;
  for (const Json& e : entries()) {
    phases.push_back(e["phase"]);
    EXPECT_FALSE(e.contains("body")) << e.dump();
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"request", "response_headers", "body_progress",
                                              "first_reasoning", "first_content", "response",
                                              "answer", "result"}));
  std::string all;
  for (const std::string& line : lines_) all += line;
  EXPECT_EQ(all.find("secret note text"), std::string::npos);
  const Json result = entries().back();
  EXPECT_EQ(result["timings"]["streamed"], true);
  EXPECT_EQ(result["timings"]["queue_wait_ms"], 7);
  EXPECT_TRUE(result["timings"].contains("first_content_ms"));
  EXPECT_EQ(result["model"], "fake/one");
  EXPECT_EQ(result["provider"], "Fake");
  EXPECT_TRUE(entries()[0].contains("body_bytes"));
}

TEST_F(DebugLogTest, TheBudgetEndsTheLogWithOneNotice) {
  fake_->script(kPath, {fakeReply(200, kJSON, {envelope(kOkReply)})});
  auto provider = withSink(/*budget=*/700);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(complete(*provider, local()).ok());
  ASSERT_FALSE(lines_.empty());
  size_t spent = 0;
  for (size_t i = 0; i + 1 < lines_.size(); ++i) {
    ASSERT_EQ(lines_[i].rfind("ai_debug {", 0), 0u) << lines_[i];
    spent += lines_[i].size() - 9 + 1;
  }
  EXPECT_LE(spent, 700u);
  EXPECT_EQ(lines_.back(), kDebugBudgetNotice);
}

TEST(DebugSinkEnvironment, OnlyExactlyOneSwitchesItOn) {
  for (const char* value : {"true", "yes", "0", " 1"}) {
    ::setenv("TARN_AI_DEBUG", value, 1);
    EXPECT_FALSE(DebugSink::fromEnvironment()) << value;
  }
  ::setenv("TARN_AI_DEBUG", "1", 1);
  EXPECT_TRUE(DebugSink::fromEnvironment());
  EXPECT_EQ(DebugSink::fromEnvironment(), DebugSink::fromEnvironment());
  ::unsetenv("TARN_AI_DEBUG");
}

}  // namespace
}  // namespace tarn::ai
