// Fairness under load, against the real server: clients that hold many connections
// (open event streams that never read, a flood of connections reopened as fast as
// they close) must not crowd out a signed-in client's saves and checks.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "server/notes_api_support.h"
#include "support/tarn_process.h"

namespace tarn::server {
namespace {

using namespace std::chrono_literals;
using testing::HttpClient;
using testing::SSEStream;
using testing::TestServer;
using testing::jsonOf;
using Clock = std::chrono::steady_clock;

// Room for a thousand streams on both ends of the loopback.
void raiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur >= wanted) return;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted)
    GTEST_SKIP() << "descriptor limit " << limit.rlim_max << " is below " << wanted;
  limit.rlim_cur = wanted;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

// Runs `request` every `period` until `until`; the statuses it answered, by count.
std::map<int, int> paced(Clock::time_point until, std::chrono::milliseconds period,
                         const std::function<int()>& request) {
  std::map<int, int> statuses;
  for (auto next = Clock::now(); Clock::now() < until; next += period) {
    ++statuses[request()];
    std::this_thread::sleep_until(next + period);
  }
  return statuses;
}

std::string describe(const std::map<int, int>& statuses) {
  std::string out;
  for (auto [status, count] : statuses)
    out += std::to_string(status) + ": " + std::to_string(count) + "  ";
  return out;
}

// Every save wakes every stream. Those wakes must not take the workers' queue from
// requests: with a thousand signed-in streams that never read, saves and checks at
// thirty a second each are all answered.
TEST(LoadFairness, StalledEventStreamsNeverCrowdOutSavesAndChecks) {
  raiseDescriptorLimit(4096);
  if (::testing::Test::IsSkipped()) return;
  TestServer server;
  HttpClient client = testing::signedInClient(server);
  auto created = testing::saveNote(client, {{"title", "busy"}, {"content", "0"}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = jsonOf(created)["id"];

  std::vector<std::unique_ptr<SSEStream>> streams;
  for (int i = 0; i < 1000; ++i) streams.push_back(std::make_unique<SSEStream>(client, 1024));
  const auto subscribed = Clock::now() + 20s;
  while (server.app().events->subscriberCount() < streams.size() && Clock::now() < subscribed)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(server.app().events->subscriberCount(), streams.size());

  const auto until = Clock::now() + 15s;
  std::map<int, int> checks;
  std::thread checker([&] {
    checks = paced(until, 33ms, [&] { return client.get("/api/check").status; });
  });
  int revision = 1;
  auto saves = paced(until, 33ms, [&] {
    auto r = testing::saveNote(client, {{"id", id},
                                        {"title", "busy"},
                                        {"content", std::to_string(revision)},
                                        {"base_revision", revision}});
    if (r.status == 200) revision = jsonOf(r)["revision"];
    return r.status;
  });
  checker.join();
  EXPECT_EQ(saves.size(), 1u) << describe(saves);
  EXPECT_GT(saves[200], 400) << describe(saves);
  EXPECT_EQ(checks.size(), 1u) << describe(checks);
  EXPECT_GT(checks[200], 400) << describe(checks);
}

// A keep-alive client that asks GET /api/check again and again on one connection,
// reconnecting when the server closes it, as a browser does.
class KeepAliveChecker {
 public:
  KeepAliveChecker(const HttpClient& client, std::string cookie)
      : client_(client), cookie_(std::move(cookie)) {}
  ~KeepAliveChecker() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool check() {
    if (fd_ < 0) fd_ = client_.connectRaw();
    if (fd_ < 0) return false;
    const std::string req =
        "GET /api/check HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie_ + "\r\n\r\n";
    bool ok = ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size()) &&
              readReply();
    if (!ok) {
      ::close(fd_);
      fd_ = -1;
    }
    return ok;
  }

 private:
  // One whole reply with a Content-Length body; true when it was a 200.
  bool readReply() {
    std::string raw;
    const auto deadline = Clock::now() + 2s;
    char buf[4096];
    for (;;) {
      size_t headEnd = raw.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        auto reply = testing::parseResponse(raw.substr(0, headEnd + 4));
        size_t length = std::stoul(reply.header("Content-Length").empty()
                                       ? "0"
                                       : reply.header("Content-Length"));
        if (raw.size() >= headEnd + 4 + length) return reply.status == 200;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      raw.append(buf, static_cast<size_t>(n));
    }
  }

  const HttpClient& client_;
  std::string cookie_;
  int fd_ = -1;
};

// Under a small descriptor limit, a client reopening hundreds of connections as fast
// as the server closes them (from the same address) evicts only its own; the
// signed-in keep-alive client goes on being answered.
TEST(LoadFairness, AReconnectingFloodDoesNotEvictASignedInClient) {
  testing::TempDir dir;
  testing::TarnProcess tarn({{"TARN_PASSWORD", "fairness test password 1"},
                             {"TARN_DIR", dir.file("notes")},
                             {"TARN_DB", dir.file("tarn.db")},
                             {"PORT", "0"},
                             {"TARN_NO_BROWSER", "1"}},
                            {}, [] {
                              rlimit limit{256, 256};
                              ::setrlimit(RLIMIT_NOFILE, &limit);
                            });
  auto port = tarn.waitForPort();
  ASSERT_TRUE(port) << tarn.output();
  HttpClient client(*port);
  auto login = client.post("/api/login", Json{{"password", "fairness test password 1"}}.dump(),
                           {{"Content-Type", "application/json"}});
  ASSERT_EQ(login.status, 200) << login.body;
  KeepAliveChecker signedIn(client, "session=" + testing::cookieFrom(login, "session"));
  ASSERT_TRUE(signedIn.check());

  std::atomic<bool> flooding{true};
  std::atomic<int> reopened{0};
  std::thread flood([&] {
    std::vector<pollfd> open;
    while (flooding) {
      while (open.size() < 400) {
        int fd = client.connectRaw();
        if (fd < 0) break;
        open.push_back({fd, POLLIN, 0});
        ++reopened;
      }
      if (::poll(open.data(), open.size(), 10) <= 0) continue;
      std::erase_if(open, [](pollfd& p) {
        if (p.revents == 0) return false;
        char buf[256];
        if (::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) return false;
        ::close(p.fd);
        return true;
      });
    }
    for (auto& p : open) ::close(p.fd);
  });

  int asked = 0;
  int answered = 0;
  const auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    ++asked;
    if (signedIn.check()) ++answered;
    std::this_thread::sleep_for(20ms);
  }
  flooding = false;
  flood.join();
  EXPECT_GT(reopened.load(), 400) << "the flood never had to reconnect";
  EXPECT_GE(answered * 100, asked * 95) << answered << " of " << asked << " answered";
  EXPECT_TRUE(tarn.running()) << tarn.output();
}

}  // namespace
}  // namespace tarn::server
