// Sessions: tokens and their hashes, validation with renewal and its throttled
// last-seen write, expiry, revocation with events, the device list and the clean-up.
#include "auth/session_store.h"

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include "auth/cleanup_loop.h"
#include "auth/rate_limiter.h"
#include "auth_fixture.h"

namespace tarn::auth {
namespace {

using namespace std::chrono_literals;
using testing::AuthDBTest;

// Covers the life of a session from creation through validation, renewal and revocation to
// clean-up, on an in-memory database and a hand-moved clock. validAndRenew consults the database
// and may write to it: a renewal, a last-seen time or the revocation of a lapsed session. A
// successful lookup also lets validFromMemory answer later calls until something falls due.
// Revocation can run inside the caller's transaction, so the tests check both the rows and the
// memory after commit and after rollback. Tests move the clock forward between calls and compare
// stored timestamps with it exactly.
class SessionStoreTest : public AuthDBTest {
 protected:
  void SetUp() override {
    AuthDBTest::SetUp();
    store_ = std::make_unique<SessionStore>(*db_, clock_.clock());
  }

  // On failure it records the error and returns an empty session, so the test goes on and its
  // later checks fail too.
  NewSession create(std::string_view device = "", std::string_view name = "Firefox on Linux") {
    auto s = store_->createSession(device, name);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? *s : NewSession{};
  }

  // Finds the row by the token's hash, as the table does not hold the token itself. A missing row
  // fails the test inside text().
  std::string column(const std::string& col, const std::string& token) {
    return text("SELECT " + col + " FROM sessions WHERE token_hash = '" +
                sessionTokenHash(token) + "'");
  }

  std::unique_ptr<SessionStore> store_;
};

TEST_F(SessionStoreTest, TokenIsRandomHexAndOnlyItsHashIsStored) {
  auto a = create();
  auto b = create();
  // 32 hex digits carry 16 bytes, for the token and the generated device ID alike.
  const std::regex hex32("^[0-9a-f]{32}$");
  EXPECT_TRUE(std::regex_match(a.token, hex32));
  EXPECT_TRUE(std::regex_match(a.deviceID, hex32));
  EXPECT_NE(a.token, b.token);
  EXPECT_NE(a.deviceID, b.deviceID);
  // Looks for the raw token in the hash column, where it would turn up if it were stored unhashed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE token_hash = '" + a.token + "'"), 0);
  EXPECT_EQ(column("expires_at", a.token), formatTimestamp(clock_.now() + kSessionLifetime));
  EXPECT_EQ(column("device_name", a.token), "Firefox on Linux");
}

// The mixed case shows that a device ID from the caller is stored as given, without being lowered
// or replaced.
TEST_F(SessionStoreTest, GivenDeviceIDIsKept) {
  auto s = create("ABCDEF0123456789abcdef0123456789");
  EXPECT_EQ(s.deviceID, "ABCDEF0123456789abcdef0123456789");
  auto id = store_->deviceID(s.token);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, s.deviceID);
}

TEST_F(SessionStoreTest, UnknownTokenIsInvalidAndHasNoDevice) {
  // An empty token, a malformed one and one of the right shape that was not issued all end the
  // same way: invalid, and NotFound for the device.
  for (std::string token : {"", "nonsense", "00000000000000000000000000000000"}) {
    auto v = store_->validAndRenew(token);
    EXPECT_FALSE(v.valid) << token;
    EXPECT_FALSE(v.renewed) << token;
    auto id = store_->deviceID(token);
    ASSERT_FALSE(id.ok());
    EXPECT_TRUE(id.error().is(ErrorKind::NotFound));
  }
}

// The age is 6 days 23 hours at the second check and 7 days 1 hour at the third. Validating
// without renewal does not restart that age, but a renewal does, so the call right after it renews
// nothing.
TEST_F(SessionStoreTest, RenewsOnceAfterSevenDays) {
  auto s = create();
  auto fresh = store_->validAndRenew(s.token);
  EXPECT_TRUE(fresh.valid);
  EXPECT_FALSE(fresh.renewed);

  clock_.advance(24h * 6 + 23h);
  EXPECT_FALSE(store_->validAndRenew(s.token).renewed);

  clock_.advance(2h);  // now more than 7 days old
  auto later = store_->validAndRenew(s.token);
  EXPECT_TRUE(later.valid);
  EXPECT_TRUE(later.renewed);
  // The new expiry counts from the moment of renewal, not from the old expiry.
  EXPECT_EQ(column("expires_at", s.token), formatTimestamp(clock_.now() + kSessionLifetime));
  EXPECT_FALSE(store_->validAndRenew(s.token).renewed);
}

// All eight threads find the session due, but only one may report the renewal. Deciding and
// writing must therefore act as one step: if each thread trusted its own earlier read, several
// would renew.
TEST_F(SessionStoreTest, RacingRequestsRenewOnce) {
  auto s = create();
  clock_.advance(24h * 8);
  std::atomic<int> renewed{0}, valid{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto v = store_->validAndRenew(s.token);
      // Adding a bool counts the threads that got true.
      valid += v.valid;
      renewed += v.renewed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(valid, 8);
  EXPECT_EQ(renewed, 1);
}

// The second check comes 6 minutes after the stored time but only 2 after the previous validation.
// It writes, so the interval runs from the last write, not from the last lookup.
TEST_F(SessionStoreTest, LastSeenIsWrittenAtMostEveryFiveMinutes) {
  auto s = create();
  const std::string created = column("last_seen_at", s.token);
  clock_.advance(4min);
  ASSERT_TRUE(store_->validAndRenew(s.token).valid);
  EXPECT_EQ(column("last_seen_at", s.token), created);
  clock_.advance(2min);
  ASSERT_TRUE(store_->validAndRenew(s.token).valid);
  EXPECT_EQ(column("last_seen_at", s.token), formatTimestamp(clock_.now()));
}

TEST_F(SessionStoreTest, ExpiredSessionIsRevokedWithOneEvent) {
  auto s = create();
  // Lands exactly on the expiry time, which already counts as expired.
  clock_.advance(kSessionLifetime);
  EXPECT_FALSE(store_->validAndRenew(s.token).valid);
  EXPECT_EQ(column("revoked_at", s.token), formatTimestamp(clock_.now()));
  // The row is revoked by now, so this second refusal must not add another event.
  EXPECT_FALSE(store_->validAndRenew(s.token).valid);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_events WHERE reason = 'expired' AND "
                  "device_id = '" + s.deviceID + "'"),
            1);
}

