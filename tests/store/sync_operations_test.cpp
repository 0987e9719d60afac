// The operation record: device sequences, the running totals, and pruning of
// payloads and records, oldest first and at most 100 rows per step.
#include <gtest/gtest.h>

#include <functional>

#include "store/migrations.h"
#include "store/sync_operations.h"
#include "store_fixture.h"

namespace tarn::store {
namespace {

using testing::queryInt;
using testing::ScratchDir;

class SyncOperationsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::openDB(dir_.file("tarn.db"));
    ASSERT_TRUE(db_);
    ASSERT_TRUE(initDB(*db_, dir_.file("tarn.db")).ok());
  }

  // Record n of device d, applied at minute n so the order is known.
  void insert(const std::string& device, int64_t sequence, const std::string& payload, int minute) {
    auto tx = db_->begin();
    ASSERT_TRUE(tx.ok());
    char at[32];
    std::snprintf(at, sizeof at, "2026-01-01T%02d:%02d:00Z", minute / 60, minute % 60);
    SyncOperationRecord r{device,  sequence, device + "-" + std::to_string(sequence), "noop", "{}",
                          payload, at};
    ASSERT_TRUE(insertSyncOperationTx(*tx, r).ok());
    ASSERT_TRUE(tx->commit().ok());
  }

  SyncOperationStats stats() {
    Conn conn = db_->conn();
    auto s = getSyncOperationStats(conn);
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : SyncOperationStats{};
  }

  int64_t actualPayloadBytes() {
    return queryInt(
        *db_, "SELECT COALESCE(SUM(LENGTH(CAST(operation AS BLOB))), 0) FROM sync_operations");
  }

  void setStats(int64_t count, int64_t bytes) {
    Conn conn = db_->conn();
    ASSERT_TRUE(conn.exec("UPDATE sync_operation_stats SET operation_count = ?, payload_bytes = ?",
                          count, bytes)
                    .ok());
  }

  // Opens a transaction, runs fn in it and commits.
  void inTx(const std::function<Status(Tx&)>& fn) {
    auto tx = db_->begin();
    ASSERT_TRUE(tx.ok());
    Status st = fn(*tx);
    ASSERT_TRUE(st.ok()) << st.error().message();
    ASSERT_TRUE(tx->commit().ok());
  }

  ScratchDir dir_;
  std::unique_ptr<DB> db_;
};

TEST_F(SyncOperationsStoreTest, DeviceSequenceStartsAtZeroAndRecordsAreFound) {
  {
    Conn conn = db_->conn();
    auto last = syncDeviceSequence(conn, "dev");
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(*last, 0);
  }
  insert("dev", 1, R"({"x":"é"})", 0);
  inTx([](Tx& tx) { return setSyncDeviceSequenceTx(tx, "dev", 1); });
  Conn conn = db_->conn();
  EXPECT_EQ(*syncDeviceSequence(conn, "dev"), 1);
  auto found = findSyncOperation(conn, "dev", 1);
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->opID, "dev-1");
  EXPECT_FALSE(findSyncOperation(conn, "dev", 2)->has_value());
  // Sizes are UTF-8 bytes, not characters.
  auto s = getSyncOperationStats(conn);
  EXPECT_EQ(s->operationCount, 1);
  EXPECT_EQ(s->payloadBytes, 10);
}

TEST_F(SyncOperationsStoreTest, AnOpIDIsUsedOncePerDevice) {
  insert("dev", 1, "{}", 0);
  {
    auto tx = db_->begin();
    ASSERT_TRUE(tx.ok());
    SyncOperationRecord again{"dev", 2, "dev-1", "noop", "{}", "{}", "2026-01-01T00:01:00Z"};
    EXPECT_FALSE(insertSyncOperationTx(*tx, again).ok());
  }
  auto tx = db_->begin();
  ASSERT_TRUE(tx.ok());
  SyncOperationRecord otherDevice{"dev2", 1, "dev-1", "noop", "{}", "{}", "2026-01-01T00:01:00Z"};
  EXPECT_TRUE(insertSyncOperationTx(*tx, otherDevice).ok());
}

