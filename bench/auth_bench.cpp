// Authenticated request throughput: GET /api/check with a session cookie (a session
// lookup and the renewal check on every request) beside a static file from the same
// server in the same run, both measured with wrk on loopback.
//
//   bench static_css_gzip_ref   RATE req/s
//   bench api_check_session     RATE req/s ratio R   (R = static rate / check rate: the
//                                                     cost of a checked request over a
//                                                     static one; 1.0 is the floor)
//
// Then a password-guessing attack with the real clock: 1,000 wrong passwords from one
// address, one connection at a time and then on 20 connections at once. It reports
// how many guesses were evaluated (answered 401 rather than 429) and whether the
// right password works once the lock has run out.
//
//   bench login_attack_sequential  N evaluated of 1000 in S s, right password after lock: ok
//   bench login_attack_parallel    N evaluated of 1000 in S s, right password after lock: ok
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.h"
#include "support/http_client.h"
#include "support/tarn_process.h"
#include "support/temp_dir.h"
#include "wrk.h"

namespace {

struct AttackResult {
  int evaluated = 0;
  double seconds = 0;
  bool rightPasswordAfterLock = false;
};

AttackResult attack(int port, const std::string& password, int connections) {
  const int total = 1000;
  std::atomic<int> evaluated{0}, next{0};
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> attackers;
  for (int c = 0; c < connections; ++c) {
    attackers.emplace_back([&] {
      tarn::testing::HttpClient client(port);
      while (next++ < total) {
        auto r = client.post("/api/login", R"({"password":"wrong guess"})");
        if (r.status == 401) ++evaluated;
      }
    });
  }
  for (auto& t : attackers) t.join();
  AttackResult result;
  result.evaluated = evaluated;
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Wait out the lock (the last failure may have set a longer one), then sign in; a
  // success clears the address for the next round.
  tarn::testing::HttpClient client(port);
  const std::string body = R"({"password":")" + password + R"("})";
  for (int tries = 0; tries < 10 && !result.rightPasswordAfterLock; ++tries) {
    auto r = client.post("/api/login", body);
    if (r.status == 200) {
      result.rightPasswordAfterLock = true;
    } else if (r.status == 429) {
      std::this_thread::sleep_for(std::chrono::seconds(std::stoll(r.header("Retry-After"))));
    } else {
      break;
    }
  }
  return result;
}

void printAttack(const char* name, const AttackResult& r) {
  std::printf("bench %s %d evaluated of 1000 in %.1f s, right password after lock: %s\n", name,
              r.evaluated, r.seconds, r.rightPasswordAfterLock ? "ok" : "FAILED");
}

}  // namespace

int main() {
  tarn::testing::TempDir dir;
  const std::string password = kBenchPassword;
  BenchServer tarn(dir.file("notes"), dir.file("tarn.db"));
  const int port = tarn.port();
  const std::string cookie = signIn(port);

  const double css = wrkRate(port, "/style.css", "Accept-Encoding: gzip");
  const double check = wrkRate(port, "/api/check", "Cookie: " + cookie);
  std::printf("bench static_css_gzip_ref %.0f req/s\n", css);
  std::printf("bench api_check_session %.0f req/s ratio %.2f\n", check, check > 0 ? css / check : 0);

  const AttackResult sequential = attack(port, password, 1);
  printAttack("login_attack_sequential", sequential);
  const AttackResult parallel = attack(port, password, 20);
  printAttack("login_attack_parallel", parallel);

  const bool ok = check > 0 && css > 0 && sequential.rightPasswordAfterLock &&
                  parallel.rightPasswordAfterLock;
  return ok ? 0 : 1;
}
