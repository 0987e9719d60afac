// The HTTP layer over real loopback sockets: strict JSON decoding, body limits and
// time-outs, routing precedence and 405s, streaming, and graceful shutdown.
#include <gtest/gtest.h>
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

using testing::HttpClient;
using testing::HttpRequest;

struct Probe {
  std::string name;
  // Stays 0 when the body has no "count" member, since a missing member is not an error.
  int64_t count = 0;
};

// Binds the members a probe body may have. An unknown member or a wrong type makes the decoding
// fail, which the /probe route turns into a 400.
Status fromJSON(const Json& j, Probe& p) {
  return ObjectReader(j).field("name", p.name).field("count", p.count).finish();
}

// Sends "data: 0" to "data: 2", then stays open until told to stop, like an event
// stream.
class TestStream final : public StreamSource {
 public:
  explicit TestStream(const std::atomic<bool>& stop) : stop_(stop) {}
  void start(std::function<void()> wake) override {
    // The lock pairs with the one in wake(), which may run on another thread than start().
    std::lock_guard<std::mutex> lock(mu_);
    wake_ = std::move(wake);
  }
  // The first call returns all three events in one piece and later calls return no data. An empty
  // piece without end means nothing to send for now, so the stream stays open until wake() causes
  // another call.
  Piece next(SteadyTime) override {
    Piece piece;
    if (sent_ < 3) {
      for (; sent_ < 3; ++sent_) piece.data += "data: " + std::to_string(sent_) + "\n\n";
    }
    piece.end = stop_;
    return piece;
  }
  void stop() override { stopped = true; }
  std::chrono::milliseconds writeWindow() const override { return std::chrono::seconds(10); }
  void wake() {
    std::lock_guard<std::mutex> lock(mu_);
    // The callback is empty until start() has run, so an earlier wake does nothing.
    if (wake_) wake_();
  }
  std::atomic<bool> stopped{false};

 private:
  // Refers to the fixture's flag, so one store ends all streams at once. The flag must outlive
  // every stream.
  const std::atomic<bool>& stop_;
  std::mutex mu_;
  std::function<void()> wake_;
  int sent_ = 0;
};

class ServerTest : public ::testing::Test {
 protected:
  // Registers the shared routes, then brings the server up. A test that needs a further route adds
  // it to router_ before calling this.
  void start(ServerOptions options = {}) {
    router_.handle("POST /probe", [](ResponseWriter& w, Request& r) {
      Probe p;
      // On failure decodeJSON has already written the error reply, so the handler must only
      // return. The last argument limits the body to 64 bytes.
      if (!decodeJSON(w, r, p, 64)) return;
      writeJSON(w, Json{{"name", p.name}, {"count", p.count}});
    });
    router_.handle("GET /items/{id}", [](ResponseWriter& w, Request& r) {
      writeJSON(w, Json{{"id", r.pathParam("id")}, {"route", "item"}});
    });
    router_.handle("GET /items/special", [](ResponseWriter& w, Request&) {
      writeJSON(w, Json{{"route", "special"}});
    });
    router_.handle("DELETE /items/{id}", [](ResponseWriter& w, Request&) { w.writeHeader(204); });
    router_.handle("GET /", [](ResponseWriter& w, Request&) {
      w.headers().set("Content-Type", "text/plain");
      (void)w.write("fallback");
    });
    router_.handle("GET /stream", [this](ResponseWriter& w, Request&) {
      w.headers().set("Content-Type", "text/event-stream");
      auto stream = std::make_shared<TestStream>(stopStreams_);
      {
        std::lock_guard<std::mutex> lock(streamsMu_);
        // Kept as a weak pointer, so the fixture can wake a stream without prolonging its life.
        streams_.push_back(stream);
      }
      (void)w.stream(stream);
    });
    router_.handle("GET /slow", [this](ResponseWriter& w, Request&) {
      // Counted before the sleep, so a test can wait until the request is really inside the
      // handler.
      ++slowStarted_;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      (void)w.write("done");
    });
    server_ = std::make_unique<Server>(router_.handler(), options);
    // The test streams never end by themselves; without this hook an open one would still be
    // running when shutdown waits for the connections.
    server_->onShutdown([this] { stopAllStreams(); });
    // Port 0 lets the system pick a free port, which client() then reads back from the server.
    ASSERT_TRUE(server_->listen("127.0.0.1", "0").ok());
    ASSERT_TRUE(server_->serve().ok());
  }
  // Sets the flag before waking, so the next() call that follows a wake sees it and ends the
  // stream. Running it again is harmless: the flag is merely set once more and expired streams are
  // skipped.
  void stopAllStreams() {
    stopStreams_ = true;
    std::lock_guard<std::mutex> lock(streamsMu_);
    for (auto& weak : streams_) {
      if (auto s = weak.lock()) s->wake();
    }
  }
  void TearDown() override {
    stopAllStreams();
    // A test that never called start() has no server here. After the shutdown tests this is a
    // second shutdown call on the same server.
    if (server_) server_->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }
  // Valid only after start(), since the port is unknown before the server listens.
  HttpClient client() const { return HttpClient(server_->port()); }

