// Reads and writes of `vault_notes`. The SQL texts are constants; every value is
// bound. The page query's row value lets idx_vault_notes_updated seek straight to the
// cursor, so a deep page costs what the first one does.
#include "store/vault_notes.h"

#include <optional>

#include "base/clock.h"

#include "store/notes.h"
#include "store/notes_internal.h"

namespace tarn::store {

namespace {

// Spelled as a macro so each query below is one string literal, joined at compile time.
#define TARN_SELECT_VAULT_NOTES                                                          \
  "SELECT id, summary, filename, pinned, pin_order, created_at, updated_at, revision, " \
  "epoch FROM vault_notes"

// Keeps the encrypted index and the change feed moving together. A write that steps a revision
// first checks its timestamp, reads the stored revision through the transaction, changes the row
// and appends a feed entry with the same new number. Callers run checkVaultRevisionTx earlier in
// that transaction, because the writes themselves do not compare a base revision. Reads share one
// column list and one row scanner, and listings page by update time and ID.
Error errVaultNoteNotFound() { return Error("vault note not found", ErrorKind::NotFound); }

// Listings, cursors and the feed order these times as text, which only works when
// every one of them has the one stored form; a zone offset would misorder them.
Status requireStoredTime(std::string_view now) {
  // As text, 10:00:00+02:00 sorts after 09:00:00Z although it is the earlier moment, 08:00:00Z.
  if (parseTimestamp(now)) return okStatus();
  return Error("vault note time is not a UTC timestamp", ErrorKind::InvalidInput);
}

// The row's revision, or nothing without a row.
Result<std::optional<int64_t>> storedRevision(Conn& q, std::string_view id) {
  std::optional<int64_t> revision;
  auto found = q.prepare("SELECT revision FROM vault_notes WHERE id = ?")
                   .bind(id)
                   .one([&](const Stmt& s) { revision = s.int64(0); });
  // Returned without context, since each caller wraps it with the name of its own operation.
  if (!found.ok()) return found.error();
  return revision;
}

Result<std::vector<VaultNote>> collect(Stmt& stmt) {
  std::vector<VaultNote> notes;
  Status st = stmt.each([&](const Stmt& s) { notes.push_back(scanVaultNote(s)); });
  // Rows gathered before the failure are dropped, so a caller never takes a partial list for a
  // full page.
  if (!st.ok()) return st.error();
  return notes;
}

}  // namespace

// Reads by position, so a column added to TARN_SELECT_VAULT_NOTES needs its index here as well.
VaultNote scanVaultNote(const Stmt& row) {
  VaultNote n;
  n.id = row.text(0);
  n.summary = row.text(1);
  n.filename = row.text(2);
  n.pinned = row.int64(3) != 0;
  n.pinOrder = row.int64(4);
  n.createdAt = row.text(5);
  n.updatedAt = row.text(6);
  n.revision = row.int64(7);
  n.epoch = row.int64(8);
  return n;
}

Result<VaultNote> getVaultNote(Conn& q, std::string_view id) {
  std::optional<VaultNote> note;
  auto found = q.prepare(TARN_SELECT_VAULT_NOTES " WHERE id = ?")
                   .bind(id)
                   .one([&](const Stmt& s) { note = scanVaultNote(s); });
  if (!found.ok()) return found.error().wrap("get vault note");
  // The query succeeds without a row, so the empty optional is what separates a missing note from
  // a database error.
  if (!note) return errVaultNoteNotFound();
  return std::move(*note);
}

Result<VaultNote> getVaultNote(DB& db, std::string_view id) {
  Conn conn = db.conn();
  return getVaultNote(conn, id);
}

Result<std::vector<VaultNote>> listVaultNotes(DB& db, std::string_view cursorTime,
                                              std::string_view cursorID, int64_t limit) {
  // A caller showing pages of 500 asks for 501 and treats the extra row as the sign of a next
  // page; its cursor is the last row shown, not the extra one.
  if (limit < 1 || limit > kMaxVaultNotePageLimit)
    return Error("invalid vault note page limit", ErrorKind::InvalidInput);
  Conn conn = db.conn();
  constexpr const char* firstPage =
      TARN_SELECT_VAULT_NOTES " ORDER BY updated_at DESC, id DESC LIMIT ?";
  // The row value reads updated_at < ? OR (updated_at = ? AND id < ?).
  constexpr const char* nextPage = TARN_SELECT_VAULT_NOTES
      " WHERE (updated_at, id) < (?, ?) ORDER BY updated_at DESC, id DESC LIMIT ?";
  auto stmt = conn.prepare(cursorTime.empty() ? firstPage : nextPage);
  // The two statements take different parameters, one against three, so this test must match the
  // one that chose the SQL. With rows (t2, b), (t2, a), (t1, c) and limit 2, the cursor (t2, a)
  // continues at (t1, c); the ID keeps notes with equal times from being skipped or repeated.
  if (cursorTime.empty()) {
    stmt.bind(limit);
  } else {
    stmt.bind(cursorTime, cursorID, limit);
  }
  auto notes = collect(stmt);
  if (!notes.ok()) return notes.error().wrap("list vault notes");
  return notes;
}

Status checkVaultRevisionTx(Tx& tx, std::string_view id, int64_t base, int64_t& current) {
  auto stored = storedRevision(tx, id);
  if (!stored.ok()) return stored.error().wrap("check vault note revision");
  // A note not yet in the vault may still have a plaintext row or a feed history, and the
  // plaintext check covers both.
  if (!*stored) return checkNoteRevisionTx(tx, id, base, current);
  // Set before the comparison so that the caller can report it on a conflict: base 4 against a
  // stored 5 fails with current at 5.
  current = **stored;
  return base == current ? okStatus() : Status(errRevisionConflict());
}

Result<int64_t> upsertVaultNoteTx(Tx& tx, std::string_view id, std::string_view summary,
                                  std::string_view filename, int64_t epoch,
                                  std::string_view now) {
  TARN_TRY(requireStoredTime(now));
  auto stored = storedRevision(tx, id);
  if (!stored.ok()) return stored.error().wrap("read vault note");
  int64_t revision = 0;
  if (*stored) {
    // created_at, pinned and pin_order are left out of the UPDATE, so saving a note keeps its age
    // and its pin.
    revision = **stored + 1;
    TARN_TRY_WRAP(tx.exec("UPDATE vault_notes SET summary = ?, filename = ?, updated_at = ?,"
                          " revision = ?, epoch = ? WHERE id = ?",
                          summary, filename, now, revision, epoch, id),
                  "update vault note");
  } else {
    // An ID without a row may have been deleted earlier. Continuing from the feed means that a
    // note whose tombstone was revision 6 returns as 7, so a client holding an old revision cannot
    // mistake it for the one it knew.
    auto previous = latestRecordedRevision(tx, id);
    if (!previous.ok()) return previous.error().wrap("insert vault note");
    revision = *previous + 1;
    TARN_TRY_WRAP(tx.exec("INSERT INTO vault_notes (id, summary, filename, pinned, pin_order,"
                          " created_at, updated_at, revision, epoch)"
                          " VALUES (?, ?, ?, 0, 0, ?, ?, ?, ?)",
                          id, summary, filename, now, now, revision, epoch),
                  "insert vault note");
  }
  // The feed entry carries the revision just written to the row; if the two differed, clients
  // would compare against a number the row never had.
  TARN_TRY_WRAP(appendChangeTx(tx, id, revision, false, now), "record vault note change");
  return revision;
}

Result<int64_t> deleteVaultNoteTx(Tx& tx, std::string_view id, std::string_view now) {
  TARN_TRY(requireStoredTime(now));
  auto stored = storedRevision(tx, id);
  if (!stored.ok()) return stored.error().wrap("read vault note");
  if (!*stored) return errVaultNoteNotFound();
  // The deletion takes a revision of its own: a note at 4 leaves a tombstone at 5, and a later
  // insert under the same ID starts at 6. Only the index row is removed here, so a caller that
  // needs the body's file name must read it first.
  const int64_t tombstone = **stored + 1;
  TARN_TRY_WRAP(appendChangeTx(tx, id, tombstone, true, now), "record vault note deletion");
  TARN_TRY_WRAP(tx.exec("DELETE FROM vault_notes WHERE id = ?", id), "delete vault note");
  return tombstone;
}

Result<int64_t> nextVaultPinOrderTx(Tx& tx) {
  int64_t next = 1;
  auto found =
      tx.prepare("SELECT COALESCE(MAX(pin_order), 0) + 1 FROM vault_notes WHERE pinned = 1")
          .one([&](const Stmt& s) { next = s.int64(0); });
  if (!found.ok()) return found.error().wrap("next vault pin order");
  return next;
}

Result<int64_t> setVaultNotePinTx(Tx& tx, std::string_view id, bool pinned, int64_t pinOrder,
                                  std::string_view now) {
  TARN_TRY(requireStoredTime(now));
  auto stored = storedRevision(tx, id);
  if (!stored.ok()) return stored.error().wrap("read vault note");
  if (!*stored) return errVaultNoteNotFound();
  const int64_t revision = **stored + 1;
  // updated_at is not set, so pinning does not move the note in listings; now reaches only the
  // feed entry. When unpinning, pinOrder is ignored and 0 is stored.
  TARN_TRY_WRAP(tx.exec("UPDATE vault_notes SET pinned = ?, pin_order = ?, revision = ?"
                        " WHERE id = ?",
                        pinned, pinned ? pinOrder : 0, revision, id),
                "pin vault note");
  TARN_TRY_WRAP(appendChangeTx(tx, id, revision, false, now), "record vault note change");
  return revision;
}

Status pinCreatedVaultNoteTx(Tx& tx, std::string_view id, int64_t pinOrder) {
  // Leaves revision and feed alone because the upsert in the same transaction has already stepped
  // and recorded them. Used outside such a save, the pin would change without clients being told.
  TARN_TRY_WRAP(tx.exec("UPDATE vault_notes SET pinned = 1, pin_order = ? WHERE id = ?",
                        pinOrder, id),
                "pin vault note");
  if (tx.changes() == 0) return errVaultNoteNotFound();
  return okStatus();
}

Result<std::vector<int64_t>> listVaultNoteEpochs(DB& db) {
  Conn conn = db.conn();
  std::vector<int64_t> epochs;
  // UNION drops duplicates, so an epoch shared by many notes appears once. Staged rows count too,
  // which keeps the epoch of an unfinished migration in the list.
  Status st = conn.prepare("SELECT epoch FROM vault_notes UNION SELECT epoch FROM vault_staged_notes")
                  .each([&](const Stmt& s) { epochs.push_back(s.int64(0)); });
  if (!st.ok()) return st.error().wrap("list vault epochs");
  return epochs;
}

}  // namespace tarn::store
