// The AI manager without HTTP: session rules (sharing, the four-session limit,
// owners, idle expiry, context retries, rebases), views for the browser, call slots,
// test tokens, and that removing a session or stopping the manager ends a model call
// that hangs on the fake endpoint.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ai/ids.h"
#include "ai/provider/messages.h"
#include "ai/session/manager.h"
#include "support/fake_provider.h"
#include "support/manual_clock.h"

namespace tarn::ai {
namespace {

using namespace std::chrono_literals;

// Most tests act as owner-a. owner-b is a second login, used to show that one owner's calls leave
// another owner's sessions alone.
constexpr const char* kOwner = "owner-a";
constexpr const char* kOther = "owner-b";

// A steady clock the test moves by hand.
struct TestSteadyClock {
  // Atomic, so that a thread reading the clock through the function from fn() can run while the
  // test moves it.
  std::atomic<int64_t> offsetMs{0};
  SteadyClock::time_point base = SteadyClock::now();
  SteadyNow fn() {
    // The closure keeps a pointer to this object, so the clock must outlive a Manager that was
    // given it. Here it is a fixture member and the managers are locals of the test body, which
    // are destroyed first.
    return [this] { return base + std::chrono::milliseconds(offsetMs.load()); };
  }
  void advance(std::chrono::milliseconds d) { offsetMs += d.count(); }
};

// Called with no arguments it builds equal configurations, and the tests rely on that when they
// need "the same configuration again". Passing another id or revision gives one that differs in
// that field alone.
Configuration config(const std::string& id = "cfg1", int64_t revision = 1) {
  Configuration c;
  c.id = id;
  c.name = "Fake";
  c.url = "http://127.0.0.1:9/v1";
  c.model = "fake-model";
  c.key = "sk-test";
  c.revision = revision;
  return c;
}

class ManagerTest : public ::testing::Test {
 protected:
  // Both clocks are under the test's control: steady_ drives idle expiry and wall_ the age of test
  // tokens, so a test can move one without the other. Tests of expiry call sweepIdle themselves
  // after advancing.
  ManagerOptions options(int concurrency = 2) {
    ManagerOptions o;
    o.concurrency = concurrency;
    o.provider.debugFromEnvironment = false;
    o.sweepEvery = 0ms;
    o.steadyNow = steady_.fn();
    o.wallClock = wall_.clock();
    return o;
  }
  // A failure is recorded with EXPECT, because gtest's ASSERT macros return without a value and
  // cannot be used in a function that returns one. The caller then carries on with an empty view.
  SessionView create(Manager& m, const std::string& text = "hello", const char* owner = kOwner) {
    auto view = m.create(owner, "note1", "note", text, config());
    EXPECT_TRUE(view.ok()) << (view.ok() ? "" : view.error().message());
    return view.ok() ? *view : SessionView{};
  }
  // Puts hunks into a session, as a published answer would.
  void seed(Manager& m, const SessionView& view, std::vector<Hunk> hunks) {
    // Writes straight into the live session and leaves its version as it was. The owner is fixed
    // to kOwner, so a session opened for kOther cannot be seeded this way.
    auto done = m.withSession(view.id, kOwner, [&](Session& s) {
      s.hunks = hunks;
      return okStatus();
    });
    ASSERT_TRUE(done.ok());
  }