  Router router_;
  std::unique_ptr<Server> server_;
  std::atomic<bool> stopStreams_{false};
  std::atomic<int> slowStarted_{0};
  std::mutex streamsMu_;
  std::vector<std::weak_ptr<TestStream>> streams_;
};

TEST_F(ServerTest, StrictJSONDecoding) {
  start();
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {R"({"name":"a","count":2})", 200},
      {"{\"name\":\"a\"} \n\t ", 200},               // trailing white space is fine
      {R"({"name":"a"}{"name":"b"})", 400},           // a second value
      {R"({"name":"a","extra":1})", 400},             // unknown member
      {R"({"name":5})", 400},                         // wrong type
      {R"({"count":1.5})", 400},                      // not an integer
      {R"({"name":"this body is far longer than the sixty-four bytes that the limit allows"})", 400},
      {"", 400},
      {"[1,2]", 400},
  };
  for (const auto& c : cases) {
    auto resp = client().post("/probe", c.body);
    EXPECT_EQ(resp.status, c.status) << c.body;
    if (c.status == 400) {
      // The refusals share one exact reply, so a client cannot tell an oversized body from a
      // malformed one.
      EXPECT_EQ(resp.body, "{\"code\":\"invalid_request\",\"error\":\"invalid request\"}\n") << c.body;
    }
  }
}

TEST_F(ServerTest, JSONEscapesMarkupCharacters) {
  start();
  auto resp = client().post("/probe", R"({"name":"<a&b>"})");
  EXPECT_EQ(resp.body, "{\"count\":0,\"name\":\"\\u003ca\\u0026b\\u003e\"}\n");
  EXPECT_EQ(resp.header("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(ServerTest, OversizedBodyRefusedWithoutReadingIt) {
  start();
  HttpRequest req;
  req.method = "POST";
  req.target = "/probe";
  // The announced length is far over the 64-byte limit, so the server can refuse on the headers
  // alone.
  req.headers = {{"Content-Length", "100000000"}, {"Expect", "100-continue"}};
  req.sendBody = false;
  auto resp = client().send(req, std::chrono::seconds(5));
  EXPECT_EQ(resp.status, 400);
  // The server must not have asked for the body.
  EXPECT_EQ(resp.raw.find("100 Continue"), std::string::npos);
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  start();
  // A raw socket lets the test hold the body back until the interim reply has arrived.
  int fd = client().connectRaw();
  std::string body = R"({"name":"x"})";
  std::string head = "POST /probe HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(std::string(buf, n).rfind("HTTP/1.1 100 Continue", 0), 0u);
  ::send(fd, body.data(), body.size(), 0);
  n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf, n).find("200 OK"), std::string::npos);
  ::close(fd);
}

TEST_F(ServerTest, StalledBodyIsATimeoutNotABadRequest) {
  ServerOptions options;
  // Short, so that the stall ends well inside the client's own five-second limit. Only 4 of the 20
  // announced bytes are sent, and the server has to give up waiting for the other 16.
  options.readTimeout = std::chrono::milliseconds(300);
  start(options);
  HttpRequest req;
  req.method = "POST";
  req.target = "/probe";
  req.headers = {{"Content-Length", "20"}};
  req.body = R"({"na)";  // fewer bytes than announced, then silence
  auto resp = client().send(req, std::chrono::seconds(5));
  EXPECT_EQ(resp.status, 408);
  EXPECT_NE(resp.body.find("request_timeout"), std::string::npos);
}

TEST_F(ServerTest, RoutingPrecedenceAndMethodNotAllowed) {
  start();
  // Both item patterns match this path. The literal one wins although "/items/{id}" was registered
  // first.
  EXPECT_EQ(client().get("/items/special").body, "{\"route\":\"special\"}\n");
  EXPECT_EQ(client().get("/items/7").body, "{\"id\":\"7\",\"route\":\"item\"}\n");
  // The path is split into segments before decoding, so the escaped slash stays inside the single
  // id segment and is decoded only in its value.
  EXPECT_EQ(client().get("/items/a%2Fb").body, "{\"id\":\"a/b\",\"route\":\"item\"}\n");
  EXPECT_EQ(client().get("/nothing/here").body, "fallback");

  HttpRequest put;
  put.method = "PUT";
  put.target = "/items/7";
  auto resp = client().send(put);
  EXPECT_EQ(resp.status, 405);
  // The list joins the methods of all patterns that match the path, sorted, and a GET route brings
  // HEAD with it.
  EXPECT_EQ(resp.header("Allow"), "DELETE, GET, HEAD");

  put.target = "/unknown";
  resp = client().send(put);
  // The catch-all "GET /" matches this path too, so a wrong method gives 405 here and not 404.
  EXPECT_EQ(resp.status, 405);
  EXPECT_EQ(resp.header("Allow"), "GET, HEAD");
}

