// The note index: one `notes` row per plaintext note, its `note_tags` rows, its
// `note_metadata_fts` row, and the `sync_changes` rows every note write appends.
//
// Invariants kept by the write functions (all run inside the caller's transaction,
// which the caller opened while holding noteMu):
//   - a note row always has exactly one full-text row and one note_tags row per
//     distinct tag; a deleted note has neither;
//   - each write of a note (save, pin change or deletion) takes its revision one
//     step up and appends one sync_changes row carrying the new revision;
//   - an ID never restarts at revision 1 while any of its change rows remain: a new
//     row starts one above the highest recorded revision;
//   - the change feed keeps only the latest 100,000 sequence numbers.
// The functions never touch note files, the content cache or the notes lock.
//
// A missing row is reported as an Error of kind NotFound (the "no rows" condition).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/db.h"

namespace tarn::store {

struct Note {
  std::string id;
  std::string title;
  std::string filename;  // always id + ".md"
  std::string tags;      // normalised, comma-separated
  bool pinned = false;
  int64_t pinOrder = 0;  // 0 when not pinned
  std::string createdAt;
  std::string updatedAt;
  int64_t revision = 0;
};

struct NotesPage {
  std::vector<Note> notes;
  std::string nextCursor;  // empty when there is no further page
};

struct NoteCursor {
  std::string updatedAt;
  std::string id;
};

// The error every stale write gets, in the store and the server alike: "revision
// conflict", kind RevisionConflict.
Error errRevisionConflict();
// "invalid cursor", kind InvalidInput.
Error errInvalidCursor();
// Whether the error is the "no rows" condition.
inline bool isNoRows(const Error& e) { return e.is(ErrorKind::NotFound); }

inline constexpr int64_t kMaxSyncChanges = 100000;
inline constexpr int64_t kMaxPageLimit = 100;
inline constexpr int kMaxSearchTerms = 8;

// ---- reads (notes.cpp) ----

// Every note, or those carrying exactly tag (case-sensitive), newest updated_at first.
Result<std::vector<Note>> listNotes(DB& db, std::string_view tag);

// One keyset page ordered by (updated_at, id) descending. limit must be 1..100
// ("invalid page limit"); an undecodable cursor gives ErrInvalidCursor.
Result<NotesPage> listNotesPage(DB& db, std::string_view tag, std::string_view cursor,
                                int64_t limit);

std::string encodeNoteCursor(std::string_view updatedAt, std::string_view id);
Result<NoteCursor> decodeNoteCursor(std::string_view cursor);

// The row with that id, or NotFound.
Result<Note> getNote(Conn& q, std::string_view id);
Result<Note> getNote(DB& db, std::string_view id);

// The row's revision; for a missing row the highest revision recorded in the change
// feed (a deleted note's tombstone), or 0 for an ID never seen.
Result<int64_t> currentNoteRevision(Conn& q, std::string_view id);
Result<int64_t> currentNoteRevision(DB& db, std::string_view id);

// Distinct tags of all notes, ordered case-insensitively (ASCII folding).
Result<std::vector<std::string>> listTags(DB& db);

// ---- search (notes_search.cpp) ----

// Turns free text into a safe FTS5 query: fields split at white space, control
// characters and invalid UTF-8 removed, fields without a letter or digit dropped, at
// most 8 fields kept, each quoted (inner quotes doubled) as a prefix term, joined
// with " AND ". Text with no usable field gives "".
std::string metadataSearchQuery(std::string_view text);

// Title-and-tag search ranked by bm25, then newest first. limit must be 1..100
// ("invalid search limit"). Blank text gives an empty list without touching the
// database; text that matches nothing gives no list at all (nullopt), which the
// endpoint writes as JSON null.
Result<std::optional<std::vector<Note>>> searchNotes(DB& db, std::string_view text, int64_t limit);

// ---- writes (notes_write.cpp); the caller holds noteMu and the transaction ----

// Checked first by each note write: the caller's base revision against the stored
// one. Sets current to the stored
// revision (see CurrentNoteRevision) and fails with ErrRevisionConflict unless base
// equals it; a missing row passes only when both are 0 (a brand-new ID).
Status checkNoteRevisionTx(Tx& tx, std::string_view id, int64_t base, int64_t& current);

// The pin_order a newly pinned note gets: past every pinned note's, 1 when none is.
Result<int64_t> nextPinOrderTx(Tx& tx);

// Inserts or updates the row (an update keeps created_at, pinned and pin_order),
// rewrites its full-text and tag rows, appends the change row and compacts the feed.
// Returns the row's new revision.
Result<int64_t> upsertNoteTx(Tx& tx, std::string_view id, std::string_view title,
                             std::string_view filename, std::string_view tags,
                             std::string_view timestamp);

// Appends the tombstone (revision + 1, deleted), compacts the feed and removes the
// row with its full-text and tag rows. Returns the tombstone's revision; NotFound for
// a missing row.
Result<int64_t> deleteNoteTx(Tx& tx, std::string_view id, std::string_view timestamp);

// A pin change: sets pinned and pin_order (0 when unpinning), raises the revision by
// 1 and appends its change row; title, tags and updated_at stay. Returns the new
// revision; NotFound for a missing row.
Result<int64_t> setNotePinTx(Tx& tx, std::string_view id, bool pinned, int64_t pinOrder,
                             std::string_view timestamp);

// Pins a note inside the save that creates it: no revision step of its own.
Status pinCreatedNoteTx(Tx& tx, std::string_view id, int64_t pinOrder);

// Deletes the change rows older than the latest 100,000 sequence numbers.
Status compactSyncChangesTx(Tx& tx);

}  // namespace tarn::store