  TestSteadyClock steady_;
  testing::ManualClock wall_;
};

using Span = std::pair<size_t, size_t>;
Span span(const Hunk& h) { return {h.start, h.end}; }
Span span(size_t start, size_t end) { return {start, end}; }

// Offsets are bytes into the draft, with the end excluded. An empty decision means the hunk is
// still pending.
Hunk hunk(size_t start, size_t end, const std::string& decision = "") {
  Hunk h;
  h.id = newID();
  h.start = start;
  h.end = end;
  h.decision = decision;
  return h;
}

TEST_F(ManagerTest, SharingRules) {
  struct Case {
    const char* name;
    std::string scope;
    std::string text;
    bool ok;
  };
  // The limit is inclusive: 1048576 bytes pass and one more fails. The NUL case gives its length
  // of 3, since a string built from the bare literal would stop at the NUL and hold just "a". In
  // the UTF-8 case C3 opens a two-byte character, but "(" cannot continue it.
  const Case cases[] = {
      {"none with nothing", "none", "", true},
      {"none with text", "none", "x", false},
      {"selection", "selection", "some text", true},
      {"exactly 1 MiB", "note", std::string(1048576, 'a'), true},
      {"1 MiB and a byte", "note", std::string(1048577, 'a'), false},
      {"NUL", "note", std::string("a\0b", 3), false},
      {"invalid UTF-8", "note", "a\xC3(", false},
      {"unknown scope", "all", "x", false},
  };
  for (const Case& c : cases) {
    // A new manager for each case, so that sessions opened by earlier rows do not count towards
    // the limit.
    Manager m(options());
    auto created = m.create(kOwner, "note1", c.scope, c.text, config());
    EXPECT_EQ(created.ok(), c.ok) << c.name;
    if (!created.ok()) {
      EXPECT_EQ(created.error().message(), kMsgInvalidScope) << c.name;
    }
  }
}

TEST_F(ManagerTest, FourSessionsAcrossOwnersThenRoom) {
  Manager m(options());
  const SessionView first = create(m, "a", kOwner);
  // One session of kOwner and three of kOther fill the manager. The next create is refused
  // although kOwner holds only one, which shows that the limit is shared by all owners and not
  // kept per login.
  for (int i = 0; i < 3; ++i) create(m, "b", kOther);
  auto fifth = m.create(kOwner, "note1", "note", "c", config());
  ASSERT_FALSE(fifth.ok());
  EXPECT_EQ(fifth.error().message(), kMsgTooManySessions);
  m.close(first.id, kOwner);
  EXPECT_TRUE(m.create(kOwner, "note1", "note", "c", config()).ok());
}

TEST_F(ManagerTest, AnotherOwnerSeesAndChangesNothing) {
  Manager m(options());
  const SessionView view = create(m);
  // A wrong owner gets the same message as for a session that no longer exists, so the answer does
  // not reveal that the ID is in use.
  EXPECT_EQ(m.metadata(view.id, kOther).error().message(), kMsgSessionUnavailable);
  EXPECT_FALSE(m.setContext(view.id, kOther, 0, "note", "x").ok());
  EXPECT_FALSE(m.rebaseContext(view.id, kOther, 0, "x").ok());
  // Neither call reports anything to check here; the proof is that the session and its draft are
  // still there for the real owner below.
  m.close(view.id, kOther);
  m.closeOwner(kOther);
  ASSERT_TRUE(m.metadata(view.id, kOwner).ok());
  EXPECT_EQ(m.metadata(view.id, kOwner)->draft, "hello");
}

TEST_F(ManagerTest, IdleSessionsExpireAndUseKeepsThemAlive) {
  Manager m(options());
  const SessionView kept = create(m, "kept");
  const SessionView idle = create(m, "idle");
  // Forty minutes pass in steps of ten. Reading the metadata counts as use, so "kept" is never
  // idle for more than ten minutes. "idle" must not be read inside the loop, or it would be
  // renewed too.
  for (int i = 0; i < 4; ++i) {
    steady_.advance(10min);
    ASSERT_TRUE(m.metadata(kept.id, kOwner).ok());
    m.sweepIdle();
  }
  EXPECT_TRUE(m.metadata(kept.id, kOwner).ok());
  EXPECT_FALSE(m.metadata(idle.id, kOwner).ok());
  // The metadata call just above renewed the session once more, so it is now idle for exactly 30
  // minutes, and that is already enough to expire.
  steady_.advance(30min);
  m.sweepIdle();
  EXPECT_FALSE(m.metadata(kept.id, kOwner).ok());
}

TEST_F(ManagerTest, ClosePathsRemoveTheRightSessions) {
  Manager m(options());
  const SessionView a = create(m, "a", kOwner);
  const SessionView b = create(m, "b", kOther);
  auto other = m.create(kOther, "note1", "note", "c", config("cfg2"));
  ASSERT_TRUE(other.ok());
  // Sessions a and b use cfg1, so only the third one goes. The steps run from narrow to wide: one
  // configuration, then one owner, then the whole manager.
  m.closeConfiguration("cfg2");
  EXPECT_FALSE(m.metadata(other->id, kOther).ok());
  EXPECT_TRUE(m.metadata(b.id, kOther).ok());
  m.closeOwner(kOther);
  EXPECT_FALSE(m.metadata(b.id, kOther).ok());
  EXPECT_TRUE(m.metadata(a.id, kOwner).ok());
  // Stopping is final for this manager: its sessions are gone, and it then refuses new sessions
  // and call slots alike.
  m.stop();
  EXPECT_FALSE(m.metadata(a.id, kOwner).ok());
  EXPECT_EQ(m.create(kOwner, "note1", "note", "x", config()).error().message(),
            kMsgSessionUnavailable);
  EXPECT_FALSE(m.checkSlot().ok());
}

TEST_F(ManagerTest, ContextChangesAndTheirRetries) {
  Manager m(options());
  const SessionView view = create(m, "first");
  // An accepted change raises the version by one. The new text also becomes the original that the
  // draft is compared with, which is why changed stays false.
  auto changed = m.setContext(view.id, kOwner, 0, "selection", "second");
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(changed->version, 1);
  EXPECT_EQ(changed->draft, "second");
  EXPECT_FALSE(changed->changed);

  // The same request again (its reply was lost): the same view, not a conflict.
  auto retried = m.setContext(view.id, kOwner, 0, "selection", "second");
  ASSERT_TRUE(retried.ok());
  EXPECT_EQ(retried->version, 1);
  // A different text at the old version is a conflict.
  EXPECT_EQ(m.setContext(view.id, kOwner, 0, "selection", "third").error().message(),
            kMsgDraftChanged);
  // The text matches the last accepted request but the scope does not, so this is no retry. Both
  // must be equal for a request at the old version to be answered again.
  EXPECT_EQ(m.setContext(view.id, kOwner, 0, "note", "second").error().message(),
            kMsgDraftChanged);
  // Validation comes before the session is looked up.
  EXPECT_EQ(m.setContext("nosuch", kOwner, 1, "none", "x").error().message(), kMsgInvalidScope);

  // The request below carries the current version 1 and valid text, so the pending hunk is the
  // only reason left to refuse it.
  seed(m, view, {hunk(0, 2)});
  EXPECT_EQ(m.setContext(view.id, kOwner, 1, "note", "x").error().message(), kMsgReviewPending);
}

TEST_F(ManagerTest, RebaseMovesHunksAroundTheEdit) {
  Manager m(options());
  //                      0123456789012345678901234
  const std::string draft = "aaaa bbbb cccc dddd eeee";
  const SessionView view = create(m, draft);
  seed(m, view,
       {
           hunk(0, 4),              // before the edit
           hunk(5, 10),             // ends exactly where the edit begins: untouched
           hunk(9, 12),             // pending, overlaps the edit: outdated
           hunk(11, 13, "accepted"),  // decided, overlaps: collapses to the edit's start
           hunk(15, 19),            // after the edit: shifts
           hunk(0, 0, "outdated"),  // stays as it is
       });
  // "cccc" (10..14) becomes "XYZXYZ": two bytes longer.
  const std::string rebased = "aaaa bbbb XYZXYZ dddd eeee";
  // The edit covers bytes 10 to 14 of the old draft and 10 to 16 of the new one. Hunks that end by
  // 10 keep their place, and those from 14 on move by 16 - 14 = 2, so 15..19 becomes 17..21.
  auto done = m.rebaseContext(view.id, kOwner, 0, rebased);
  ASSERT_TRUE(done.ok()) << done.error().message();
  const auto& h = done->hunks;
  // Fatal on a mismatch, because the checks below index all six hunks.
  ASSERT_EQ(h.size(), 6u);
  EXPECT_EQ(span(h[0]), span(0, 4));
  EXPECT_EQ(span(h[1]), span(5, 10));
  EXPECT_EQ(h[2].decision, "outdated");
  EXPECT_EQ(span(h[2]), span(0, 0));
  EXPECT_EQ(h[3].decision, "accepted");
  // An accepted hunk keeps its decision but loses its range: 11..13 shrinks to the empty span at
  // 10, where the edit starts. A pending one in the same position becomes outdated at 0..0
  // instead.
  EXPECT_EQ(span(h[3]), span(10, 10));
  EXPECT_EQ(span(h[4]), span(17, 21));
  EXPECT_EQ(span(h[5]), span(0, 0));
  EXPECT_EQ(done->version, 1);
  EXPECT_EQ(done->draft, rebased);
  EXPECT_FALSE(done->changed);  // the draft was unchanged, so the original follows it

  // The same text again changes nothing, not even the version.
  auto same = m.rebaseContext(view.id, kOwner, 1, rebased);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->version, 1);
  EXPECT_EQ(m.rebaseContext(view.id, kOwner, 0, "other").error().message(), kMsgDraftChanged);
  EXPECT_EQ(m.rebaseContext(view.id, kOwner, 1, std::string("a\0", 2)).error().message(),
            kMsgInvalidRebase);
}

TEST_F(ManagerTest, RebaseOfAScopeNoneSessionTakesNoText) {
  Manager m(options());
  auto view = m.create(kOwner, "note1", "none", "", config());
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(m.rebaseContext(view->id, kOwner, 0, "x").error().message(), kMsgInvalidRebase);
}

TEST_F(ManagerTest, ConfigurationChangesOnlyWhenItDiffers) {
  Manager m(options());
  const SessionView view = create(m);
  auto same = m.setConfiguration(view.id, kOwner, 0, config());
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->version, 0);
  // Same ID but a higher revision: this counts as a different configuration and raises the
  // version, while the identical one above left it at 0.
  auto newer = m.setConfiguration(view.id, kOwner, 0, config("cfg1", 2));
  ASSERT_TRUE(newer.ok());
  EXPECT_EQ(newer->version, 1);
  EXPECT_EQ(m.setConfiguration(view.id, kOwner, 0, config("cfg9")).error().message(),
            kMsgDraftChanged);
  // Sets the flag directly instead of starting a turn. The two calls after it pass the current
  // version 1, so being busy is what refuses them.
  auto busy = m.withSession(view.id, kOwner, [](Session& s) {
    s.busy = true;
    return okStatus();
  });
  ASSERT_TRUE(busy.ok());
  EXPECT_EQ(m.setConfiguration(view.id, kOwner, 1, config("cfg9")).error().message(),
            kMsgInProgress);
  EXPECT_EQ(m.rebaseContext(view.id, kOwner, 1, "new").error().message(), kMsgInProgress);
}

