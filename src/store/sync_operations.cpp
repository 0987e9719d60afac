// Sync operation records, device sequences and their pruning.
#include "store/sync_operations.h"

#include <vector>

namespace tarn::store {
namespace {

// A row's key with the byte size of its payload.
struct PayloadRow {
  std::string deviceID;
  int64_t clientSequence = 0;
  // Size when the row was selected, so the totals can be adjusted without loading the text.
  int64_t bytes = 0;
  std::string appliedAt;
};

// The replacement text is 18 bytes long, so a payload of 18 bytes or fewer would save nothing.
const int64_t kCompactedBytes = static_cast<int64_t>(kCompactedPayload.size());

// The SQL must return device, sequence, byte size and time in this order. The rows are collected
// before returning, so callers can change the table without a read still open on it. LENGTH of a
// text counts characters, hence the cast to BLOB in the queries: "é" is one character but two
// bytes.
Result<std::vector<PayloadRow>> selectRows(Tx& tx, std::string_view sql, const auto&... args) {
  std::vector<PayloadRow> rows;
  Status listed = tx.prepare(sql).bind(args...).each([&](const Stmt& s) {
    rows.push_back(PayloadRow{s.text(0), s.int64(1), s.int64(2), s.text(3)});
  });
  if (!listed.ok()) return listed.error();
  return rows;
}

// Up to 100 payloads worth compacting, oldest first, after the cursor when it is set.
// The row-value comparison lets SQLite seek in the (applied_at, device_id,
// client_sequence) index instead of walking the compacted history.
Result<std::vector<PayloadRow>> oldestPayloads(Tx& tx, const SyncPayloadCursor& after) {
  if (!after.valid) {
    return selectRows(
        tx,
        "SELECT device_id, client_sequence, LENGTH(CAST(operation AS BLOB)), applied_at "
        "FROM sync_operations WHERE operation <> ? AND LENGTH(CAST(operation AS BLOB)) > ? "
        "ORDER BY applied_at, device_id, client_sequence LIMIT ?",
        kCompactedPayload, kCompactedBytes, kSyncPruneStep);
  }
  // The comparison is strict and goes column by column. After a cursor of (t5, "a", 7), the rows
  // (t5, "a", 8) and (t5, "b", 1) qualify, but the cursor's own row does not.
  return selectRows(
      tx,
      "SELECT device_id, client_sequence, LENGTH(CAST(operation AS BLOB)), applied_at "
      "FROM sync_operations WHERE (applied_at, device_id, client_sequence) > (?, ?, ?) "
      "AND operation <> ? AND LENGTH(CAST(operation AS BLOB)) > ? "
      "ORDER BY applied_at, device_id, client_sequence LIMIT ?",
      after.appliedAt, after.deviceID, after.clientSequence, kCompactedPayload, kCompactedBytes,
      kSyncPruneStep);
}

// Writes an absolute total, not a difference, so the caller must have read the old total in the
// same transaction. A negative result is stored as 0.
Status storePayloadBytes(Tx& tx, int64_t bytes) {
  return tx.exec("UPDATE sync_operation_stats SET payload_bytes = ? WHERE id = 1",
                 bytes < 0 ? 0 : bytes);
}

}  // namespace

Result<int64_t> syncDeviceSequence(Conn& q, std::string_view deviceID) {
  // DO NOTHING keeps the sequence of a known device, so the read below returns either that or the
  // fresh 0.
  TARN_TRY(q.exec(
      "INSERT INTO sync_device_state (device_id, last_sequence) VALUES (?, 0) "
      "ON CONFLICT (device_id) DO NOTHING",
      deviceID));
  int64_t last = 0;
  auto found = q.prepare("SELECT last_sequence FROM sync_device_state WHERE device_id = ?")
                   .bind(deviceID)
                   .one([&](const Stmt& s) { last = s.int64(0); });
  if (!found.ok()) return found.error();
  if (!*found) return Error("sync device state is missing", ErrorKind::NotFound);
  return last;
}

// The new value is stored without comparing it to the old one. The caller must pass a higher
// sequence and write the operation's record in the same transaction.
Status setSyncDeviceSequenceTx(Tx& tx, std::string_view deviceID, int64_t sequence) {
  return tx.exec(
      "INSERT INTO sync_device_state (device_id, last_sequence) VALUES (?, ?) "
      "ON CONFLICT (device_id) DO UPDATE SET last_sequence = excluded.last_sequence",
      deviceID, sequence);
}

Result<std::optional<StoredSyncResult>> findSyncOperation(Conn& q, std::string_view deviceID,
                                                          int64_t clientSequence) {
  StoredSyncResult stored;
  auto found = q.prepare(
                    "SELECT op_id, result FROM sync_operations "
                    "WHERE device_id = ? AND client_sequence = ?")
                   .bind(deviceID, clientSequence)
                   .one([&](const Stmt& s) {
                     stored.opID = s.text(0);
                     stored.result = s.text(1);
                   });
  if (!found.ok()) return found.error();
  if (!*found) return std::optional<StoredSyncResult>();
  return std::optional<StoredSyncResult>(std::move(stored));
}

// Only existing records are searched, so an ID reads as unused again once
// compactSyncOperationAcknowledgementsTx has deleted its row.
Result<bool> syncOperationIDUsed(Conn& q, std::string_view deviceID, std::string_view opID) {
  auto found = q.prepare("SELECT 1 FROM sync_operations WHERE device_id = ? AND op_id = ?")
                   .bind(deviceID, opID)
                   .one([](const Stmt&) {});
  if (!found.ok()) return found.error().wrap("look up sync operation id");
  return *found;
}

Status insertSyncOperationTx(Tx& tx, const SyncOperationRecord& r) {
  // The record goes in first: a duplicate fails here and returns before the totals are touched.
  TARN_TRY(tx.exec(
      "INSERT INTO sync_operations "
      "(device_id, client_sequence, op_id, op_type, result, operation, applied_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      r.deviceID, r.clientSequence, r.opID, r.opType, r.result, r.operation, r.appliedAt));
  // The first operation creates row 1, later ones add to it: totals of 3 rows and 500 bytes become
  // 4 and 540 after a 40-byte operation. size() counts bytes, like the BLOB length used when
  // pruning.
  return tx.exec(
      "INSERT INTO sync_operation_stats (id, operation_count, payload_bytes) VALUES (1, 1, ?) "
      "ON CONFLICT (id) DO UPDATE SET operation_count = operation_count + 1, "
      "payload_bytes = payload_bytes + excluded.payload_bytes",
      static_cast<int64_t>(r.operation.size()));
}

Result<SyncOperationStats> getSyncOperationStats(Conn& q) {
  SyncOperationStats stats;
  auto found =
      q.prepare("SELECT operation_count, payload_bytes FROM sync_operation_stats WHERE id = 1")
          .one([&](const Stmt& s) {
            stats.operationCount = s.int64(0);
            stats.payloadBytes = s.int64(1);
          });
  if (!found.ok()) return found.error();
  // Without a totals row both numbers stay 0, so neither pruning function finds anything to do.
  return stats;
}

Status compactSyncOperationPayloadsTx(Tx& tx, SyncPayloadCursor* cursor, int64_t budget) {
  auto stats = getSyncOperationStats(tx);
  if (!stats.ok()) return stats.error();
  int64_t payload = stats->payloadBytes;
  SyncPayloadCursor none;
  // A reference, so progress lands directly in the caller's cursor. Without one, the position
  // lasts for this call only.
  SyncPayloadCursor& from = cursor ? *cursor : none;
  // Steps repeat until the total fits, so one call may compact several batches. A total equal to
  // the budget is left alone.
  while (payload > budget) {
    auto rows = oldestPayloads(tx, from);
    if (!rows.ok()) return rows.error();
    if (rows->empty() && from.valid) {
      from.valid = false;  // nothing after the cursor: search the whole history once
      continue;
    }
    // Also ends the search after the restart above: with the cursor now invalid, a second empty
    // result means nothing is left to compact.
    if (rows->empty()) break;
    const PayloadRow& newest = rows->back();
    from = SyncPayloadCursor{true, newest.appliedAt, newest.deviceID, newest.clientSequence};
    int64_t saved = 0;
    for (const PayloadRow& row : *rows) {
      TARN_TRY(tx.exec(
          "UPDATE sync_operations SET operation = ? "
          "WHERE device_id = ? AND client_sequence = ? AND operation <> ?",
          kCompactedPayload, row.deviceID, row.clientSequence, kCompactedPayload));
      // Only rows really changed count: a 518-byte payload saves 500 bytes.
      if (tx.changes() > 0) saved += row.bytes - kCompactedBytes;
    }
    // Without any saving the total would not fall, and the loop might never end.
    if (saved <= 0) break;
    payload -= saved;
    TARN_TRY(storePayloadBytes(tx, payload));
  }
  return okStatus();
}

Status compactSyncOperationAcknowledgementsTx(Tx& tx, int64_t retention) {
  auto stats = getSyncOperationStats(tx);
  if (!stats.ok()) return stats.error();
  const int64_t excess = stats->operationCount - retention;
  if (excess <= 0) return okStatus();
  // With 100,250 rows and a retention of 100,000 the excess is 250, so this call takes 100 and
  // later calls the rest.
  const int64_t k = excess < kSyncPruneStep ? excess : kSyncPruneStep;
  // Size and content do not matter here, so compacted rows are deleted too, each counted at its
  // current size.
  auto rows = selectRows(
      tx,
      "SELECT device_id, client_sequence, LENGTH(CAST(operation AS BLOB)), applied_at "
      "FROM sync_operations ORDER BY applied_at, device_id, client_sequence LIMIT ?",
      k);
  if (!rows.ok()) return rows.error();
  int64_t deleted = 0;
  int64_t bytes = 0;
  for (const PayloadRow& row : *rows) {
    TARN_TRY(tx.exec("DELETE FROM sync_operations WHERE device_id = ? AND client_sequence = ?",
                     row.deviceID, row.clientSequence));
    if (tx.changes() == 0) continue;
    ++deleted;
    bytes += row.bytes;
  }
  // Subtracts what was really deleted; MAX keeps either total from going below zero.
  return tx.exec(
      "UPDATE sync_operation_stats SET operation_count = MAX(0, operation_count - ?), "
      "payload_bytes = MAX(0, payload_bytes - ?) WHERE id = 1",
      deleted, bytes);
}

}  // namespace tarn::store
