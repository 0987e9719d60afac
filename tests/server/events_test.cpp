// The live event stream over real sockets: its opening, "change" events from saves
// made by another client, preference and AI hints, "session-expired" after a
// revocation, the end at shut-down, disconnects, a client that stops reading, and a
// real SSE client (curl -N).
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "auth/session_store.h"
#include "event/broker.h"
#include "server/notes_api_support.h"
#include "server/publish.h"
#include "store/changes.h"
#include "web/revision.h"

namespace tarn::server {
namespace {

using namespace std::chrono_literals;
using testing::HttpClient;
using testing::SSEStream;
using testing::TestServer;
using testing::jsonOf;
using Clock = std::chrono::steady_clock;

class Events : public ::testing::Test {
 protected:
  Events() : client_(testing::signedInClient(server_)) {}

  // Waits until the broker has n subscribers (streams register after their head).
  bool subscribers(size_t n, std::chrono::milliseconds timeout = 5s) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (server_.app().events->subscriberCount() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Reads the opening blocks of a fresh stream.
  void expectOpening(SSEStream& s) {
    auto retry = s.next();
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->retry, "3000");
    auto info = s.next();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->event, "server");
    EXPECT_EQ(info->data,
              "{\"revision\":\"" + web::currentRevision() + "\",\"version\":\"3.1.3\"}");
    auto beat = s.next();
    ASSERT_TRUE(beat);
    EXPECT_EQ(beat->event, "heartbeat");
    EXPECT_EQ(beat->data, "{}");
  }

  TestServer server_;
  HttpClient client_;
};

TEST_F(Events, OpensWithRetryServerInfoAndAHeartbeat) {
  SSEStream stream(client_);
  EXPECT_EQ(stream.status(), 200);
  const std::string head = stream.head();
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-cache\r\n"), std::string::npos);
  EXPECT_NE(head.find("X-Accel-Buffering: no\r\n"), std::string::npos);
  EXPECT_EQ(head.find("Content-Encoding"), std::string::npos);
  expectOpening(stream);
}

TEST_F(Events, ASaveOnOneClientReachesAnotherClientsStream) {
  HttpClient other = testing::signedInClient(server_);
  SSEStream stream(client_);
  expectOpening(stream);
  ASSERT_TRUE(subscribers(1));

  auto saved = testing::saveNote(other, {{"title", "t"}, {"content", "c"}});
  ASSERT_EQ(saved.status, 200);
  auto change = stream.nextNamed("change");
  ASSERT_TRUE(change);
  auto latest = store::latestSyncSequence(*server_.app().db);
  ASSERT_TRUE(latest.ok());
  EXPECT_EQ(change->data, "{\"type\":\"notes\",\"sequence\":" + std::to_string(*latest) + "}");

  const std::string id = jsonOf(saved)["id"];
  ASSERT_EQ(testing::deleteNote(other, id, "?base_revision=1").status, 204);
  change = stream.nextNamed("change");
  ASSERT_TRUE(change);
  EXPECT_EQ(change->data, "{\"type\":\"notes\",\"sequence\":" + std::to_string(*latest + 1) + "}");

  // A refused write publishes nothing.
  ASSERT_EQ(testing::saveNote(other, {{"id", id}, {"base_revision", 9}}).status, 409);
  EXPECT_FALSE(stream.nextNamed("change", 300ms));
}

TEST_F(Events, PreferenceAndAIHintsCarryTheirNumbers) {
  SSEStream stream(client_);
  expectOpening(stream);
  ASSERT_TRUE(subscribers(1));
  publishChange(server_.app(), kChangePreferences);
  auto prefs = stream.nextNamed("change");
  ASSERT_TRUE(prefs);
  EXPECT_EQ(prefs->data, "{\"type\":\"preferences\",\"revision\":1}");
  publishChange(server_.app(), kChangeAI);
  auto ai = stream.nextNamed("change");
  ASSERT_TRUE(ai);
  EXPECT_EQ(ai->data, "{\"type\":\"ai\"}");
}

TEST_F(Events, ARevokedSessionGetsSessionExpiredAndTheStreamEnds) {
  SSEStream stream(client_);
  expectOpening(stream);
  ASSERT_TRUE(subscribers(1));
  ASSERT_TRUE(server_.app().sessions->revoke(auth::SessionFilter::all(), "test").ok());
  publishChange(server_.app(), kChangeNotes);
  auto expired = stream.next();
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->event, "session-expired");
  EXPECT_EQ(expired->data, "{}");
  EXPECT_TRUE(stream.endsWithin(2s));
  EXPECT_TRUE(subscribers(0));
}

