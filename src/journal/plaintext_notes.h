// Plaintext note writes through the file-operation journal (journal/journal.h), in
// their durable order:
//
//   save    stage (file fsynced, directory fsynced) -> one transaction with the
//           revision check, the index rows, the change row and the journal row ->
//           commit -> rename the stage over the note file, fsync the directory ->
//           delete the row -> cache the content.
//   delete  one transaction with the check, the tombstone and a "delete" row ->
//           commit -> remove the file -> delete the row.
//
// Until the commit a save's stage file is its own and is removed on every way out;
// from the commit on it belongs to the journal row, which finishes it now or at the
// next recovery. Both run under noteMu, taken by the caller.
//
// The content cache never serves text older than the file: a note's entry is dropped
// when its write commits and whenever a journal row of it completes, fails or is
// resolved; a save puts its content back only after its file was replaced.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "journal/journal.h"
#include "store/notes.h"

namespace tarn::note {
class Cache;
}

namespace tarn::journal {

// Stage, check and commit (with the journal row), replace the file, cache the
// content. A conflict comes back as ErrRevisionConflict. A failure after the commit
// is returned although the new revision stands; recovery finishes the file.
// journal is the plaintext notes' (kPlaintextPolicy); cache may be null.
Result<store::Note> saveNoteWithFileOperation(Journal journal, note::Cache* cache,
                                              std::string_view id, std::string_view title,
                                              std::string_view tags, std::string_view content,
                                              std::optional<int64_t> baseRevision);

// Check and commit the tombstone (with the journal row), remove the file, drop the
// cache entry. A missing note is NotFound (or a conflict when a base was given).
Status deleteNoteWithFileOperation(Journal journal, note::Cache* cache, std::string_view id,
                                   std::optional<int64_t> baseRevision);

}  // namespace tarn::journal
