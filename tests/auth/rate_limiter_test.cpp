// The login rate limiter: the failure ladder and its reset, and the per-address
// critical section.
#include "auth/rate_limiter.h"

#include <atomic>
#include <thread>

#include "auth_fixture.h"

namespace tarn::auth {
namespace {

using namespace std::chrono_literals;
using testing::AuthDBTest;

// Exercises failed-login counting on a fresh in-memory database with a hand-moved clock, so lock
// times are exact. Recording a failure updates the address's row in rate_limits, and
// loginRetryAfter turns that row and the clock into whole seconds to wait. The count therefore
// lives in the database, while lockAddress is what keeps threads from interleaving. A caller must
// hold that lock from the check through to the record.
class RateLimiterTest : public AuthDBTest {
 protected:
  void SetUp() override {
    AuthDBTest::SetUp();
    limiter_ = std::make_unique<RateLimiter>(*db_, clock_.clock());
  }

  // On a database error this returns -1, which matches no expected wait.
  int64_t retryAfter(std::string_view addr = "198.51.100.7") {
    auto wait = limiter_->loginRetryAfter(addr);
    EXPECT_TRUE(wait.ok()) << wait.error().message();
    return wait.ok() ? *wait : -1;
  }
  void fail(std::string_view addr = "198.51.100.7") {
    ASSERT_TRUE(limiter_->recordLoginAttempt(addr, false).ok());
  }

  std::unique_ptr<RateLimiter> limiter_;
};

// Four failures are free. From the fifth on the wait is 2^(n-5) seconds: 1 for the fifth, 16 for
// the ninth, and 256 for the thirteenth, where it stays. The clock stands still, so failures
// recorded during a lock count too.
TEST_F(RateLimiterTest, LadderDoublesUpTo256Seconds) {
  const int64_t expected[] = {0, 0, 0, 0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 256, 256};
  for (size_t i = 0; i < std::size(expected); ++i) {
    fail();
    EXPECT_EQ(retryAfter(), expected[i]) << "after failure " << i + 1;
  }
}

TEST_F(RateLimiterTest, LockRunsFromTheLastFailure) {
  for (int i = 0; i < 6; ++i) fail();  // 2 s lock
  clock_.advance(500ms);
  EXPECT_EQ(retryAfter(), 2);  // 1.5 s left, rounded up
  clock_.advance(1s);
  EXPECT_EQ(retryAfter(), 1);
  clock_.advance(500ms);
  EXPECT_EQ(retryAfter(), 0);
  fail();  // seventh failure: 4 s
  EXPECT_EQ(retryAfter(), 4);
}

TEST_F(RateLimiterTest, SuccessClearsTheAddressOnly) {
  for (int i = 0; i < 5; ++i) {
    fail("a");
    fail("b");
  }
  ASSERT_TRUE(limiter_->recordLoginAttempt("a", true).ok());
  EXPECT_EQ(retryAfter("a"), 0);
  EXPECT_EQ(retryAfter("b"), 1);
  fail("a");
  EXPECT_EQ(retryAfter("a"), 0);  // counting starts again from one
}

// Thirteen failures lock for only 256 seconds, yet the count must outlive the lock. At 14:59 the
// row remains; at exactly 15:00 the lookup itself deletes it.
TEST_F(RateLimiterTest, FifteenQuietMinutesForgetTheFailures) {
  for (int i = 0; i < 13; ++i) fail();
  clock_.advance(14min + 59s);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rate_limits"), 1);
  clock_.advance(1s);
  EXPECT_EQ(retryAfter(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rate_limits"), 0);
}

// No lookup happens in between, so the stale row is still there when the ninth failure arrives.
// Carrying its count on would give a 16-second lock.
TEST_F(RateLimiterTest, FailureAfterQuietWindowRestartsTheCount) {
  for (int i = 0; i < 8; ++i) fail();
  clock_.advance(16min);
  fail();  // the old row is reused, but counted from one
  EXPECT_EQ(count("SELECT count FROM rate_limits"), 1);
  EXPECT_EQ(retryAfter(), 0);
}

// A count of 50 would mean the longest lock, but without a readable time the row is deleted and
// the address is free.
TEST_F(RateLimiterTest, UnparsableRowIsDropped) {
  {
    auto conn = db_->conn();
    ASSERT_TRUE(conn.exec("INSERT INTO rate_limits (ip, typ, count, updated_at) "
                          "VALUES ('198.51.100.7', 'login', 50, 'yesterday')")
                    .ok());
  }
  EXPECT_EQ(retryAfter(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rate_limits"), 0);
}

TEST_F(RateLimiterTest, StateSurvivesANewLimiter) {
  for (int i = 0; i < 5; ++i) fail();
  RateLimiter restarted(*db_, clock_.clock());
  auto wait = restarted.loginRetryAfter("198.51.100.7");
  ASSERT_TRUE(wait.ok());
  EXPECT_EQ(*wait, 1);
}

TEST_F(RateLimiterTest, AddressLockSerialisesOneAddressOnly) {
  // Held by the main thread until it is moved into the inner block below, whose end releases it.
  auto held = limiter_->lockAddress("a");
  std::atomic<bool> otherAddress{false}, sameAddress{false};
  std::thread b([&] {
    auto lock = limiter_->lockAddress("b");
    otherAddress = true;
  });
  b.join();
  EXPECT_TRUE(otherAddress);

  std::thread a([&] {
    auto lock = limiter_->lockAddress("a");
    sameAddress = true;
  });
  // Gives the thread time to reach the lock. A slow start cannot make the next check fail.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sameAddress);
  { auto released = std::move(held); }
  a.join();
  EXPECT_TRUE(sameAddress);
}

TEST_F(RateLimiterTest, ParallelFailuresUnderTheLockAreAllCounted) {
  // Each attempt checks, "compares" and records inside the address lock; only
  // attempts that found the address unlocked may be evaluated.
  std::atomic<int> evaluated{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        // Held until the iteration ends. Without it several threads could read a wait of 0 before
        // any had recorded its failure, and more than five would pass.
        auto lock = limiter_->lockAddress("x");
        auto wait = limiter_->loginRetryAfter("x");
        if (!wait.ok() || *wait > 0) continue;
        ++evaluated;
        (void)limiter_->recordLoginAttempt("x", false);
      }
    });
  }
  for (auto& t : threads) t.join();
  // The clock is frozen, so the one-second lock never runs out and the other 155 of 160 attempts
  // are skipped.
  EXPECT_EQ(evaluated, 5);  // four free failures, then the one that set the lock
}

}  // namespace
}  // namespace tarn::auth