TEST_F(ManagerTest, BrowserViewCountsUTF16Units) {
  // "a😀b€c": a(1) 😀(4 bytes, 2 units) b(1) €(3 bytes, 1 unit) c(1)
  const std::string draft = "a\xF0\x9F\x98\x80" "b\xE2\x82\xAC" "c";
  SessionView view;
  view.draft = draft;
  // The hunks are deliberately out of order, so the conversion must not depend on sorted input. In
  // bytes, 😀 is 1..5, b 5..6, € 6..9 and c 9..10; in units they are 1..3, 3..4, 4..5 and 5..6. The
  // empty hunk at 10 checks the very end of the draft, which is unit 6.
  view.hunks = {hunk(5, 6), hunk(1, 5), hunk(6, 9), hunk(9, 10), hunk(10, 10)};
  const SessionView converted = browserView(view);
  const std::vector<std::pair<size_t, size_t>> want = {{3, 4}, {1, 3}, {4, 5}, {5, 6}, {6, 6}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(converted.hunks[i].start, want[i].first) << i;
    EXPECT_EQ(converted.hunks[i].end, want[i].second) << i;
  }
  // An invalid byte counts as one unit.
  SessionView broken;
  // The literal is split because a hex escape takes in as many hex digits as follow, and "a" and
  // "b" are hex digits.
  broken.draft = "\xFF" "ab";
  broken.hunks = {hunk(1, 3)};
  EXPECT_EQ(browserView(broken).hunks[0].start, 1u);
  EXPECT_EQ(browserView(broken).hunks[0].end, 3u);
}

