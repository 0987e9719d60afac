// Password guessing against the running server: 1,000 wrong passwords from one
// address, one after another and in parallel. The limiter's clock is frozen, so the
// only way an attempt can be evaluated after the fifth failure is a lock that lapsed;
// the counts are exact rather than dependent on machine speed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "auth/rate_limiter.h"
#include "httpx/json.h"
#include "support/manual_clock.h"
#include "support/test_server.h"

namespace tarn::server {
namespace {

using namespace std::chrono_literals;
using testing::HttpClient;
using testing::ManualClock;
using testing::TestServer;

struct Tally {
  std::atomic<int> evaluated{0};  // 401: the password was compared
  std::atomic<int> limited{0};    // 429: turned away before any comparison
  std::atomic<int> other{0};
  std::atomic<int64_t> lastRetryAfter{0};
};

void guess(HttpClient& client, Tally& tally) {
  auto r = client.post("/api/login", R"({"password":"not the password"})");
  if (r.status == 401) {
    ++tally.evaluated;
  } else if (r.status == 429) {
    ++tally.limited;
    tally.lastRetryAfter = std::stoll(r.header("Retry-After"));
  } else {
    ++tally.other;
  }
}

class LoginAttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.app().rateLimiter =
        std::make_shared<auth::RateLimiter>(*server_.app().db, clock_.clock());
  }

  void expectRightPasswordAfterLock(const Tally& tally) {
    HttpClient client = server_.client();
    const std::string body = Json{{"password", server_.options().password}}.dump();
    EXPECT_EQ(client.post("/api/login", body).status, 429);  // still locked
    clock_.advance(std::chrono::seconds(tally.lastRetryAfter.load()));
    EXPECT_EQ(client.post("/api/login", body).status, 200);
  }

  ManualClock clock_;
  TestServer server_;
};

TEST_F(LoginAttackTest, SequentialGuessesAreEvaluatedOnlyWhenUnlocked) {
  Tally tally;
  HttpClient client = server_.client();
  for (int i = 0; i < 1000; ++i) guess(client, tally);
  std::printf("sequential: 1000 guesses, %d evaluated, %d refused with 429\n",
              tally.evaluated.load(), tally.limited.load());
  EXPECT_EQ(tally.evaluated, 5);
  EXPECT_EQ(tally.limited, 995);
  EXPECT_EQ(tally.other, 0);
  EXPECT_EQ(tally.lastRetryAfter, 1);

  // Each lapse of the lock lets exactly one more guess through, and doubles the lock.
  for (int64_t lock : {1, 2, 4}) {
    clock_.advance(std::chrono::seconds(lock));
    Tally round;
    for (int i = 0; i < 20; ++i) guess(client, round);
    EXPECT_EQ(round.evaluated, 1);
    EXPECT_EQ(round.lastRetryAfter, lock * 2);
    tally.lastRetryAfter = round.lastRetryAfter.load();
  }
  expectRightPasswordAfterLock(tally);
}

TEST_F(LoginAttackTest, ParallelGuessesCannotOutrunTheLimiter) {
  Tally tally;
  std::vector<std::thread> attackers;
  for (int t = 0; t < 20; ++t) {
    attackers.emplace_back([&] {
      HttpClient client = server_.client();
      for (int i = 0; i < 50; ++i) guess(client, tally);
    });
  }
  for (auto& t : attackers) t.join();
  std::printf("parallel: 1000 guesses on 20 connections, %d evaluated, %d refused with 429\n",
              tally.evaluated.load(), tally.limited.load());
  EXPECT_EQ(tally.evaluated, 5);
  EXPECT_EQ(tally.limited, 995);
  EXPECT_EQ(tally.other, 0);
  expectRightPasswordAfterLock(tally);
}

}  // namespace
}  // namespace tarn::server