// A session whose expiry cannot be read is refused, not kept alive without end, and takes the same
// path as a lapsed one: revoked, with one event.
TEST_F(SessionStoreTest, UnparsableExpiryCountsAsExpired) {
  auto s = create();
  {
    auto conn = db_->conn();
    ASSERT_TRUE(conn.exec("UPDATE sessions SET expires_at = 'soon'").ok());
  }
  EXPECT_FALSE(store_->validAndRenew(s.token).valid);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_events WHERE reason = 'expired'"), 1);
}

// Memory answers only while nothing is due; anything due (a last-seen write, a
// renewal, the expiry) and any revocation sends the lookup to the database.
TEST_F(SessionStoreTest, MemoryAnswersOnlyWhileNothingIsDue) {
  // The five-minute row lies exactly on the limit and already goes to the database, so the limit
  // itself counts as due.
  struct Case {
    const char* name;
    std::chrono::seconds after;  // since the session was last looked up
    bool fromMemory;
  } cases[] = {{"at once", 0s, true},
               {"within five minutes", 4min, true},
               {"last-seen write due", 5min, false},
               {"renewal due", 24h * 7 + 1s, false},
               {"expired", kSessionLifetime + 1s, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own session, because the clock only moves forward and the delay is
    // measured from that session's lookup.
    auto s = create();
    // Creating a session does not put it in memory; the first validAndRenew does. An empty
    // optional means "ask the database", not "invalid".
    EXPECT_FALSE(store_->validFromMemory(s.token)) << "never looked up yet";
    ASSERT_TRUE(store_->validAndRenew(s.token).valid);
    clock_.advance(c.after);
    // Tests only whether memory gave an answer, not which one.
    EXPECT_EQ(store_->validFromMemory(s.token).has_value(), c.fromMemory);
  }
  // Unknown tokens also give no answer instead of a refusal, which leaves the decision to the
  // database.
  EXPECT_FALSE(store_->validFromMemory(""));
  EXPECT_FALSE(store_->validFromMemory(std::string(32, '0')));
}

TEST_F(SessionStoreTest, ARevocationIsSeenByTheNextLookupEvenWhenRolledBackItKeepsTheSession) {
  auto kept = create();
  auto revoked = create();
  // Both sessions must be in memory first, or the checks below would pass without showing that a
  // revocation removes them.
  for (const auto* s : {&kept, &revoked}) ASSERT_TRUE(store_->validAndRenew(s->token).valid);
  {
    auto tx = db_->begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(store_->revokeSessions(*tx, SessionFilter::token(kept.token), kReasonExpired).ok());
    // Not committed: rolled back when the transaction ends.
  }
  // After the rollback the row is still live, so this lookup succeeds from the database and puts
  // the session back in memory for the next line.
  EXPECT_TRUE(store_->validAndRenew(kept.token).valid);
  EXPECT_TRUE(store_->validFromMemory(kept.token));
  {
    auto tx = db_->begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(
        store_->revokeSessions(*tx, SessionFilter::token(revoked.token), kReasonDeviceSignedOut)
            .ok());
    // Memory is emptied before the commit: nobody answers from it meanwhile.
    EXPECT_FALSE(store_->validFromMemory(revoked.token));
    ASSERT_TRUE(tx->commit().ok());
  }
  // The refused lookup must not put the session back in memory, which the next line checks.
  EXPECT_FALSE(store_->validAndRenew(revoked.token).valid);
  EXPECT_FALSE(store_->validFromMemory(revoked.token));
  EXPECT_TRUE(store_->validAndRenew(kept.token).valid);
}

// Revoking marks the row instead of deleting it, so the token still leads to its device.
TEST_F(SessionStoreTest, RevokedSessionIsInvalidButKeepsItsDevice) {
  auto s = create();
  ASSERT_TRUE(store_->revoke(SessionFilter::device(s.deviceID), kReasonDeviceSignedOut).ok());
  EXPECT_FALSE(store_->validAndRenew(s.token).valid);
  auto id = store_->deviceID(s.token);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, s.deviceID);
}

