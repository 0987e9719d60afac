// The HTTP core under hostile and broken clients, over real loopback sockets: every
// limit is hit at its boundary while an ordinary client keeps getting answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "httpx/json.h"
#include "httpx/router.h"
#include "httpx/server.h"
#include "support/http_client.h"

namespace tarn::httpx {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::HttpClient;
using testing::parseResponse;

// Sends all of data; false when the connection failed.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the server closes the connection or the time runs out.
std::string readUntilClosed(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  char buf[65536];
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// True when the peer closed the connection (reads end of stream) within the time.
bool closedByServer(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

class Wake final : public StreamSource {
 public:
  void start(std::function<void()> wake) override {
    std::lock_guard<std::mutex> lock(mu_);
    wake_ = std::move(wake);
  }
  Piece next(SteadyTime) override {
    Piece piece;
    int want = wanted_.load();
    for (; sent_ < want; ++sent_) piece.data += "data: " + std::to_string(sent_) + "\n\n";
    piece.end = ended_;
    return piece;
  }
  void stop() override { stopped_ = true; }
  std::chrono::milliseconds writeWindow() const override { return 500ms; }

  void send(int count) {
    wanted_ = count;
    wake();
  }
  void end() {
    ended_ = true;
    wake();
  }
  bool stopped() const { return stopped_; }

 private:
  void wake() {
    std::lock_guard<std::mutex> lock(mu_);
    if (wake_) wake_();
  }
  std::mutex mu_;
  std::function<void()> wake_;
  std::atomic<int> wanted_{1};
  std::atomic<bool> ended_{false};
  std::atomic<bool> stopped_{false};
  int sent_ = 0;
};

class HostileTest : public ::testing::Test {
 protected:
  void start(ServerOptions options = {}) {
    router_.handle("POST /echo", [](ResponseWriter& w, Request& r) {
      auto body = r.readBody(64);
      if (!body.ok()) {
        w.headers().set("Connection", "close");
        int status = body.error().is(ErrorKind::Timeout) ? 408 : 400;
        writePlainError(w, status, body.error().message());
        return;
      }
      (void)w.write(*body);
    });
    router_.handle("GET /ok", [](ResponseWriter& w, Request&) { (void)w.write("ok"); });
    router_.handle("GET /signed-in", [](ResponseWriter& w, Request& r) {
      r.authenticated = true;
      (void)w.write("ok");
    });
    router_.handle("GET /throw", [](ResponseWriter&, Request&) -> void {
      throw std::runtime_error("handler bug");
    });
    router_.handle("GET /sleep", [this](ResponseWriter& w, Request&) {
      ++sleeping_;
      std::this_thread::sleep_for(300ms);
      (void)w.write("slept");
    });
    router_.handle("GET /flushed", [](ResponseWriter& w, Request&) {
      (void)w.write("first,");
      (void)w.flush();
      (void)w.write("second");
    });
    router_.handle("GET /stream", [this](ResponseWriter& w, Request&) {
      auto stream = std::make_shared<Wake>();
      {
        std::lock_guard<std::mutex> lock(mu_);
        streams_.push_back(stream);
      }
      (void)w.stream(stream);
    });
    server_ = std::make_unique<Server>(router_.handler(), options);
    server_->onShutdown([this] {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& s : streams_) s->end();
    });
    ASSERT_TRUE(server_->listen("127.0.0.1", "0").ok());
    ASSERT_TRUE(server_->serve().ok());
  }
  void TearDown() override {
    if (server_) server_->shutdown(Clock::now() + 5s);
  }
  HttpClient client() const { return HttpClient(server_->port()); }
  int connect() const { return client().connectRaw(); }
  // A connection that sent one complete request and now waits idle, kept alive.
  int keptAlive(const std::string& path = "/ok") const {
    int fd = connect();
    (void)askAgain(fd, path);
    return fd;
  }
  // Sends another request on a kept-alive connection; true when it was answered 200.
  static bool askAgain(int fd, const std::string& path = "/ok") {
    if (!sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n")) return false;
    char buf[512];
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 && std::string_view(buf, n).starts_with("HTTP/1.1 200");
  }
  void expectServing() const {
    auto r = client().get("/ok");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
  }

  Router router_;
  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Wake>> streams_;
  std::atomic<int> sleeping_{0};
};

// Request heads the parser refuses: each ends its own connection with a 4xx (or
// silence) and the server goes on serving.
TEST_F(HostileTest, BrokenHeadsEndOnlyTheirConnection) {
  start();
  struct Case {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      {"a 65,535-byte header value",
       "GET /ok HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(65535, 'a') + "\r\n\r\n", 431},
      {"a head just over the limit",
       "GET /ok HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(kMaxHeaderBytes, 'a') + "\r\n\r\n",
       431},
      {"many fields",
       [] {
         std::string r = "GET /ok HTTP/1.1\r\nHost: x\r\n";
         for (int i = 0; i < 8000; ++i) r += "X-" + std::to_string(i) + ": v\r\n";
         return r + "\r\n";
       }(),
       431},
      {"garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n",
       400},
      {"a control character in a field", "GET /ok HTTP/1.1\r\nHost: x\r\nX-A: a\x01b\r\n\r\n", 400},
      {"a NUL in the path", "GET /o%00k HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"a bad percent escape", "GET /o%zzk HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"a relative target", "GET ok HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"two lengths",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"a malformed chunk size",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
       400},
  };
  for (const auto& c : cases) {
    int fd = connect();
    sendAll(fd, c.request);
    auto reply = parseResponse(readUntilClosed(fd, 5s));
    ::close(fd);
    EXPECT_EQ(reply.status, c.status) << c.name;
    expectServing();
  }
}

TEST_F(HostileTest, AHandlerThatThrowsGetsA500AndTheServerGoesOn) {
  start();
  auto r = client().get("/throw");
  EXPECT_EQ(r.status, 500);
  expectServing();
}

// The read time-out bounds the whole request: progress does not extend it.
TEST_F(HostileTest, TricklingClientsAreCutOffAtTheReadTimeout) {
  ServerOptions options;
  options.readTimeout = 600ms;
  start(options);
  struct Case {
    std::string name;
    std::string head;
    std::string trickle;
  } cases[] = {
      {"head", "", "GET /ok HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 'a') + "\r\n\r\n"},
      {"body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 60\r\n\r\n",
       std::string(60, 'b')},
      {"chunked body", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       std::string(60, '1')},
  };
  for (const auto& c : cases) {
    int fd = connect();
    auto begun = Clock::now();
    sendAll(fd, c.head);
    std::atomic<bool> stop{false};
    std::thread trickler([&] {
      for (char ch : c.trickle) {
        if (stop || !sendAll(fd, std::string_view(&ch, 1))) return;
        std::this_thread::sleep_for(50ms);
      }
    });
    auto reply = parseResponse(readUntilClosed(fd, 5s));
    auto took = Clock::now() - begun;
    stop = true;
    trickler.join();
    ::close(fd);
    EXPECT_EQ(reply.status, 408) << c.name;
    EXPECT_LT(took, 2s) << c.name;
    expectServing();
  }
}

TEST_F(HostileTest, AChunkedBodyIsRefusedAtItsLimit) {
  ServerOptions options;
  options.readTimeout = 5s;
  start(options);
  // 64 bytes are allowed; the 65th arrives and the rest never does. The reply must
  // come at once, not after the read time-out.
  int fd = connect();
  auto begun = Clock::now();
  sendAll(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" +
                  std::string(64, 'a') + "\r\n1\r\nb\r\n");
  auto reply = parseResponse(readUntilClosed(fd, 4s));
  ::close(fd);
  EXPECT_EQ(reply.status, 400);
  EXPECT_LT(Clock::now() - begun, 2s);

  // Exactly the limit passes.
  fd = connect();
  sendAll(fd,
          "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: "
          "close\r\n\r\n40\r\n" +
              std::string(64, 'a') + "\r\n0\r\n\r\n");
  reply = parseResponse(readUntilClosed(fd, 4s));
  ::close(fd);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, std::string(64, 'a'));
}

TEST_F(HostileTest, HTTP10ClientsGetNoChunkedEncoding) {
  start();
  int fd = connect();
  sendAll(fd, "GET /flushed HTTP/1.0\r\n\r\n");
  std::string raw = readUntilClosed(fd, 5s);
  ::close(fd);
  auto reply = parseResponse(raw);
  EXPECT_EQ(reply.status, 200);
  EXPECT_FALSE(reply.hasHeader("Transfer-Encoding")) << raw;
  EXPECT_EQ(reply.header("Connection"), "close");
  EXPECT_EQ(raw.substr(raw.size() - 12), "first,second");

  // A 1.0 client that asks to keep the connection gets a length and keeps it.
  fd = connect();
  sendAll(fd, "GET /ok HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /ok HTTP/1.0\r\n\r\n");
  raw = readUntilClosed(fd, 5s);
  ::close(fd);
  EXPECT_NE(raw.find("Content-Length: 2\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("Connection: keep-alive"), std::string::npos) << raw;
  EXPECT_NE(raw.find("okHTTP/1.1 200"), std::string::npos) << raw;  // the second reply
}

TEST_F(HostileTest, AFullWorkerQueueAnswers503) {
  ServerOptions options;
  options.workerThreads = 1;
  options.workerQueueLimit = 1;
  start(options);
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) {
    int fd = connect();
    sendAll(fd, "GET /sleep HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    fds.push_back(fd);
    std::this_thread::sleep_for(30ms);  // in order: one runs, one waits, two are refused
  }
  int busy = 0, served = 0;
  for (int fd : fds) {
    auto reply = parseResponse(readUntilClosed(fd, 5s));
    ::close(fd);
    if (reply.status == 503) {
      ++busy;
      EXPECT_EQ(reply.header("Retry-After"), "1");
      EXPECT_NE(reply.body.find("server_busy"), std::string::npos);
    }
    if (reply.status == 200) ++served;
  }
  EXPECT_EQ(served, 2);
  EXPECT_EQ(busy, 2);
  expectServing();
}

// Idle connections cost no thread; near the cap the oldest idle ones make room, and
// past it new connections are refused without stopping the accept loop.
TEST_F(HostileTest, IdleConnectionsMakeRoomNearTheCap) {
  ServerOptions options;
  options.maxConnections = 200;
  options.maxConnectionsPerAddress = SIZE_MAX;
  start(options);
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(keptAlive());
  // The server stays at its cap (give or take the moment an idle one is closing),
  // and the oldest idle ones were closed.
  EXPECT_LE(server_->openConnections(), 200u + kDescriptorReserve / 2);
  EXPECT_TRUE(closedByServer(idle.front(), 2s));
  for (int i = 0; i < 20; ++i) expectServing();
  for (int fd : idle) ::close(fd);
}

TEST_F(HostileTest, PastTheCapBusyConnectionsAreKeptAndNewOnesRefused) {
  ServerOptions options;
  options.maxConnections = 50;
  options.maxConnectionsPerAddress = SIZE_MAX;
  start(options);
  std::vector<int> streams;
  for (int i = 0; i < 50; ++i) {
    int fd = connect();
    sendAll(fd, "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    streams.push_back(fd);
  }
  std::this_thread::sleep_for(300ms);
  // Near the cap, connections that have not sent a request yet are the first to go
  // (streams whose requests were still on their way, from an address holding many,
  // may be among them: one per connection past 90% of the cap). With nothing idle
  // left, a new connection is turned away and the streams stay.
  EXPECT_GE(server_->openConnections(), 40u);
  EXPECT_LE(server_->openConnections(), 50u);
  const size_t streaming = server_->openConnections();
  EXPECT_EQ(client().get("/ok").status, 0);
  EXPECT_GE(server_->openConnections(), streaming);
  // Once streams end, new connections are served again: the accept loop went on.
  for (int i = 0; i < 10; ++i) ::close(streams[i]);
  auto deadline = Clock::now() + 3s;
  while (server_->openConnections() > 40 && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  expectServing();
  for (size_t i = 10; i < streams.size(); ++i) ::close(streams[i]);
}

// Room is made by what a connection has earned: silent connections from an address
// that holds many go first, then connections that were never signed in; a signed-in
// client that is merely idle between requests keeps its connection.
TEST_F(HostileTest, NearTheCapTheLeastEarnedConnectionsGoFirst) {
  ServerOptions options;
  options.maxConnections = 60;
  options.maxConnectionsPerAddress = SIZE_MAX;
  start(options);
  std::vector<int> signedIn, used, silent;
  for (int i = 0; i < 5; ++i) signedIn.push_back(keptAlive("/signed-in"));  // the oldest
  for (int i = 0; i < 20; ++i) used.push_back(keptAlive());
  for (int i = 0; i < 200; ++i) silent.push_back(connect());
  for (int i = 0; i < 40; ++i) used.push_back(keptAlive());
  std::this_thread::sleep_for(200ms);
  for (int fd : signedIn) EXPECT_TRUE(askAgain(fd, "/signed-in"));
  EXPECT_TRUE(closedByServer(silent.front(), 2s));
  EXPECT_TRUE(closedByServer(used.front(), 2s));  // used, but never signed in
  EXPECT_LE(server_->openConnections(), 60u + kDescriptorReserve / 2);
  for (auto* group : {&signedIn, &used, &silent})
    for (int fd : *group) ::close(fd);
}

// One address holds at most its cap: past it, a new connection takes the place of
// that address's oldest connection that never sent a request; with none to give up
// (its connections may be closing), half the cap again is let in, and no more.
// Connections it has used are kept.
TEST_F(HostileTest, OneAddressHoldsAtMostItsCap) {
  ServerOptions options;
  options.maxConnectionsPerAddress = 10;
  start(options);
  EXPECT_EQ(server_->maxConnectionsPerAddress(), 10u);
  std::vector<int> used;
  for (int i = 0; i < 15; ++i) used.push_back(keptAlive());
  EXPECT_EQ(server_->openConnections(), 15u);
  EXPECT_EQ(client().get("/ok").status, 0);  // nothing of its own to give up
  for (int i = 0; i < 10; ++i) ::close(used[i]);
  used.erase(used.begin(), used.begin() + 10);
  auto deadline = Clock::now() + 3s;
  while (server_->openConnections() > 5 && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  std::vector<int> silent;
  for (int i = 0; i < 30; ++i) silent.push_back(connect());
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(server_->openConnections(), 10u + 10 / 2);
  EXPECT_TRUE(closedByServer(silent.front(), 2s));
  for (int fd : used) EXPECT_TRUE(askAgain(fd));
  expectServing();
  for (int fd : used) ::close(fd);
  for (int fd : silent) ::close(fd);
}

TEST_F(HostileTest, ConnectionsThatSendNothingAreClosedAndDoNotBlockOthers) {
  ServerOptions options;
  options.readTimeout = 500ms;
  start(options);
  std::vector<int> silent;
  for (int i = 0; i < 2000; ++i) silent.push_back(connect());
  for (int i = 0; i < 20; ++i) expectServing();
  // Nothing sent within the read time-out: closed without a reply.
  EXPECT_TRUE(closedByServer(silent.front(), 3s));
  EXPECT_EQ(readUntilClosed(silent.back(), 3s), "");
  for (int fd : silent) ::close(fd);
}

TEST_F(HostileTest, StreamsHoldNoThreadAndEndWhenTheClientStopsReading) {
  ServerOptions options;
  options.workerThreads = 2;
  start(options);
  std::vector<int> fds;
  for (int i = 0; i < 500; ++i) {
    int fd = connect();
    sendAll(fd, "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    fds.push_back(fd);
  }
  for (int i = 0; i < 20; ++i) expectServing();
  // Each stream got its first piece.
  std::string first = readUntilClosed(fds.front(), 300ms);
  EXPECT_NE(first.find("data: 0"), std::string::npos);

  // A reader that stops reading: the writes back up and the stream is ended at its
  // write window instead of buffering without bound.
  int small = 4096;
  int slow = connect();
  setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sendAll(slow, "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(200ms);
  std::shared_ptr<Wake> slowStream;
  {
    std::lock_guard<std::mutex> lock(mu_);
    slowStream = streams_.back();
  }
  for (int i = 2; i < 200; ++i) {
    slowStream->send(i * 1000);
    std::this_thread::sleep_for(5ms);
    if (slowStream->stopped()) break;
  }
  auto deadline = Clock::now() + 3s;
  while (!slowStream->stopped() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(slowStream->stopped());
  ::close(slow);
  for (int fd : fds) ::close(fd);
}

TEST_F(HostileTest, ShutdownEndsWithinItsDeadlineWithThousandsOfConnections) {
  start();
  std::vector<int> fds;
  for (int i = 0; i < 1000; ++i) fds.push_back(connect());   // silent
  for (int i = 0; i < 500; ++i) fds.push_back(keptAlive());  // idle
  for (int i = 0; i < 300; ++i) {                            // half-read
    int fd = connect();
    sendAll(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\nabc");
    fds.push_back(fd);
  }
  for (int i = 0; i < 300; ++i) {
    int fd = connect();
    sendAll(fd, "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    fds.push_back(fd);
  }
  std::string slowReply;
  std::thread slow([&] { slowReply = client().get("/sleep").body; });
  while (sleeping_ == 0) std::this_thread::sleep_for(5ms);
  auto begun = Clock::now();
  EXPECT_TRUE(server_->shutdown(begun + 5s));
  EXPECT_LT(Clock::now() - begun, 5s);
  slow.join();
  EXPECT_EQ(slowReply, "slept");
  EXPECT_EQ(server_->openConnections(), 0u);
  for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace tarn::httpx
