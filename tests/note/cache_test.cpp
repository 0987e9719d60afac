// The LRU content cache: eviction order, both bounds, and byte accounting.
#include "note/cache.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarn::note {
namespace {

// These tests treat the cache as a closed box: they fill it with strings of known length and
// compare size() and bytes() with totals worked out by hand. A get counts as a use and returns
// null on a miss, so where a test calls it can change which entry goes next. Each test builds its
// own Cache, so no state passes between them.
constexpr size_t kMiB = 1024 * 1024;

std::string id(int i) { return "n" + std::to_string(i); }

TEST(Cache, EvictsTheLeastRecentlyUsedBeyond128Entries) {
  for (bool touchOldest : {false, true}) {
    Cache cache;
    size_t total = 0;
    for (int i = 0; i < 128; ++i) {
      // Entry i is i + 1 bytes long, so the byte count alone shows which entry left.
      cache.set(id(i), std::string(static_cast<size_t>(i + 1), 'x'));
      total += static_cast<size_t>(i + 1);
    }
    if (touchOldest) {
      ASSERT_NE(cache.get(id(0)), nullptr);
    }
    // The 128 entries hold 8256 bytes. This one-byte entry pushes out n0 and leaves 8256, or, if
    // n0 was just read, pushes out n1 and leaves 8255.
    cache.set(id(128), "y");
    total += 1;
    const int evicted = touchOldest ? 1 : 0;
    EXPECT_EQ(cache.get(id(evicted)), nullptr) << "touchOldest=" << touchOldest;
    EXPECT_NE(cache.get(id(1 - evicted)), nullptr);
    EXPECT_EQ(cache.size(), 128u);
    EXPECT_EQ(cache.bytes(), total - static_cast<size_t>(evicted + 1));
  }
}

TEST(Cache, KeepsAtMost16MiBAndNeverCachesALargerContent) {
  Cache cache;
  cache.set("a", std::string(10 * kMiB, 'a'));
  cache.set("b", std::string(10 * kMiB, 'b'));
  EXPECT_EQ(cache.get("a"), nullptr);
  ASSERT_NE(cache.get("b"), nullptr);
  EXPECT_EQ(cache.bytes(), 10 * kMiB);

  // A content of exactly the byte limit fits, but only alone, so b has to go.
  cache.set("exact", std::string(Cache::kMaxBytes, 'e'));
  EXPECT_NE(cache.get("exact"), nullptr);
  EXPECT_EQ(cache.size(), 1u);
  cache.set("over", std::string(Cache::kMaxBytes + 1, 'o'));
  EXPECT_EQ(cache.get("over"), nullptr);
  EXPECT_NE(cache.get("exact"), nullptr);  // an oversized Set touches nothing
}

TEST(Cache, GrowingAnEntryEvictsOthersButNeverItself) {
  Cache cache;
  cache.set("old", std::string(6 * kMiB, 'o'));
  cache.set("grow", std::string(1 * kMiB, 'g'));
  EXPECT_EQ(cache.bytes(), 7 * kMiB);
  // The old 1 MiB must be subtracted first: 7 - 1 + 12 = 18 MiB, then evicting old leaves 12.
  cache.set("grow", std::string(12 * kMiB, 'G'));
  EXPECT_EQ(cache.get("old"), nullptr);
  auto grown = cache.get("grow");
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(grown->size(), 12 * kMiB);
  EXPECT_EQ(cache.bytes(), 12 * kMiB);
}

TEST(Cache, DeleteAndClearKeepTheAccountingRight) {
  Cache cache;
  cache.set("a", "123");
  cache.set("b", "45");
  cache.erase("a");
  cache.erase("absent");
  EXPECT_EQ(cache.bytes(), 2u);
  EXPECT_EQ(cache.get("a"), nullptr);
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
}

TEST(Cache, AReaderKeepsItsContentWhenTheEntryIsReplaced) {
  Cache cache;
  cache.set("a", "first");
  auto held = cache.get("a");
  cache.set("a", "second");
  EXPECT_EQ(*held, "first");
  EXPECT_EQ(*cache.get("a"), "second");
}

TEST(Cache, StaysConsistentUnderConcurrentUse) {
  Cache cache;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; ++i) {
        // Within one thread a key meets the same operation each time, because 300 is divisible by
        // 3. The offset t makes different threads mix set, get and erase on one key.
        const std::string key = id((i * 7 + t) % 300);
        if (i % 3 == 0)
          cache.erase(key);
        else if (i % 3 == 1)
          cache.set(key, std::string(static_cast<size_t>(i % 50), 'x'));
        else
          (void)cache.get(key);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_LE(cache.size(), Cache::kMaxEntries);
  size_t sum = 0;
  for (int i = 0; i < 300; ++i)
    if (auto c = cache.get(id(i))) sum += c->size();
  EXPECT_EQ(cache.bytes(), sum);
}

}  // namespace
}  // namespace tarn::note
