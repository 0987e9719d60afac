// The server's cost per connection, on the real binary over loopback:
//
//   bench idle_rss                 KIB KiB   (no connection open)
//   bench streams_1000_rss         KIB KiB   (1,000 open event streams)
//   bench stream_fanout_1000       MS ms     (median over rounds of the time from a
//                                             save's reply until the last of the 1,000
//                                             streams received its "change")
//   bench stream_fanout_1000_each  MS ms     (median over every stream and round)
//   bench idle_10k_rss             KIB KiB   (10,000 kept-alive idle connections)
//   bench check_p50_10k_idle       MS ms     (GET /api/check on a new connection while
//   bench check_p99_10k_idle       MS ms      the 10,000 are held)
//
// None has a floor to compare with: they are absolute figures for limits.
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.h"
#include "bench_util.h"
#include "support/http_client.h"
#include "support/tarn_process.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

bool sendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads until `marker` arrived (or 5 s passed); false when it did not.
bool readUntil(int fd, const std::string& marker) {
  std::string got;
  char buf[8192];
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (got.find(marker) == std::string::npos) {
    int left = static_cast<int>(ms(deadline - Clock::now()));
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

struct Streams {
  long rss = 0;
  double lastMedian = 0;
  double eachMedian = 0;
};

Streams measureStreams(BenchServer& tarn, int port, const std::string& cookie) {
  const int count = 1000;
  const std::string request =
      "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie + "\r\n\r\n";
  tarn::testing::HttpClient client(port);
  std::vector<int> fds;
  int epoll = ::epoll_create1(0);
  for (int i = 0; i < count; ++i) {
    int fd = client.connectRaw();
    if (fd < 0 || !sendAll(fd, request) || !readUntil(fd, "event: heartbeat"))
      fail("stream " + std::to_string(i) + " did not open");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Streams result;
  result.rss = tarn.rss();

  std::vector<double> lasts, each;
  char buf[4096];
  for (int round = 0; round < 7; ++round) {
    std::string body = R"({"title":"fan-out )" + std::to_string(round) + R"(","content":"x"})";
    auto saved =
        client.post("/api/notes", body, {{"Cookie", cookie}, {"Content-Type", "application/json"}});
    auto replied = Clock::now();
    if (saved.status != 200 && saved.status != 201) fail("save: " + saved.body);
    std::vector<bool> seen(count, false);
    int remaining = count;
    double last = 0;
    epoll_event events[256];
    while (remaining > 0) {
      int n = ::epoll_wait(epoll, events, 256, 5000);
      if (n <= 0) fail(std::to_string(remaining) + " streams never got the change");
      auto now = Clock::now();
      for (int i = 0; i < n; ++i) {
        uint32_t at = events[i].data.u32;
        ssize_t got = ::recv(fds[at], buf, sizeof buf, MSG_DONTWAIT);
        if (got <= 0 || seen[at]) continue;
        if (std::string(buf, static_cast<size_t>(got)).find("event: change") == std::string::npos)
          continue;
        seen[at] = true;
        --remaining;
        // The hint is published before the reply is written, so a stream may be
        // ahead of the reply: that counts as no delay.
        double delay = std::max(0.0, ms(now - replied));
        each.push_back(delay);
        last = std::max(last, delay);
      }
    }
    lasts.push_back(last);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  result.lastMedian = percentile(lasts, 0.5);
  result.eachMedian = percentile(each, 0.5);
  for (int fd : fds) ::close(fd);
  ::close(epoll);
  return result;
}

struct Idle {
  long rss = 0;
  double p50 = 0;
  double p99 = 0;
};

Idle measureIdle(BenchServer& tarn, int port, const std::string& cookie) {
  const int count = 10'000;
  tarn::testing::HttpClient client(port);
  std::vector<int> fds;
  fds.reserve(count);
  for (int i = 0; i < count; ++i) {
    int fd = client.connectRaw();
    if (fd < 0) fail("connection " + std::to_string(i) + " refused");
    if (!sendAll(fd, "GET /manifest.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") ||
        !readUntil(fd, "\"name\""))
      fail("connection " + std::to_string(i) + " got no reply");
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Idle result;
  result.rss = tarn.rss();
  std::vector<double> latencies;
  for (int i = 0; i < 1000; ++i) {
    auto begun = Clock::now();
    auto r = client.get("/api/check", {{"Cookie", cookie}});
    if (r.status != 200) fail("check answered " + std::to_string(r.status));
    latencies.push_back(ms(Clock::now() - begun));
  }
  result.p50 = percentile(latencies, 0.5);
  result.p99 = percentile(latencies, 0.99);
  for (int fd : fds) ::close(fd);
  return result;
}

}  // namespace

int main() {
  raiseOpenFileLimit();
  tarn::testing::TempDir dir;
  BenchServer tarn(dir.file("notes"), dir.file("tarn.db"));
  const int port = tarn.port();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("bench idle_rss %ld KiB\n", tarn.rss());
  std::fflush(stdout);
  const std::string cookie = signIn(port);

  Streams streams = measureStreams(tarn, port, cookie);
  std::printf("bench streams_1000_rss %ld KiB\n", streams.rss);
  std::printf("bench stream_fanout_1000 %.1f ms\n", streams.lastMedian);
  std::printf("bench stream_fanout_1000_each %.1f ms\n", streams.eachMedian);
  std::fflush(stdout);

  Idle idle = measureIdle(tarn, port, cookie);
  std::printf("bench idle_10k_rss %ld KiB\n", idle.rss);
  std::printf("bench check_p50_10k_idle %.2f ms\n", idle.p50);
  std::printf("bench check_p99_10k_idle %.2f ms\n", idle.p99);
  std::fflush(stdout);
  return 0;
}
