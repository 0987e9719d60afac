// The file-operation journals' tables: one row per file action that a committed note
// write still owes the notes directory. Rows are written in the same transaction as
// the change they finish and deleted only once the action is done; the journal module
// (journal/journal.h) decides when.
//
// Two tables with one shape: `file_operations` for the plaintext notes, whose rows
// derive their target from the note ID, and `vault_file_operations` for the encrypted
// bodies, whose rows name their target explicitly (the body file of one epoch). Every
// function takes the table it works on; the statements of each are constants and
// every value is bound.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/db.h"

namespace tarn::store {

enum class JournalTable {
  Notes,  // file_operations
  Vault,  // vault_file_operations
};

struct JournalRow {
  std::string id;
  std::string action;        // "replace" or "delete"
  std::string noteID;
  std::string stageName;     // relative to the notes directory; empty for "delete"
  std::string targetName;    // vault rows only, relative to the notes directory
  std::string expectedHash;  // ContentHash of the staged bytes; may be empty
  int64_t failureCount = 0;
  std::string lastError{};
  bool quarantined = false;
};

inline constexpr int64_t kQuarantineFailures = 3;
inline constexpr size_t kMaxJournalError = 1024;

// Inserts a fresh row (no failures) created at timestamp.
Status insertJournalRowTx(Tx& tx, JournalTable table, const JournalRow& row,
                          std::string_view timestamp);

// Rows oldest first (created_at, then id): those not quarantined, or only the
// quarantined ones.
Result<std::vector<JournalRow>> listPendingJournalRows(Conn& q, JournalTable table);
Result<std::vector<JournalRow>> listQuarantinedJournalRows(Conn& q, JournalTable table);

// Deletes a completed row. Outside a transaction its commit skips the fsync (see the
// definition for why a lost deletion is harmless); inside one it joins it.
Status deleteJournalRow(Conn& q, JournalTable table, std::string_view id);

// Counts one failed attempt: failure_count + 1, last_error = message (cut to 1024
// bytes), quarantined once the count reaches kQuarantineFailures.
Status recordJournalFailure(Conn& q, JournalTable table, std::string_view id,
                            std::string_view message);

// Rows of any state naming the note.
Result<int64_t> countJournalRowsForNote(Conn& q, JournalTable table, std::string_view noteID);

// Rows of any state.
Result<int64_t> countJournalRows(Conn& q, JournalTable table);

// The non-empty stage names of all rows, quarantined ones included.
Result<std::vector<std::string>> listJournalStageNames(Conn& q, JournalTable table);

// The targets every vault row names (empty for the plaintext table, whose targets are
// derived).
Result<std::vector<std::string>> listJournalTargetNames(Conn& q, JournalTable table);

}  // namespace tarn::store