TEST_F(SyncOperationsStoreTest, PayloadsAreCompactedOldestFirstInStepsOfOneHundred) {
  const std::string big(1000, 'p');
  // Two devices interleaved, inserted newest first: age decides, not insertion order.
  for (int i = 0; i < 250; ++i) insert(i % 2 ? "b" : "a", i / 2 + 1, big, 300 - i);
  insert("a", 1000, "{}", 0);  // the oldest, but too small to be worth compacting
  ASSERT_EQ(stats().payloadBytes, 250 * 1000 + 2);

  // 50,002 bytes over: one step of the 100 oldest large payloads is enough.
  inTx([](Tx& tx) { return compactSyncOperationPayloadsTx(tx, nullptr, 200000); });
  const char* compacted = "operation = '{\"compacted\":true}'";
  EXPECT_EQ(queryInt(*db_, std::string("SELECT COUNT(*) FROM sync_operations WHERE ") + compacted),
            100);
  const auto newestCompacted = testing::queryTexts(
      *db_, std::string("SELECT MAX(applied_at) FROM sync_operations WHERE ") + compacted);
  const auto oldestKept = testing::queryTexts(
      *db_, "SELECT MIN(applied_at) FROM sync_operations WHERE LENGTH(operation) = 1000");
  EXPECT_LT(newestCompacted.at(0), oldestKept.at(0));
  EXPECT_EQ(queryInt(*db_, "SELECT COUNT(*) FROM sync_operations WHERE operation = '{}'"), 1);
  EXPECT_EQ(stats().payloadBytes, actualPayloadBytes());

  // Far over budget, steps repeat until it is met.
  inTx([](Tx& tx) { return compactSyncOperationPayloadsTx(tx, nullptr, 20000); });
  EXPECT_EQ(queryInt(*db_, std::string("SELECT COUNT(*) FROM sync_operations WHERE ") + compacted),
            250);
  EXPECT_EQ(stats().payloadBytes, actualPayloadBytes());
  EXPECT_LE(stats().payloadBytes, 20000);
}

TEST_F(SyncOperationsStoreTest, TheCursorResumesWhereTheLastStepStopped) {
  const std::string big(1000, 'p');
  for (int i = 1; i <= 300; ++i) insert("dev", i, big, i);
  SyncPayloadCursor cursor;
  const char* compacted =
      "SELECT COUNT(*) FROM sync_operations WHERE operation = "
      "'{\"compacted\":true}'";
  // Over budget by a little: one step, which leaves the cursor at its newest row.
  inTx([&](Tx& tx) { return compactSyncOperationPayloadsTx(tx, &cursor, 299000); });
  EXPECT_EQ(queryInt(*db_, compacted), 100);
  ASSERT_TRUE(cursor.valid);
  EXPECT_EQ(cursor.clientSequence, 100);

  // The next step starts after it and takes the next hundred.
  insert("dev", 301, big, 301);
  inTx([&](Tx& tx) { return compactSyncOperationPayloadsTx(tx, &cursor, 200000); });
  EXPECT_EQ(queryInt(*db_, compacted), 200);
  EXPECT_EQ(queryInt(*db_,
                     "SELECT MAX(client_sequence) FROM sync_operations WHERE operation = "
                     "'{\"compacted\":true}'"),
            200);

  // A record that arrived with an old timestamp (a clock step) sits before the cursor;
  // once nothing after the cursor is left, the search starts over and finds it.
  insert("dev", 302, big, 0);
  inTx([&](Tx& tx) { return compactSyncOperationPayloadsTx(tx, &cursor, 0); });
  EXPECT_EQ(queryInt(*db_, "SELECT COUNT(*) FROM sync_operations WHERE LENGTH(operation) = 1000"),
            0);
  EXPECT_EQ(stats().payloadBytes, actualPayloadBytes());
}

TEST_F(SyncOperationsStoreTest, AtTheRetentionOneMoreRecordDeletesExactlyTheOldest) {
  for (int i = 1; i <= 5; ++i) insert("dev", i, "{\"n\":" + std::to_string(i) + "}", i);
  // Pretend the table is full: the totals say 100,000 before the sixth record.
  setStats(kSyncOperationRetention, actualPayloadBytes() + 1000);
  insert("dev", 6, "{\"n\":6}", 6);

  inTx([](Tx& tx) { return compactSyncOperationAcknowledgementsTx(tx); });
  EXPECT_EQ(queryInt(*db_, "SELECT MIN(client_sequence) FROM sync_operations"), 2);
  EXPECT_EQ(stats().operationCount, kSyncOperationRetention);
  EXPECT_EQ(stats().payloadBytes, actualPayloadBytes() + 1000);
}

TEST_F(SyncOperationsStoreTest, PruningTakesAtMostOneHundredRecordsPerStep) {
  for (int i = 1; i <= 250; ++i) insert("dev", i, "{}", i);
  auto prune = [&] { inTx([](Tx& tx) { return compactSyncOperationAcknowledgementsTx(tx, 10); }); };
  prune();
  EXPECT_EQ(stats().operationCount, 150);
  EXPECT_EQ(queryInt(*db_, "SELECT MIN(client_sequence) FROM sync_operations"), 101);
  prune();
  prune();
  EXPECT_EQ(stats().operationCount, 10);
  EXPECT_EQ(queryInt(*db_, "SELECT COUNT(*) FROM sync_operations"), 10);
  EXPECT_EQ(stats().payloadBytes, actualPayloadBytes());
}

}  // namespace
}  // namespace tarn::store
