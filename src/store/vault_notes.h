// The encrypted notes' index: one `vault_notes` row per note, holding what the server
// may see of it (ID, pin state, times, revision, epoch), its summary envelope and the
// name of its body file. Titles and tags live inside the summary; the server cannot
// read them, so there is no search here.
//
// Invariants kept by the write functions (all run inside the caller's transaction,
// opened while holding noteMu), shared with the plaintext index (store/notes.h):
//   - every write raises the note's revision by exactly 1 and appends one
//     sync_changes row carrying it; a new row starts one above the highest revision
//     the feed records for the ID, so an ID never restarts at 1;
//   - a deleted ID stays a conflict for ever while its tombstone is in the feed.
// Timestamps are passed in by the caller in the stored form of base/clock.h (UTC,
// whole seconds, "Z"; nowTimestamp()): listings, cursors and the feed compare them as
// text. The writes refuse any other form (InvalidInput) before touching a row.
//
// A missing row is reported as an Error of kind NotFound (the "no rows" condition).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/db.h"

namespace tarn::store {

struct VaultNote {
  std::string id;
  std::string summary;   // the summary envelope's JSON text, as received
  std::string filename;  // the body file, relative to the notes directory; never sent out
  bool pinned = false;
  int64_t pinOrder = 0;  // 0 when not pinned
  std::string createdAt;
  std::string updatedAt;
  int64_t revision = 0;
  int64_t epoch = 0;     // the key generation the envelopes were made under
};

// One more than the largest page of 500, so that a caller learns whether a next page
// follows.
inline constexpr int64_t kMaxVaultNotePageLimit = 501;

// Reads the nine columns in the order id, summary, filename, pinned, pin_order,
// created_at, updated_at, revision, epoch; every query here selects exactly these.
VaultNote scanVaultNote(const Stmt& row);

// The row with that ID, or NotFound.
Result<VaultNote> getVaultNote(DB& db, std::string_view id);
Result<VaultNote> getVaultNote(Conn& q, std::string_view id);

// Rows ordered by updated_at, then id, both descending, after the cursor (cursorTime
// empty: from the start; otherwise rows with updated_at < cursorTime, or equal and an
// id < cursorID, compared as text). limit must be 1..501 ("invalid vault note page
// limit", refused before any query).
Result<std::vector<VaultNote>> listVaultNotes(DB& db, std::string_view cursorTime,
                                              std::string_view cursorID, int64_t limit);

// The revision test of every encrypted write. With a row, base must equal its
// revision; without one the plaintext test decides (CheckNoteRevisionTx), which,
// with no plaintext row either, accepts base 0 only for an ID the feed has never
// recorded. current is set to the revision compared against; a mismatch is
// ErrRevisionConflict.
Status checkVaultRevisionTx(Tx& tx, std::string_view id, int64_t base, int64_t& current);

// Inserts the row (created_at = updated_at = now, not pinned) or replaces its summary,
// file name, updated_at and epoch (created_at and the pin kept), raises the revision,
// appends the change row and compacts the feed. Does not check the base revision:
// callers call CheckVaultRevisionTx first in the same transaction. Returns the new
// revision.
Result<int64_t> upsertVaultNoteTx(Tx& tx, std::string_view id, std::string_view summary,
                                  std::string_view filename, int64_t epoch,
                                  std::string_view now);

// Appends the tombstone (revision + 1, deleted) at now, removes the row and compacts
// the feed. Returns the tombstone's revision; NotFound without a row.
Result<int64_t> deleteVaultNoteTx(Tx& tx, std::string_view id, std::string_view now);

// The pin order a newly pinned vault note takes: one past the highest in use, or 1.
Result<int64_t> nextVaultPinOrderTx(Tx& tx);

// Pins (pinOrder) or unpins (order 0) the row, raises its revision and appends the
// change row; updated_at stays. Returns the new revision; NotFound without a row.
Result<int64_t> setVaultNotePinTx(Tx& tx, std::string_view id, bool pinned, int64_t pinOrder,
                                  std::string_view now);

// Pins the row that a save has just created in the same transaction: no revision step
// of its own. NotFound without a row.
Status pinCreatedVaultNoteTx(Tx& tx, std::string_view id, int64_t pinOrder);

// Every epoch a row of the vault's notes or of the notes a migration staged names.
Result<std::vector<int64_t>> listVaultNoteEpochs(DB& db);

}  // namespace tarn::store
