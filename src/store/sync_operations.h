// The record of applied sync operations: `sync_device_state` (each device's highest
// applied client sequence), `sync_operations` (one row per applied operation, with
// the acknowledgement first returned and the operation's audit payload) and the
// running totals of `sync_operation_stats`.
//
// Invariants:
//   - a device's last_sequence only rises, and rises together (in one transaction)
//     with the record of the operation that carried that sequence;
//   - operation_count equals the number of rows and payload_bytes the total UTF-8
//     byte size of their `operation` texts; every function that changes rows
//     adjusts both in the same transaction, so pruning never needs a full scan;
//   - pruning works oldest first by (applied_at, device_id, client_sequence) and in
//     steps of at most 100 rows, so no single apply does unbounded work: payloads are
//     replaced by {"compacted":true} while the total exceeds the payload budget, and
//     whole rows are deleted while their number exceeds the retention.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/db.h"

namespace tarn::store {

inline constexpr int64_t kSyncOperationRetention = 100000;
inline constexpr int64_t kSyncOperationPayloadBudget = 32 * 1024 * 1024;
inline constexpr int64_t kSyncPruneStep = 100;
inline constexpr std::string_view kCompactedPayload = R"({"compacted":true})";

struct SyncOperationRecord {
  std::string deviceID;
  int64_t clientSequence = 0;
  std::string opID;
  std::string opType;
  std::string result;     // the acknowledgement JSON as first returned
  std::string operation;  // the audit payload
  std::string appliedAt;
};

struct SyncOperationStats {
  int64_t operationCount = 0;
  int64_t payloadBytes = 0;
};

// The stored acknowledgement of one (device, sequence).
struct StoredSyncResult {
  std::string opID;
  std::string result;
};

// Creates the device's state row (0) when missing and returns its last sequence.
Result<int64_t> syncDeviceSequence(Conn& q, std::string_view deviceID);
Status setSyncDeviceSequenceTx(Tx& tx, std::string_view deviceID, int64_t sequence);

// The record of (device, sequence), or nothing when there is none (never written, or
// pruned).
Result<std::optional<StoredSyncResult>> findSyncOperation(Conn& q, std::string_view deviceID,
                                                          int64_t clientSequence);

// Whether the device has a record carrying this op ID (at any sequence).
Result<bool> syncOperationIDUsed(Conn& q, std::string_view deviceID, std::string_view opID);

// Inserts the record and adds it to the totals. The table is unique on (device, op
// ID), so inserting an op ID the device has used before fails.
Status insertSyncOperationTx(Tx& tx, const SyncOperationRecord& record);

Result<SyncOperationStats> getSyncOperationStats(Conn& q);

// Where the last payload compaction stopped: the key of the newest record it
// compacted. Every older record is compacted already, save rare exceptions (a record
// inserted with an older timestamp after a clock step, a rolled-back step), so the
// next step can start its search here instead of walking past the whole compacted
// history; when nothing is found after it, the search starts over from the oldest
// record, which also finds those exceptions. A wrong cursor only changes which
// payloads are compacted, never the totals. Kept in memory by the caller.
struct SyncPayloadCursor {
  bool valid = false;
  std::string appliedAt;
  std::string deviceID;
  int64_t clientSequence = 0;
};

// Replaces the oldest payloads by {"compacted":true} while the total exceeds budget,
// at most 100 rows per step. Payloads no larger than the replacement are left alone.
// With a cursor, the search for the oldest payloads starts where the last one ended.
Status compactSyncOperationPayloadsTx(Tx& tx, SyncPayloadCursor* cursor = nullptr,
                                      int64_t budget = kSyncOperationPayloadBudget);

// Deletes the oldest rows beyond retention, at most 100 per call.
Status compactSyncOperationAcknowledgementsTx(Tx& tx,
                                              int64_t retention = kSyncOperationRetention);

}  // namespace tarn::store