// Without any hint the revocation is noticed at the 25-second heartbeat, which then
// becomes "session-expired" instead.
TEST_F(Events, ARevokedSessionIsNoticedAtTheNextHeartbeat) {
  SSEStream stream(client_);
  expectOpening(stream);
  const auto opened = Clock::now();
  ASSERT_TRUE(server_.app().sessions->revoke(auth::SessionFilter::all(), "test").ok());
  auto expired = stream.next(30s);
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->event, "session-expired");
  EXPECT_GT(Clock::now() - opened, 20s);
  EXPECT_LT(Clock::now() - opened, 27s);
  EXPECT_TRUE(stream.endsWithin(2s));
}

TEST_F(Events, OpenStreamsHoldBackNeitherRequestsNorShutDown) {
  std::vector<std::unique_ptr<SSEStream>> streams;
  for (int i = 0; i < 8; ++i) {
    streams.push_back(std::make_unique<SSEStream>(client_));
    ASSERT_EQ(streams.back()->status(), 200);
  }
  ASSERT_TRUE(subscribers(8));
  EXPECT_EQ(client_.get("/api/notes").status, 200);

  const auto start = Clock::now();
  server_.stop();
  EXPECT_LT(Clock::now() - start, 2s);
  for (auto& s : streams) EXPECT_TRUE(s->endsWithin(1s));
}

TEST_F(Events, AClientThatLeavesIsUnsubscribed) {
  {
    SSEStream stream(client_);
    expectOpening(stream);
    ASSERT_TRUE(subscribers(1));
  }
  EXPECT_TRUE(subscribers(0, 3s));
}

// The server never buffers for a reader that stopped: hints merge in 4 slots, and
// once the socket is full the 10-second write deadline ends the stream.
TEST_F(Events, AClientThatStopsReadingIsCutOffAtTheWriteDeadline) {
  SSEStream stream(client_, /*receiveBuffer=*/1024);
  ASSERT_EQ(stream.status(), 200);
  ASSERT_TRUE(subscribers(1));
  const auto start = Clock::now();
  // Every hint makes the stream write; publish until it gives up.
  int64_t n = 0;
  while (server_.app().events->subscriberCount() > 0 && Clock::now() - start < 30s) {
    server_.app().events->publish("notes", ++n, 0);
    if (n % 64 == 0) std::this_thread::yield();
  }
  EXPECT_EQ(server_.app().events->subscriberCount(), 0u);
  EXPECT_LT(Clock::now() - start, 25s);
  // Other clients are served meanwhile and afterwards.
  EXPECT_EQ(client_.get("/api/notes").status, 200);
}

TEST_F(Events, CurlFollowsTheStream) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl not installed";
  const std::string cmd = "exec curl -sN --max-time 10 -H 'Cookie: " + client_.cookies +
                          "' http://127.0.0.1:" + std::to_string(server_.port()) + "/api/events";
  FILE* curl = ::popen(cmd.c_str(), "r");
  ASSERT_NE(curl, nullptr);
  ASSERT_TRUE(subscribers(1));
  ASSERT_EQ(testing::saveNote(client_, {{"content", "from curl test"}}).status, 200);
  std::string out;
  char line[512];
  while (std::fgets(line, sizeof line, curl)) {
    out += line;
    if (out.find("event: change\ndata: {\"type\":\"notes\"") != std::string::npos) break;
  }
  server_.stop();  // ends the stream, so curl exits
  ::pclose(curl);
  EXPECT_EQ(out.rfind("retry: 3000\n\nevent: server\ndata: {\"revision\":", 0), 0u) << out;
  EXPECT_NE(out.find("event: change\ndata: {\"type\":\"notes\",\"sequence\":1}"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace tarn::server