// a1 and a2 share a device, so the device filter matches both, but a session gains an event only
// when it passes from live to revoked.
TEST_F(SessionStoreTest, RevokeRecordsOneEventPerLiveSession) {
  auto a1 = create("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  auto a2 = create("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  auto b = create("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
  ASSERT_TRUE(store_->revoke(SessionFilter::token(a1.token), kReasonExpired).ok());
  ASSERT_TRUE(store_->revoke(SessionFilter::device(a1.deviceID), kReasonDeviceSignedOut).ok());
  // a1 was already revoked: only a2 gains a device_signed_out event.
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_events WHERE reason = 'device_signed_out'"), 1);
  // One event for a1's expiry and one for a2's sign-out; b has none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_events"), 2);
  EXPECT_FALSE(store_->validAndRenew(a2.token).valid);
  EXPECT_TRUE(store_->validAndRenew(b.token).valid);
}

// With all set, both sessions end. Without it only the asker's own session ends and the other
// stays valid.
TEST_F(SessionStoreTest, revokeCredentials) {
  struct Case {
    bool all;
    bool askerValid, otherValid;
    int64_t events;
  };
  for (const Case& c : {Case{true, false, false, 2}, Case{false, false, true, 1}}) {
    SCOPED_TRACE(c.all);
    {
      auto conn = db_->conn();
      // The event count below covers the whole table, so rows from the previous case would spoil
      // it.
      ASSERT_TRUE(conn.execScript("DELETE FROM sessions; DELETE FROM session_events;").ok());
    }
    auto asker = create();
    auto other = create();
    {
      auto tx = db_->begin();
      ASSERT_TRUE(tx.ok());
      ASSERT_TRUE(store_->revokeCredentials(*tx, asker.token, c.all).ok());
      ASSERT_TRUE(tx->commit().ok());
    }
    EXPECT_EQ(store_->validAndRenew(asker.token).valid, c.askerValid);
    EXPECT_EQ(store_->validAndRenew(other.token).valid, c.otherValid);
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_events WHERE reason = 'credentials_changed'"),
              c.events);
  }
}

// Sessions and their events are written in the caller's transaction, so dropping it undoes both.
// An event left behind would report a revocation that did not happen.
TEST_F(SessionStoreTest, RevocationInsideCallerTransactionRollsBack) {
  auto s = create();
  {
    auto tx = db_->begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(store_->revokeSessions(*tx, SessionFilter::all(), kReasonVaultReset).ok());
  }  // no commit
  EXPECT_TRUE(store_->validAndRenew(s.token).valid);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_events"), 0);
}

TEST_F(SessionStoreTest, DevicesGroupSessionsAndMarkCurrent) {
  const std::string a = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  const std::string b = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  const std::string c = "cccccccccccccccccccccccccccccccc";
  auto a1 = create(a, "Chrome on Windows");
  clock_.advance(1min);
  auto b1 = create(b, "Safari on iPhone");
  clock_.advance(1min);
  auto a2 = create(a, "Edge on Windows");  // a's most recently seen session
  auto c1 = create(c, "Firefox on Linux");
  ASSERT_TRUE(store_->revoke(SessionFilter::token(c1.token), kReasonDeviceSignedOut).ok());

  // Device a was seen at minute 0 and minute 2, b at minute 1, and c's only session is revoked.
  // That leaves a before b, with a's name and time taken from its newer session.
  auto devices = store_->devices(b1.token);
  ASSERT_TRUE(devices.ok()) << devices.error().message();
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[0].id, a);
  EXPECT_EQ((*devices)[0].name, "Edge on Windows");
  EXPECT_EQ((*devices)[0].lastSeenAt, formatTimestamp(clock_.now()));
  EXPECT_FALSE((*devices)[0].current);
  EXPECT_EQ((*devices)[1].id, b);
  EXPECT_TRUE((*devices)[1].current);

  // Equal times order by device ID; lapsed sessions are not listed.
  clock_.advance(kSessionLifetime + 5min);
  // Created first but listed second: both have the same time, and "0d..." sorts before "dd...".
  // The earlier sessions have all lapsed, so a and b are gone without any clean-up having run.
  auto d1 = create("dddddddddddddddddddddddddddddddd");
  auto d0 = create("0ddddddddddddddddddddddddddddddd");
  devices = store_->devices(d1.token);
  ASSERT_TRUE(devices.ok());
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[0].id, d0.deviceID);
  EXPECT_EQ((*devices)[1].id, d1.deviceID);
  EXPECT_TRUE((*devices)[1].current);
}

