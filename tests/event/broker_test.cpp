// The broker's merging queues: what a subscriber that has not read yet holds, that
// publishing never waits, and that closing wakes every waiting reader.
#include "event/broker.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tarn::event {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Empties the subscription without waiting: the deadline is the current time, so next() returns
// what is pending and then nothing. A second drain sees only what was published in between.
std::vector<Change> drain(Subscription& s) {
  std::vector<Change> got;
  while (auto c = s.next(Clock::now())) got.push_back(*c);
  return got;
}

TEST(BrokerTest, PendingHintsMergeByTypeKeepingFirstPendingOrder) {
  struct Case {
    const char* name;
    std::vector<Change> published;
    std::vector<Change> delivered;
  };
  // A merged hint keeps its place and takes the newer numbers. In the last case a to d fill the
  // queue and e is lost, yet a with sequence 2 still gets in because it needs no new place.
  const std::vector<Case> cases = {
      {"two notes hints give the later sequence",
       {{"notes", 4, 0}, {"notes", 5, 0}},
       {{"notes", 5, 0}}},
      {"notes, preferences, notes: notes first with the latest sequence",
       {{"notes", 1, 0}, {"preferences", 0, 3}, {"notes", 2, 0}},
       {{"notes", 2, 0}, {"preferences", 0, 3}}},
      {"three types never drop anything",
       {{"ai", 0, 0}, {"notes", 7, 0}, {"preferences", 0, 2}, {"ai", 0, 0}, {"notes", 9, 0}},
       {{"ai", 0, 0}, {"notes", 9, 0}, {"preferences", 0, 2}}},
      {"a fifth distinct type does not fit and is dropped",
       {{"a", 1, 0}, {"b", 1, 0}, {"c", 1, 0}, {"d", 1, 0}, {"e", 1, 0}, {"a", 2, 0}},
       {{"a", 2, 0}, {"b", 1, 0}, {"c", 1, 0}, {"d", 1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Broker broker;
    // Subscribing has to come before publishing, as the hints are read back from this
    // subscription's own queue.
    auto sub = broker.subscribe();
    for (const Change& p : c.published) broker.publish(p.type, p.sequence, p.revision);
    EXPECT_EQ(drain(*sub), c.delivered);
  }
}

TEST(BrokerTest, EverySubscriberGetsItsOwnCopyAndUnsubscribedOnesNone) {
  Broker broker;
  auto a = broker.subscribe();
  auto b = broker.subscribe();
  broker.publish("notes", 1, 0);
  EXPECT_EQ(drain(*a), (std::vector<Change>{{"notes", 1, 0}}));
  broker.unsubscribe(b);
  EXPECT_EQ(broker.subscriberCount(), 1u);
  broker.publish("notes", 2, 0);
  // Unsubscribing stops new hints but leaves the pending one readable.
  EXPECT_EQ(drain(*b), (std::vector<Change>{{"notes", 1, 0}}));  // only what came before
  EXPECT_EQ(drain(*a), (std::vector<Change>{{"notes", 2, 0}}));
}

TEST(BrokerTest, PublishingToSubscribersThatNeverReadDoesNotGrowOrWait) {
  Broker broker;
  std::vector<std::shared_ptr<Subscription>> idle;
  for (int i = 0; i < 50; ++i) idle.push_back(broker.subscribe());
  // Odd i publishes notes and even i preferences, so 100000 hints merge into two per subscriber.
  // Nothing reads during the loop, so a publish that waited for a reader would hang here.
  for (int i = 1; i <= 100000; ++i) broker.publish(i % 2 ? "notes" : "preferences", i, i);
  for (auto& s : idle) EXPECT_EQ(drain(*s).size(), 2u);
}

TEST(BrokerTest, AWaitingReaderWakesOnPublishAndOnClose) {
  Broker broker;
  auto sub = broker.subscribe();
  std::thread publisher([&] {
    std::this_thread::sleep_for(50ms);
    broker.publish("notes", 3, 0);
  });
  auto got = sub->next(Clock::now() + 10s);
  // Joined before the ASSERT, which returns from the test on failure; destroying a thread that is
  // still joinable would terminate the program.
  publisher.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->sequence, 3);

  const auto start = Clock::now();
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    broker.close();
  });
  EXPECT_FALSE(sub->next(Clock::now() + 10s));
  closer.join();
  // next() also returns nothing on a time-out, so only finishing well before its 10 s deadline
  // shows that close() woke it.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(sub->closed());
  EXPECT_TRUE(broker.subscribe()->closed());
}

TEST(BrokerTest, NextTimesOutWithNothingWhenNoHintArrives) {
  Broker broker;
  auto sub = broker.subscribe();
  EXPECT_FALSE(sub->next(Clock::now() + 20ms));
  // An empty result alone does not tell a time-out from a closed subscription; closed() does.
  EXPECT_FALSE(sub->closed());
}

}  // namespace
}  // namespace tarn::event
