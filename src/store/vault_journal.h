// The encrypted file journal's table (`vault_file_operations`): one row per body-file
// action that a committed vault write still owes the notes directory. Rows are
// written in the same transaction as the vault change they finish and deleted once
// the action is done and durable; server/vault_files.h decides when.
//
// Unlike the plaintext journal, a row names its target explicitly (the body file of a
// given epoch) and its stage as a path in the target's own generation directory.
// Failures are counted as in the plaintext journal: a row that keeps failing is
// quarantined and blocks only its own note.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/db.h"

namespace tarn::store {

struct VaultFileOperation {
  std::string id;
  std::string action;      // "replace" or "delete"
  std::string noteID;
  std::string stageName;   // relative to the notes directory; empty for "delete"
  std::string targetName;  // relative to the notes directory
  std::string expectedHash;  // ContentHash of the staged body; empty for "delete"
  int64_t failureCount = 0;
  std::string lastError{};
  bool quarantined = false;
};

// Inserts a fresh row (no failures) created at timestamp.
Status InsertVaultFileOperationTx(Tx& tx, const VaultFileOperation& op,
                                  std::string_view timestamp);

// Every row not quarantined, oldest first (created_at, then id).
Result<std::vector<VaultFileOperation>> ListPendingVaultFileOperations(Conn& q);

// Deletes a completed row, committed without waiting for the disk (a lost deletion
// only makes recovery find the action done and delete the row again).
Status DeleteVaultFileOperation(Conn& q, std::string_view id);

// Counts one failed attempt: failure_count + 1, last_error = message (cut to 1024
// bytes), quarantined once the count reaches kQuarantineFailures.
Status RecordVaultFileOperationFailure(Conn& q, std::string_view id, std::string_view message);

// The non-empty stage names of all rows, quarantined ones included.
Result<std::vector<std::string>> ListVaultFileOperationStageNames(Conn& q);

// Rows of any state naming the note.
Result<int64_t> CountVaultFileOperationsForNote(Conn& q, std::string_view noteID);

}  // namespace tarn::store
