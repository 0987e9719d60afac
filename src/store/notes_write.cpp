// Writes of the note index: revision checks, upserts, deletions with tombstones, pin
// changes and change-feed compaction. Every function runs inside the caller's
// transaction and stops at the first failing statement; the caller then rolls back,
// so no partial index state (a row without its full-text row, tags without a row, a
// row without its change) can survive.
//
// Full-text rows are keyed by the note row's rowid. note_id is an UNINDEXED column of
// the FTS5 table, so finding a note's full-text row by note_id scans every row; the
// rowid key makes that a direct lookup and keeps a save as cheap at 100,000 notes as
// at 100. The key is an optimisation, not an invariant: rows written before it (or
// whose note rowid moved in a VACUUM) are still found by the note_id scan, and a new
// row takes an automatic rowid when its key is already used.
#include <optional>

#include "base/error.h"
#include "store/notes.h"
#include "store/notes_internal.h"

namespace tarn::store {

Result<int64_t> latestRecordedRevision(Conn& q, std::string_view id) {
  int64_t revision = 0;
  auto found = q.prepare("SELECT COALESCE(MAX(revision), 0) FROM sync_changes WHERE note_id = ?")
                   .bind(id)
                   .one([&](const Stmt& s) { revision = s.int64(0); });
  if (!found.ok()) return found.error();
  return revision;
}

Status appendChangeTx(Tx& tx, std::string_view id, int64_t revision, bool deleted,
                      std::string_view timestamp) {
  TARN_TRY(tx.exec(
      "INSERT INTO sync_changes (note_id, revision, deleted, changed_at) VALUES (?, ?, ?, ?)", id,
      revision, deleted, timestamp));
  return compactSyncChangesTx(tx);
}

namespace {

struct RowKey {
  int64_t rowid = 0;
  int64_t revision = 0;
};

Result<RowKey> readRowKey(Tx& tx, std::string_view id) {
  RowKey key;
  auto found =
      tx.prepare("SELECT rowid, revision FROM notes WHERE id = ?").bind(id).one([&](const Stmt& s) {
        key.rowid = s.int64(0);
        key.revision = s.int64(1);
      });
  if (!found.ok()) return found.error();
  if (!*found) return Error("note not found", ErrorKind::NotFound);
  return key;
}

struct StoredMetadata {
  std::string title;
  std::string tags;
};

Result<std::optional<StoredMetadata>> readStoredMetadata(Tx& tx, std::string_view id) {
  std::optional<StoredMetadata> stored;
  auto found =
      tx.prepare("SELECT title, tags FROM notes WHERE id = ?").bind(id).one([&](const Stmt& s) {
        stored = StoredMetadata{s.text(0), s.text(1)};
      });
  if (!found.ok()) return found.error();
  return stored;
}

Result<bool> hasKeyedFullTextRow(Tx& tx, int64_t rowid, std::string_view id) {
  auto found = tx.prepare("SELECT 1 FROM note_metadata_fts WHERE rowid = ? AND note_id = ?")
                   .bind(rowid, id)
                   .next();
  if (!found.ok()) return found.error();
  return *found;
}

Status removeFullTextRow(Tx& tx, std::string_view id, int64_t rowid) {
  TARN_TRY(tx.exec("DELETE FROM note_metadata_fts WHERE rowid = ? AND note_id = ?", rowid, id));
  if (tx.changes() > 0) return okStatus();
  return tx.exec("DELETE FROM note_metadata_fts WHERE note_id = ?", id);
}

// Search joins a match to its note by rowid, so the row must carry the note's rowid.
// A row already under that key belongs to another note only after a VACUUM renumbered
// the notes; that note's own save moves it back under its key.
Status insertFullTextRow(Tx& tx, int64_t rowid, std::string_view id, std::string_view title,
                         std::string_view tags) {
  auto taken = tx.prepare("SELECT 1 FROM note_metadata_fts WHERE rowid = ?").bind(rowid).next();
  if (!taken.ok()) return taken.error();
  if (*taken)
    return tx.exec("INSERT INTO note_metadata_fts (note_id, title, tags) VALUES (?, ?, ?)", id,
                   title, tags);
  return tx.exec("INSERT INTO note_metadata_fts (rowid, note_id, title, tags) VALUES (?, ?, ?, ?)",
                 rowid, id, title, tags);
}

Status replaceTagRows(Tx& tx, std::string_view id, std::string_view tags) {
  TARN_TRY(tx.exec("DELETE FROM note_tags WHERE note_id = ?", id));
  size_t pos = 0;
  while (pos <= tags.size()) {
    size_t end = tags.find(',', pos);
    if (end == std::string_view::npos) end = tags.size();
    const std::string_view piece = tags.substr(pos, end - pos);
    if (!piece.empty())
      TARN_TRY(tx.exec("INSERT OR IGNORE INTO note_tags (note_id, tag) VALUES (?, ?)", id, piece));
    pos = end + 1;
  }
  return okStatus();
}

}  // namespace

Status checkNoteRevisionTx(Tx& tx, std::string_view id, int64_t base, int64_t& current) {
  int64_t stored = 0;
  auto found =
      tx.prepare("SELECT revision FROM notes WHERE id = ?").bind(id).one([&](const Stmt& s) {
        stored = s.int64(0);
      });
  if (!found.ok()) return found.error().wrap("check note revision");
  if (*found) {
    current = stored;
    return base == stored ? okStatus() : Status(errRevisionConflict());
  }
  auto recorded = latestRecordedRevision(tx, id);
  if (!recorded.ok()) return recorded.error().wrap("check note revision");
  current = *recorded;
  // The tombstone of a deleted note holds its last revision, so no write with base 0
  // brings that ID back; for an ID never seen, only base 0 passes.
  if (base == 0 && current == 0) return okStatus();
  return errRevisionConflict();
}

Result<int64_t> nextPinOrderTx(Tx& tx) {
  int64_t next = 1;
  auto found = tx.prepare("SELECT COALESCE(MAX(pin_order), 0) + 1 FROM notes WHERE pinned = 1")
                   .one([&](const Stmt& s) { next = s.int64(0); });
  if (!found.ok()) return found.error().wrap("next pin order");
  return next;
}

Result<int64_t> upsertNoteTx(Tx& tx, std::string_view id, std::string_view title,
                             std::string_view filename, std::string_view tags,
                             std::string_view timestamp) {
  auto before = readStoredMetadata(tx, id);
  if (!before.ok()) return before.error().wrap("read note");
  if (*before) {
    TARN_TRY_WRAP(tx.exec("UPDATE notes SET title = ?, filename = ?, tags = ?, updated_at = ?,"
                          " revision = revision + 1 WHERE id = ?",
                          title, filename, tags, timestamp, id),
                  "update note");
  } else {
    auto previous = latestRecordedRevision(tx, id);
    if (!previous.ok()) return previous.error().wrap("insert note");
    TARN_TRY_WRAP(tx.exec("INSERT INTO notes (id, title, filename, tags, created_at, updated_at,"
                          " revision) VALUES (?, ?, ?, ?, ?, ?, ?)",
                          id, title, filename, tags, timestamp, timestamp, *previous + 1),
                  "insert note");
  }
  auto key = readRowKey(tx, id);
  if (!key.ok()) return key.error().wrap("read note revision");

  // Most saves change only the content. Rewriting identical full-text and tag rows
  // would change nothing but would add pages (and an FTS5 segment) to every commit,
  // so they are rewritten only when the title or tags changed, or when the full-text
  // row is not where its key says.
  const auto& old = *before;
  const bool sameSearchText = old && old->title == title && old->tags == tags;
  bool keyed = false;
  if (sameSearchText) {
    auto found = hasKeyedFullTextRow(tx, key->rowid, id);
    if (!found.ok()) return found.error().wrap("update note search");
    keyed = *found;
  }
  if (!keyed) {
    // A new row cannot have a full-text row yet: deleting a note removes its own.
    if (old) TARN_TRY_WRAP(removeFullTextRow(tx, id, key->rowid), "update note search");
    TARN_TRY_WRAP(insertFullTextRow(tx, key->rowid, id, title, tags), "update note search");
  }
  if (!old || old->tags != tags) TARN_TRY_WRAP(replaceTagRows(tx, id, tags), "update note tags");
  TARN_TRY_WRAP(appendChangeTx(tx, id, key->revision, false, timestamp), "record note change");
  return key->revision;
}

Result<int64_t> deleteNoteTx(Tx& tx, std::string_view id, std::string_view timestamp) {
  auto key = readRowKey(tx, id);
  if (!key.ok()) return key.error();
  const int64_t tombstone = key->revision + 1;
  TARN_TRY_WRAP(appendChangeTx(tx, id, tombstone, true, timestamp), "record note deletion");
  TARN_TRY_WRAP(removeFullTextRow(tx, id, key->rowid), "delete note search");
  // note_tags rows go with the row through ON DELETE CASCADE.
  TARN_TRY_WRAP(tx.exec("DELETE FROM notes WHERE id = ?", id), "delete note");
  return tombstone;
}

Result<int64_t> setNotePinTx(Tx& tx, std::string_view id, bool pinned, int64_t pinOrder,
                             std::string_view timestamp) {
  TARN_TRY_WRAP(tx.exec("UPDATE notes SET pinned = ?, pin_order = ?, revision = revision + 1"
                        " WHERE id = ?",
                        pinned, pinned ? pinOrder : 0, id),
                "pin note");
  if (tx.changes() == 0) return Error("note not found", ErrorKind::NotFound);
  auto key = readRowKey(tx, id);
  if (!key.ok()) return key.error().wrap("pin note");
  TARN_TRY_WRAP(appendChangeTx(tx, id, key->revision, false, timestamp), "record note change");
  return key->revision;
}

Status pinCreatedNoteTx(Tx& tx, std::string_view id, int64_t pinOrder) {
  TARN_TRY_WRAP(tx.exec("UPDATE notes SET pinned = 1, pin_order = ? WHERE id = ?", pinOrder, id),
                "pin note");
  if (tx.changes() == 0) return Error("note not found", ErrorKind::NotFound);
  return okStatus();
}

Status compactSyncChangesTx(Tx& tx) {
  int64_t highest = 0;
  bool any = false;
  auto found = tx.prepare("SELECT MAX(sequence) FROM sync_changes").one([&](const Stmt& s) {
    any = !s.isNull(0);
    highest = s.int64(0);
  });
  if (!found.ok()) return found.error().wrap("compact sync changes");
  if (!any || highest <= kMaxSyncChanges) return okStatus();
  TARN_TRY_WRAP(tx.exec("DELETE FROM sync_changes WHERE sequence <= ?", highest - kMaxSyncChanges),
                "compact sync changes");
  return okStatus();
}

}  // namespace tarn::store