TEST_F(ManagerTest, SlotsAdmitFourAtMostAndNoMoreThanTheConcurrency) {
  {
    Manager m(options(8));
    // Declared after the manager, so the slots still held are given back before the manager is
    // destroyed.
    std::vector<SlotRelease> held;
    for (int i = 0; i < 4; ++i) {
      auto slot = m.checkSlot();
      ASSERT_TRUE(slot.ok()) << i;
      held.push_back(std::move(*slot));
    }
    EXPECT_EQ(m.checkSlot().error().message(), kMsgInProgress);
    // Destroying a SlotRelease returns its slot; no explicit release is needed.
    held.pop_back();
    EXPECT_TRUE(m.checkSlot().ok());
  }
  {
    Manager m(options(1));
    auto first = m.checkSlot();
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(m.checkSlot().error().message(), kMsgInProgress);
    first->release();
    // If this call returned a second slot, the last check in this block would succeed while
    // "second" is still held.
    first->release();  // a second release returns nothing more
    auto second = m.checkSlot();
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(m.checkSlot().ok());
  }
}

// Each request in flight counts once: a planning session and a running job each take
// one of the four places; a session busy with a synchronous turn already holds a slot
// of its own and is not counted again.
TEST_F(ManagerTest, AdmissionCountsEachRequestOnce) {
  // A concurrency of 8 keeps that limit out of the way, so the cap of four is what the test meets.
  Manager m(options(8));
  const SessionView planning = create(m, "p");
  const SessionView job = create(m, "j");
  const SessionView turn = create(m, "t");
  auto set = [&](const SessionView& v, std::function<void(Session&)> fn) {
    ASSERT_TRUE(m.withSession(v.id, kOwner, [&](Session& s) {
      fn(s);
      return okStatus();
    }).ok());
  };
  set(planning, [](Session& s) { s.planning = true; });
  set(job, [](Session& s) {
    s.busy = true;
    // The job is what sets this session apart from the synchronous turn below: both are busy, but
    // only this one takes a place through its session.
    s.job = std::make_shared<JobState>();
    s.job->job = Job{newID(), newID(), 0, "running", 0, 1, ""};
  });
  auto turnSlot = m.checkSlot();  // the synchronous turn's own slot
  ASSERT_TRUE(turnSlot.ok());
  set(turn, [](Session& s) { s.busy = true; });
  // Planning, job and the turn's slot make three, so this is the fourth place. It would be refused
  // if the busy turn session were counted as well as its slot.
  auto fourth = m.checkSlot();
  ASSERT_TRUE(fourth.ok());
  EXPECT_EQ(m.checkSlot().error().message(), kMsgInProgress);
  set(planning, [](Session& s) { s.planning = false; });
  EXPECT_TRUE(m.checkSlot().ok());
}

