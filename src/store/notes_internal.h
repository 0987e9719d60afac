// Pieces shared by the notes_*.cpp files of the store; not for other modules.
#pragma once

#include <string_view>
#include <vector>

#include "store/notes.h"

namespace tarn::store {

// The nine Note columns, in the order scanNote reads them.
inline constexpr const char* kNoteColumns =
    "n.id, n.title, n.filename, n.tags, n.pinned, n.pin_order, n.created_at, n.updated_at, "
    "n.revision";

Note scanNote(const Stmt& s);
Result<std::vector<Note>> collectNotes(Stmt& stmt);

// The highest revision the change feed records for id, or 0.
Result<int64_t> latestRecordedRevision(Conn& q, std::string_view id);

// Appends a change row for a note of either kind (plaintext or vault) and compacts
// the feed.
Status appendChangeTx(Tx& tx, std::string_view id, int64_t revision, bool deleted,
                      std::string_view timestamp);

}  // namespace tarn::store
