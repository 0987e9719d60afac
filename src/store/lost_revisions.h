// Revisions whose text the server lost for good (`lost_note_revisions`).
//
// A journal row that can never complete (its stage and the note's file both hold
// other bytes than the committed revision) is resolved by moving the note to a new
// revision that holds what its file holds; the revision whose text no longer exists
// anywhere on the server is recorded here. Every read of the note reports it, so that
// a device still holding that revision keeps its text as a conflict copy.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/db.h"

namespace tarn::store {

Status recordLostRevisionTx(Tx& tx, std::string_view noteID, int64_t revision,
                            std::string_view timestamp);

// The note's lost revisions, ascending (usually none).
Result<std::vector<int64_t>> lostRevisions(Conn& q, std::string_view noteID);
Result<std::vector<int64_t>> lostRevisions(DB& db, std::string_view noteID);

// Forgets every lost revision (the notes they named are gone with a replaced vault).
Status clearLostRevisionsTx(Tx& tx);

}  // namespace tarn::store