TEST_F(ManagerTest, AcquireWaitsForASlotOrItsCallsEnd) {
  // With a single slot, already held, each acquire below has to wait until something ends the
  // wait.
  Manager m(options(1));
  auto held = m.checkSlot();
  ASSERT_TRUE(held.ok());

  auto node = Cancellation::root();
  CallContext ctx;
  ctx.cancellations = {node};
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    node->cancel();
  });
  auto cancelled = m.acquire(ctx);
  // Joined before the assertion, which may return from the test: destroying a thread that is still
  // joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().is(ErrorKind::Cancelled));

  CallContext timed;
  // Taken from the real steady clock, not from steady_, which stands still unless the test moves
  // it.
  timed.deadline = SteadyClock::now() + 50ms;
  auto late = m.acquire(timed);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().is(ErrorKind::Timeout));

  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    held->release();
  });
  auto got = m.acquire(CallContext{});
  releaser.join();
  EXPECT_TRUE(got.ok());
}

TEST_F(ManagerTest, TestTokens) {
  Manager m(options());
  const Configuration tested = config();
  const std::string usage = newID();
  // The token carries the usage ID, and verifying hands it back. It is bound to the owner and to
  // the configuration it was made for.
  const std::string token = m.testToken(kOwner, usage, tested);
  ASSERT_TRUE(m.verifyTestToken(kOwner, token, tested).ok());
  EXPECT_EQ(*m.verifyTestToken(kOwner, token, tested), usage);

  // Edits a copy, so each row below differs from the tested configuration in one field only.
  auto changed = [&](auto edit) {
    Configuration c = tested;
    edit(c);
    return c;
  };
  std::string tampered = token;
  // Swaps the last character for one that is certain to differ, whatever the token ends with.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string owner;
    std::string token;
    Configuration config;
  };
  const Case cases[] = {
      {"another login", kOther, token, tested},
      {"URL changed", kOwner, token, changed([](Configuration& c) { c.url += "x"; })},
      {"key changed", kOwner, token, changed([](Configuration& c) { c.key = "sk-other"; })},
      {"model changed", kOwner, token, changed([](Configuration& c) { c.model = "other"; })},
      {"revision changed", kOwner, token, changed([](Configuration& c) { c.revision = 2; })},
      {"signature changed", kOwner, tampered, tested},
      {"two parts", kOwner, usage + ".1", tested},
      {"four parts", kOwner, token + ".x", tested},
      {"short ID", kOwner, token.substr(1), tested},
      {"empty", kOwner, "", tested},
  };
  for (const Case& c : cases) {
    auto verified = m.verifyTestToken(c.owner, c.token, c.config);
    ASSERT_FALSE(verified.ok()) << c.name;
    // All the refusals share one message, so a caller cannot tell which part failed to match.
    EXPECT_EQ(verified.error().message(), kMsgTestExpired) << c.name;
  }

  // A token is good for less than ten minutes of wall-clock time: still accepted at 599 seconds,
  // refused at exactly 600.
  wall_.advance(599s);
  EXPECT_TRUE(m.verifyTestToken(kOwner, token, tested).ok());
  wall_.advance(1s);
  EXPECT_FALSE(m.verifyTestToken(kOwner, token, tested).ok());

  // Another manager (a restart, or AI switched off and on) has another key.
  const std::string fresh = m.testToken(kOwner, usage, tested);
  // Uses the same wall clock as m, and the token was just made, so its age cannot be the reason
  // for the refusal.
  Manager other(options());
  EXPECT_FALSE(other.verifyTestToken(kOwner, fresh, tested).ok());
  m.stop();
  EXPECT_FALSE(m.verifyTestToken(kOwner, fresh, tested).ok());
}

