// The file-operation journal table (`file_operations`): one row per file action that
// a committed note write still owes the notes directory. The rows are written in the
// same transaction as the note change they finish, and deleted only once the action
// is done; the server's journal (server/file_operations.h) decides when.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/db.h"

namespace tarn::store {

struct FileOperation {
  std::string id;
  std::string action;  // "replace" or "delete"
  std::string noteID;
  std::string stageName;     // base name of the stage file; empty for "delete"
  std::string expectedHash;  // ContentHash of the staged content; may be empty
  int64_t failureCount = 0;
  std::string lastError{};
  bool quarantined = false;
};

inline constexpr int64_t kQuarantineFailures = 3;
inline constexpr size_t kMaxFileOperationError = 1024;

// Inserts a fresh row (no failures) created at timestamp.
Status InsertFileOperationTx(Tx& tx, const FileOperation& op, std::string_view timestamp);

// Every row not quarantined, oldest first (created_at, then id).
Result<std::vector<FileOperation>> ListPendingFileOperations(Conn& q);

// Deletes a completed row. Its commit skips the fsync (see the definition for why a
// lost deletion is harmless).
Status DeleteFileOperation(Conn& q, std::string_view id);

// The statement of a completed journal row's deletion (one bound value, the row's
// ID), run with the relaxed commit of DeleteFileOperation. Shared by both journals.
Status DeleteJournalRowRelaxed(Conn& q, std::string_view deleteSQL, std::string_view id);

// Counts one failed attempt: failure_count + 1, last_error = message (cut to 1024
// bytes), quarantined once the count reaches 3.
Status RecordFileOperationFailure(Conn& q, std::string_view id, std::string_view message);

// Rows of any state naming the note.
Result<int64_t> CountFileOperationsForNote(Conn& q, std::string_view noteID);

// The non-empty stage names of all rows, quarantined ones included.
Result<std::vector<std::string>> ListFileOperationStageNames(Conn& q);

}  // namespace tarn::store
