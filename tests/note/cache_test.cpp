// The LRU content cache: eviction order, both bounds, and byte accounting.
#include "note/cache.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarn::note {
namespace {

constexpr size_t kMiB = 1024 * 1024;

std::string id(int i) { return "n" + std::to_string(i); }

TEST(Cache, EvictsTheLeastRecentlyUsedBeyond128Entries) {
  for (bool touchOldest : {false, true}) {
    Cache cache;
    size_t total = 0;
    for (int i = 0; i < 128; ++i) {
      cache.Set(id(i), std::string(static_cast<size_t>(i + 1), 'x'));
      total += static_cast<size_t>(i + 1);
    }
    if (touchOldest) {
      ASSERT_NE(cache.Get(id(0)), nullptr);
    }
    cache.Set(id(128), "y");
    total += 1;
    const int evicted = touchOldest ? 1 : 0;
    EXPECT_EQ(cache.Get(id(evicted)), nullptr) << "touchOldest=" << touchOldest;
    EXPECT_NE(cache.Get(id(1 - evicted)), nullptr);
    EXPECT_EQ(cache.size(), 128u);
    EXPECT_EQ(cache.bytes(), total - static_cast<size_t>(evicted + 1));
  }
}

TEST(Cache, KeepsAtMost16MiBAndNeverCachesALargerContent) {
  Cache cache;
  cache.Set("a", std::string(10 * kMiB, 'a'));
  cache.Set("b", std::string(10 * kMiB, 'b'));
  EXPECT_EQ(cache.Get("a"), nullptr);
  ASSERT_NE(cache.Get("b"), nullptr);
  EXPECT_EQ(cache.bytes(), 10 * kMiB);

  cache.Set("exact", std::string(Cache::kMaxBytes, 'e'));
  EXPECT_NE(cache.Get("exact"), nullptr);
  EXPECT_EQ(cache.size(), 1u);
  cache.Set("over", std::string(Cache::kMaxBytes + 1, 'o'));
  EXPECT_EQ(cache.Get("over"), nullptr);
  EXPECT_NE(cache.Get("exact"), nullptr);  // an oversized Set touches nothing
}

TEST(Cache, GrowingAnEntryEvictsOthersButNeverItself) {
  Cache cache;
  cache.Set("old", std::string(6 * kMiB, 'o'));
  cache.Set("grow", std::string(1 * kMiB, 'g'));
  EXPECT_EQ(cache.bytes(), 7 * kMiB);
  cache.Set("grow", std::string(12 * kMiB, 'G'));
  EXPECT_EQ(cache.Get("old"), nullptr);
  auto grown = cache.Get("grow");
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(grown->size(), 12 * kMiB);
  EXPECT_EQ(cache.bytes(), 12 * kMiB);
}

TEST(Cache, DeleteAndClearKeepTheAccountingRight) {
  Cache cache;
  cache.Set("a", "123");
  cache.Set("b", "45");
  cache.Delete("a");
  cache.Delete("absent");
  EXPECT_EQ(cache.bytes(), 2u);
  EXPECT_EQ(cache.Get("a"), nullptr);
  cache.Clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
}

TEST(Cache, AReaderKeepsItsContentWhenTheEntryIsReplaced) {
  Cache cache;
  cache.Set("a", "first");
  auto held = cache.Get("a");
  cache.Set("a", "second");
  EXPECT_EQ(*held, "first");
  EXPECT_EQ(*cache.Get("a"), "second");
}

TEST(Cache, StaysConsistentUnderConcurrentUse) {
  Cache cache;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string key = id((i * 7 + t) % 300);
        if (i % 3 == 0)
          cache.Delete(key);
        else if (i % 3 == 1)
          cache.Set(key, std::string(static_cast<size_t>(i % 50), 'x'));
        else
          (void)cache.Get(key);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_LE(cache.size(), Cache::kMaxEntries);
  size_t sum = 0;
  for (int i = 0; i < 300; ++i)
    if (auto c = cache.Get(id(i))) sum += c->size();
  EXPECT_EQ(cache.bytes(), sum);
}

}  // namespace
}  // namespace tarn::note