// The list needs the asking session to mark the current device, so an unknown token is an error,
// not a list with nothing marked.
TEST_F(SessionStoreTest, DevicesOfUnknownTokenFail) {
  auto devices = store_->devices("unknown");
  ASSERT_FALSE(devices.ok());
  // rfind from position 0 tests for a prefix, leaving the rest of the message free.
  EXPECT_EQ(devices.error().message().rfind("current device: ", 0), 0u);
}

TEST_F(SessionStoreTest, CleanupRevokesLapsedAndDeletesOldRecords) {
  // Revoked at day 0 and cleaned up at day 91, so both its row and its event are old enough to go.
  auto old = create();
  ASSERT_TRUE(store_->revoke(SessionFilter::token(old.token), kReasonDeviceSignedOut).ok());
  clock_.advance(24h * 91);
  auto live = create();
  auto lapsing = create();
  {
    auto conn = db_->conn();
    // Sets the expiry to the current time, so the session lapses without moving the clock, which
    // would age the other rows too.
    ASSERT_TRUE(conn.exec("UPDATE sessions SET expires_at = ? WHERE token_hash = ?",
                          formatTimestamp(clock_.now()), sessionTokenHash(lapsing.token))
                    .ok());
    // The idle address is one minute past the 15-minute window; the busy one was updated just now.
    ASSERT_TRUE(conn.exec("INSERT INTO rate_limits (ip, typ, count, updated_at) VALUES "
                          "('idle', 'login', 3, ?), ('busy', 'login', 3, ?)",
                          formatTimestamp(clock_.now() - 16min), formatTimestamp(clock_.now()))
                    .ok());
  }
  RateLimiter limiter(*db_, clock_.clock());
  store_->cleanup();
  limiter.cleanup();

  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 2);  // the 91-day-old revoked row went
  EXPECT_EQ(column("revoked_at", lapsing.token), formatTimestamp(clock_.now()));
  EXPECT_EQ(column("revoked_at", live.token), "");
  // The old sign-out event is gone, and the only one left is the event this clean-up wrote for the
  // lapsing session.
  EXPECT_EQ(text("SELECT group_concat(reason) FROM session_events"), "expired");
  EXPECT_EQ(text("SELECT group_concat(ip) FROM rate_limits"), "busy");
}

TEST_F(SessionStoreTest, CleanupLoopRunsOnItsIntervalAndStopsAtOnce) {
  RateLimiter limiter(*db_, clock_.clock());
  {
    // The interval runs in real time: the test's own clock is not advanced, yet runs still happen.
    CleanupLoop loop(*store_, limiter, 10ms);
    loop.start();
    while (loop.runs() < 2) std::this_thread::sleep_for(1ms);
    loop.stop();
  }
  // With the real interval nothing runs at start, and stop() does not wait it out
  // (a hang here would show as the test timing out).
  CleanupLoop loop(*store_, limiter);
  loop.start();
  loop.stop();
  // The first run comes after a full interval, so stopping straight away leaves the count at zero.
  EXPECT_EQ(loop.runs(), 0);
}

}  // namespace
}  // namespace tarn::auth
