// HTTP throughput of the real server beside the floor: a bare asynchronous Beast
// server answering with the very bytes Tarn answered (bench/floor_server.h), both
// measured with wrk on loopback in the same run; start-up time to the first served
// request on an empty database; idle resident memory.
//
//   bench static_css_gzip   RATE req/s ratio R   (R = floor rate / measured rate)
//   bench manifest_json     RATE req/s ratio R
//   bench api_check         RATE req/s ratio R   (signed in: a session lookup per request)
//   bench startup_first_request MS ms
//   bench idle_rss          KIB KiB
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "bench_server.h"
#include "floor_server.h"
#include "support/http_client.h"
#include "support/tarn_process.h"
#include "support/temp_dir.h"
#include "wrk.h"

namespace {}  // namespace

int main() {
  tarn::testing::TempDir dir;
  auto started = std::chrono::steady_clock::now();
  BenchServer tarn(dir.file("notes"), dir.file("tarn.db"));
  const int port = tarn.port();
  tarn::testing::HttpClient client(port);
  while (client.get("/").status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double startupMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();

  std::this_thread::sleep_for(std::chrono::seconds(1));
  long idle = tarn.rss();

  // Each figure beside the floor serving Tarn's own reply to the same request.
  auto measure = [&](const char* name, const std::string& path, const std::string& header) {
    tarn::testing::HttpRequest req;
    req.target = path;
    if (!header.empty()) {
      auto colon = header.find(": ");
      req.headers.emplace_back(header.substr(0, colon), header.substr(colon + 2));
    }
    auto reply = client.send(req);
    if (reply.status != 200) {
      std::fprintf(stderr, "%s: status %d\n", path.c_str(), reply.status);
      return;
    }
    FloorServer floor(FloorServer::keepAliveReply(reply.raw));
    double floorRate = wrkRate(floor.port(), path, header);
    double rate = wrkRate(port, path, header);
    std::printf("bench %s %.0f req/s ratio %.2f\n", name, rate, rate > 0 ? floorRate / rate : 0);
    std::fflush(stdout);
  };
  measure("static_css_gzip", "/style.css", "Accept-Encoding: gzip");
  measure("manifest_json", "/manifest.json", "");
  const std::string cookie = signIn(port);
  measure("api_check", "/api/check", "Cookie: " + cookie);
  std::printf("bench startup_first_request %.1f ms\n", startupMs);
  std::printf("bench idle_rss %ld KiB\n", idle);
  std::fflush(stdout);
  return 0;
}
