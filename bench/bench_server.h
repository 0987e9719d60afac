// The real tarn binary as the benchmarks run it: over given (or fresh) notes and
// database paths, signed in once, with its resident memory readable.
#pragma once

#include <chrono>
#include <fstream>
#include <map>
#include <string>

#include "bench_util.h"
#include "support/http_client.h"
#include "support/tarn_process.h"

inline constexpr const char* kBenchPassword = "bench-password";

// Resident memory of a process in KiB (-1 when it cannot be read).
inline long rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The "session=..." pair of a sign-in reply's cookies, or "".
inline std::string sessionCookie(const tarn::testing::HttpResponse& r) {
  for (const auto& line : r.headerValues("Set-Cookie"))
    if (line.rfind("session=", 0) == 0) return line.substr(0, line.find(';'));
  return {};
}

// Signs in with the benchmark password; ends the run when that fails.
inline std::string signIn(int port) {
  tarn::testing::HttpClient client(port);
  auto r = client.post("/api/login", std::string(R"({"password":")") + kBenchPassword + R"("})",
                       {{"Content-Type", "application/json"}});
  std::string cookie = sessionCookie(r);
  if (r.status != 200 || cookie.empty())
    fail("sign in: " + std::to_string(r.status) + " " + r.body);
  return cookie;
}

class BenchServer {
 public:
  BenchServer(const std::string& notesDir, const std::string& dbPath,
              std::chrono::seconds startup = std::chrono::seconds(60))
      : process_({{"TARN_PASSWORD", kBenchPassword},
                  {"TARN_DIR", notesDir},
                  {"TARN_DB", dbPath},
                  {"PORT", "0"},
                  {"TARN_NO_BROWSER", "1"}}) {
    auto port = process_.waitForPort(startup);
    if (!port) fail("tarn did not start: " + process_.output());
    port_ = *port;
  }

  int port() const { return port_; }
  pid_t pid() const { return process_.pid(); }
  long rss() const { return rssKiB(process_.pid()); }
  tarn::testing::TarnProcess& process() { return process_; }

 private:
  tarn::testing::TarnProcess process_;
  int port_ = 0;
};