TEST_F(ServerTest, HeadKeepsTheLengthAndDropsTheBody) {
  start();
  HttpRequest head;
  head.method = "HEAD";
  head.target = "/items/7";
  auto resp = client().send(head);
  EXPECT_EQ(resp.status, 200);
  // The length GET would send: {"id":"7","route":"item"} is 25 bytes, and the newline makes 26.
  EXPECT_EQ(resp.header("Content-Length"), "26");
  EXPECT_EQ(resp.body, "");
}

TEST_F(ServerTest, PathsAreCleanedByRedirect) {
  start();
  auto resp = client().get("/a/../items/7?x=1");
  EXPECT_EQ(resp.status, 301);
  EXPECT_EQ(resp.header("Location"), "/items/7?x=1");
}

TEST_F(ServerTest, FlushedRepliesStreamWhileTheHandlerRuns) {
  start();
  int fd = client().connectRaw();
  std::string head = "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, head.data(), head.size(), 0);
  std::string got;
  char buf[1024];
  // One recv may return only part of the reply, so the pieces are gathered until the last event
  // shows up. The stream is not told to stop here, so the events must have been sent while it was
  // still open.
  while (got.find("data: 2") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, n);
  }
  // The total length is unknown while the stream is open, so the reply is framed in chunks.
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
  ::close(fd);
}

// Long-lived streams must not hold back other requests: an open stream holds no
// thread, so 64 of them (four times the workers) leave ordinary requests unaffected.
TEST_F(ServerTest, ManyOpenStreamsDoNotStarveOtherRequests) {
  start();
  std::vector<int> streams;
  for (int i = 0; i < 64; ++i) {
    int fd = client().connectRaw();
    std::string head = "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(fd, head.data(), head.size(), 0);
    // The sockets stay open until the ordinary requests are done; closing them sooner would leave
    // no open streams to compete with.
    streams.push_back(fd);
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(client().get("/items/1").status, 200);
  for (int fd : streams) ::close(fd);
}

TEST_F(ServerTest, ShutdownEndsStreamsAndLetsRunningRequestsFinish) {
  start();
  int stream = client().connectRaw();
  std::string head = "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(stream, head.data(), head.size(), 0);
  int idle = client().connectRaw();  // a kept-alive connection with nothing to do

  std::string slowBody;
  std::thread slow([&] { slowBody = client().get("/slow").body; });
  while (slowStarted_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The clock starts only once the slow handler is running; a shutdown begun earlier could come
  // before its request.
  auto begun = std::chrono::steady_clock::now();
  EXPECT_TRUE(server_->shutdown(begun + std::chrono::seconds(5)));
  // The bound is well below the five-second deadline, so shutdown must return because the work
  // ended and not because time ran out. The slow handler needs about 300 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2));
  // Joining first makes slowBody complete and free of a data race when it is read.
  slow.join();
  EXPECT_EQ(slowBody, "done");
  // Zero shows that the idle connection was closed as well, though the client still holds its
  // socket.
  EXPECT_EQ(server_->openConnections(), 0u);
  ::close(stream);
  ::close(idle);
}

// A client that stops reading must not hold shutdown past its deadline: the blocked
// write is cut off.
TEST_F(ServerTest, ShutdownCutsOffAClientThatStoppedReading) {
  router_.handle("GET /flood", [](ResponseWriter& w, Request&) {
    std::string block(64 * 1024, 'x');
    // The loop ends only when a write or flush fails, so the handler keeps running until its
    // connection is cut.
    while (w.write(block).ok() && w.flush().ok()) {
    }
  });
  start();
  int fd = client().connectRaw();
  int small = 4096;
  // A small receive buffer makes the unread data back up to the server sooner.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string head = "GET /flood HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, head.data(), head.size(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // buffers fill up
  auto begun = std::chrono::steady_clock::now();
  // Shutdown reports success even though the reply was cut off. The two-second bound below leaves
  // slack over the 300 ms deadline for a busy machine.
  EXPECT_TRUE(server_->shutdown(begun + std::chrono::milliseconds(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2));
  ::close(fd);
}

}  // namespace
}  // namespace tarn::httpx