// A model call that never answers ends within a second of its session being removed
// or the manager stopping.
class ManagerCallTest : public ManagerTest {
 protected:
  // One fake endpoint serves the whole suite, hence the static pointer; hanging() clears what an
  // earlier script left behind.
  static void SetUpTestSuite() { fake_ = new testing::FakeProvider(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  Configuration hanging() {
    fake_->reset();
    fake_->script("/v1/chat/completions",
                  {testing::fakeReply(200, {{"Content-Type", "text/event-stream"}}, {}, "hang")});
    Configuration c = config();
    c.url = fake_->url("/v1");
    return c;
  }

  // Starts a call hanging from `node`, ends it with `end` and returns how long the
  // call took to notice, with its error.
  std::pair<std::chrono::milliseconds, std::optional<Error>> endCall(
      Manager& m, const Configuration& c, std::shared_ptr<const Cancellation> node,
      const std::function<void()>& end) {
    CallContext ctx;
    ctx.cancellations = {std::move(node)};
    // The call thread writes error and finished by reference. They are read only after join, which
    // orders those writes before the reads, so no lock is needed.
    std::optional<Error> error;
    SteadyClock::time_point finished;
    std::thread call([&] {
      const Completion done = m.provider().complete(ctx, {{{"user", "hi"}}, {}}, 0, c);
      error = done.error;
      finished = SteadyClock::now();
    });
    std::this_thread::sleep_for(300ms);  // the request is out and waiting
    // Taken before end() runs, so the result includes the time that closing or stopping itself
    // takes.
    const auto ended = SteadyClock::now();
    end();
    call.join();
    return {std::chrono::duration_cast<std::chrono::milliseconds>(finished - ended), error};
  }

  static testing::FakeProvider* fake_;
};
testing::FakeProvider* ManagerCallTest::fake_ = nullptr;

TEST_F(ManagerCallTest, RemovingTheSessionOrStoppingEndsAHangingCall) {
  ASSERT_TRUE(fake_->started());
  Manager m(options());
  const Configuration c = hanging();
  auto view = m.create(kOwner, "note1", "note", "text", c);
  ASSERT_TRUE(view.ok());
  // The node that lives as long as the session. Closing the session cancels it, and with it a call
  // that carries it in its context.
  auto node = m.lifetime(view->id, kOwner);
  ASSERT_TRUE(node.ok());
  auto [closedAfter, closedError] = endCall(m, c, *node, [&] { m.close(view->id, kOwner); });
  ASSERT_TRUE(closedError.has_value());
  EXPECT_TRUE(closedError->is(ErrorKind::Cancelled)) << closedError->message();
  EXPECT_EQ(closedError->message(), kMsgCancelled);
  EXPECT_LT(closedAfter, 1000ms);

  // This call hangs from the manager's own node and belongs to no session, so it shows that stop()
  // reaches calls beyond those of open sessions.
  auto [stoppedAfter, stoppedError] = endCall(m, c, m.context(), [&] { m.stop(); });
  ASSERT_TRUE(stoppedError.has_value());
  EXPECT_TRUE(stoppedError->is(ErrorKind::Cancelled));
  EXPECT_LT(stoppedAfter, 1000ms);
}

}  // namespace
}  // namespace tarn::ai
