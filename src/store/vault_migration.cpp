// Migration queries. The cutover's statements run in the order the clean-up relies
// on: encrypted rows first, then every plaintext table emptied, then the mode.
#include "store/vault_migration.h"

namespace tarn::store {

// Carries a vault through its modes in the database. The row starts as preparing, notes are staged
// unverified and then verified against their current revision, and the cutover copies them into
// vault_notes and empties the plaintext tables under mode cleaning. Compaction and the last
// transaction then lead to mode encrypted. The staged rows link the steps: they outlive the
// cutover so that the clean-up can still list their IDs, and go only at the end. Mode, epoch 1 and
// backup_ready 0 are fixed here, whatever the config holds.
Status insertPreparingVault(DB& db, const VaultConfig& c) {
  Conn conn = db.conn();
  TARN_TRY_WRAP(conn.exec("INSERT INTO vault_config (id, mode, vault_id, kdf_salt, kdf_memory_kib,"
                          " kdf_iterations, auth_hash, recovery_hash, wrapped_key,"
                          " wrapped_recovery_key, epoch, backup_path, backup_ready)"
                          " VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, 0)",
                          kVaultModePreparing, c.vaultID, c.kdfSalt, c.kdfMemoryKiB,
                          c.kdfIterations, Blob{c.authHash}, Blob{c.recoveryHash}, c.wrappedKey,
                          c.wrappedRecoveryKey, c.backupPath),
                "insert vault config");
  return okStatus();
}

// Touches only the flag; the path was stored by insertPreparingVault and stays until
// finishVaultCleanup clears it.
Status setVaultBackupReady(DB& db) {
  Conn conn = db.conn();
  TARN_TRY_WRAP(conn.exec("UPDATE vault_config SET backup_ready = 1 WHERE id = 1"),
                "record backup");
  return okStatus();
}

namespace {

// Staged rows that count as done: verified for the note's current revision.
constexpr std::string_view kDoneJoin =
    " JOIN vault_staged_notes s ON s.id = n.id AND s.source_revision = n.revision"
    " AND s.verified = 1";

// Relies on the column order of TARN_SELECT_STAGED_NOTES. The verified flag is not among those
// columns, so a StagedNote does not tell whether its row has been verified.
StagedNote scanStaged(const Stmt& row) {
  StagedNote s;
  s.id = row.text(0);
  s.summary = row.text(1);
  s.filename = row.text(2);
  s.bodyHash = row.text(3);
  s.sourceRevision = row.int64(4);
  s.epoch = row.int64(5);
  return s;
}

// Spelled as a macro so each query below is one string literal, joined at compile time.
#define TARN_SELECT_STAGED_NOTES \
  "SELECT id, summary, filename, body_hash, source_revision, epoch FROM vault_staged_notes"

}  // namespace

Result<std::vector<PlaintextNote>> listPlaintextNotes(DB& db) {
  Conn conn = db.conn();
  std::vector<PlaintextNote> notes;
  TARN_TRY_WRAP(conn.prepare("SELECT id, filename, title, tags, revision FROM notes ORDER BY id")
                    .each([&](const Stmt& row) {
                      notes.push_back({row.text(0), row.text(1), row.text(2), row.text(3),
                                       row.int64(4)});
                    }),
                "list notes");
  return notes;
}

Result<MigrationProgress> getMigrationProgress(DB& db) {
  Conn conn = db.conn();
  MigrationProgress p;
  // Three subqueries in one statement give counts from the same state of the database. The last
  // one counts the verified flag alone, without comparing revisions, so it measures progress;
  // allNotesVerified is the test that also compares revision and epoch.
  auto found = conn.prepare("SELECT (SELECT COUNT(*) FROM notes),"
                            " (SELECT COUNT(*) FROM vault_staged_notes),"
                            " (SELECT COUNT(*) FROM vault_staged_notes WHERE verified = 1)")
                   .one([&](const Stmt& row) {
                     p.sourceNotes = row.int64(0);
                     p.stagedNotes = row.int64(1);
                     p.verifiedNotes = row.int64(2);
                   });
  if (!found.ok()) return found.error().wrap("count migration progress");
  return p;
}

Result<std::vector<RemainingNote>> listRemainingNotes(DB& db, std::string_view after,
                                                      int64_t limit) {
  Conn conn = db.conn();
  std::vector<RemainingNote> notes;
  // The revision and verified tests belong in the ON clause: a staged row that fails them joins as
  // NULL and its note is listed. A note at revision 4 with a verified copy of revision 3 therefore
  // comes back as remaining. To page, pass the last ID returned as the next `after`; an empty one
  // starts at the beginning.
  TARN_TRY_WRAP(conn.prepare("SELECT n.id, n.revision FROM notes n"
                             " LEFT JOIN vault_staged_notes s ON s.id = n.id"
                             " AND s.source_revision = n.revision AND s.verified = 1"
                             " WHERE s.id IS NULL AND n.id > ? ORDER BY n.id LIMIT ?")
                    .bind(after, limit)
                    .each([&](const Stmt& row) { notes.push_back({row.text(0), row.int64(1)}); }),
                "list remaining notes");
  return notes;
}

Result<std::optional<int64_t>> getPlaintextRevision(DB& db, std::string_view id) {
  Conn conn = db.conn();
  // Stays empty when no row matches, so a note deleted in the meantime is told apart from a failed
  // query.
  std::optional<int64_t> revision;
  auto found = conn.prepare("SELECT revision FROM notes WHERE id = ?").bind(id).one(
      [&](const Stmt& row) { revision = row.int64(0); });
  if (!found.ok()) return found.error().wrap("read note revision");
  return revision;
}

Status upsertStagedNote(DB& db, const StagedNote& s) {
  Conn conn = db.conn();
  // A repeated staging replaces the whole row and sets verified back to 0, because the earlier
  // verification vouched for the previous body and revision. The note counts as done again only
  // after verifyStagedNote succeeds on the new row.
  TARN_TRY_WRAP(conn.exec("INSERT INTO vault_staged_notes (id, summary, filename, body_hash,"
                          " source_revision, epoch, verified) VALUES (?, ?, ?, ?, ?, ?, 0)"
                          " ON CONFLICT (id) DO UPDATE SET summary = excluded.summary,"
                          " filename = excluded.filename, body_hash = excluded.body_hash,"
                          " source_revision = excluded.source_revision,"
                          " epoch = excluded.epoch, verified = 0",
                          s.id, s.summary, s.filename, s.bodyHash, s.sourceRevision, s.epoch),
                "record staged note");
  return okStatus();
}

// A missing row is an empty optional here, not a NotFound error as in getVaultNote.
Result<std::optional<StagedNote>> getStagedNote(DB& db, std::string_view id) {
  Conn conn = db.conn();
  std::optional<StagedNote> staged;
  auto found = conn.prepare(TARN_SELECT_STAGED_NOTES " WHERE id = ?").bind(id).one(
      [&](const Stmt& row) { staged = scanStaged(row); });
  if (!found.ok()) return found.error().wrap("read staged note");
  return staged;
}

Result<bool> verifyStagedNote(DB& db, std::string_view id, std::string_view bodyHash) {
  Conn conn = db.conn();
  // Comparing hash and revision inside the UPDATE leaves no gap in which the note could change
  // between check and mark. If the note is gone, the subquery is NULL, the comparison is not true
  // and no row is updated.
  TARN_TRY_WRAP(conn.exec("UPDATE vault_staged_notes SET verified = 1 WHERE id = ?"
                          " AND body_hash = ? AND source_revision ="
                          " (SELECT revision FROM notes WHERE notes.id = vault_staged_notes.id)",
                          id, bodyHash),
                "verify staged note");
  // SQLite counts matched rows even when the value was already 1, so verifying the same row twice
  // returns true both times.
  return conn.changes() == 1;
}

Result<bool> allNotesVerified(DB& db, int64_t epoch) {
  Conn conn = db.conn();
  bool all = false;
  // Compares the number of notes with the number that join to a done row at this epoch. Three
  // notes with one staged at another epoch give 3 = 2, which is false; no notes at all give 0 = 0,
  // which is true.
  auto found = conn.prepare("SELECT (SELECT COUNT(*) FROM notes) = (SELECT COUNT(*) FROM notes n" +
                            std::string(kDoneJoin) + " AND s.epoch = ?)")
                   .bind(epoch)
                   .one([&](const Stmt& row) { all = row.int64(0) != 0; });
  if (!found.ok()) return found.error().wrap("count verified notes");
  return all;
}

Result<std::vector<StagedNote>> listStagedNotes(DB& db) {
  Conn conn = db.conn();
  std::vector<StagedNote> staged;
  TARN_TRY_WRAP(conn.prepare(TARN_SELECT_STAGED_NOTES " ORDER BY id")
                    .each([&](const Stmt& row) { staged.push_back(scanStaged(row)); }),
                "list staged notes");
  return staged;
}

// Has to be on before cutoverToVaultTx deletes rows, since SQLite zeroes deleted content only for
// deletions made while the setting is active.
Status enableSecureDelete(DB& db) {
  Conn conn = db.conn();
  return conn.execScript("PRAGMA secure_delete = ON;");
}

Status cutoverToVaultTx(Tx& tx) {
  // The join copies only notes with a done row, while the script below deletes all of them, so
  // every note must be done before this runs or its row is lost. Pin, times and revision come from
  // the plaintext row, so a note at revision 7 enters the vault at 7; summary, file name and epoch
  // come from the staged one.
  TARN_TRY_WRAP(tx.exec("INSERT INTO vault_notes (id, summary, filename, pinned, pin_order,"
                        " created_at, updated_at, revision, epoch)"
                        " SELECT n.id, s.summary, s.filename, n.pinned, n.pin_order,"
                        " n.created_at, n.updated_at, n.revision, s.epoch FROM notes n" +
                        std::string(kDoneJoin)),
                "copy encrypted notes");
  // The statistics are zeroed together with sync_operations so that the totals match the emptied
  // table. IF EXISTS lets the cutover run on a database without the search table.
  TARN_TRY_WRAP(tx.execScript("DELETE FROM note_tags;"
                              " DROP TABLE IF EXISTS note_metadata_fts;"
                              " DELETE FROM notes;"
                              " DELETE FROM sync_operations;"
                              " UPDATE sync_operation_stats SET operation_count = 0,"
                              " payload_bytes = 0;"),
                "remove plaintext rows");
  // Being part of the same transaction, mode cleaning is never visible while plaintext rows are
  // still there.
  TARN_TRY_WRAP(tx.exec("UPDATE vault_config SET mode = ? WHERE id = 1", kVaultModeCleaning),
                "set vault mode");
  return okStatus();
}

Result<std::vector<std::string>> listStagedIDs(DB& db) {
  Conn conn = db.conn();
  std::vector<std::string> ids;
  TARN_TRY_WRAP(conn.prepare("SELECT id FROM vault_staged_notes ORDER BY id")
                    .each([&](const Stmt& row) { ids.push_back(row.text(0)); }),
                "list staged notes");
  return ids;
}

// Must be called with no transaction open on the connection, since SQLite refuses VACUUM inside
// one. In write-ahead mode the rebuilt pages go through the log themselves, so the second
// checkpoint is needed to move them into the main file.
Status compactDatabase(DB& db) {
  Conn conn = db.conn();
  TARN_TRY_WRAP(conn.execScript("PRAGMA wal_checkpoint(TRUNCATE);"), "truncate log");
  TARN_TRY_WRAP(conn.execScript("VACUUM;"), "rebuild database");
  TARN_TRY_WRAP(conn.execScript("PRAGMA wal_checkpoint(TRUNCATE);"), "truncate log");
  return okStatus();
}

// Run this last: it discards the staged IDs that listStagedIDs returns and the stored backup path,
// so files found through either must be dealt with beforehand. Both changes share one commit, so
// mode encrypted never appears with staged rows left over.
Status finishVaultCleanup(DB& db) {
  auto tx = db.begin();
  if (!tx.ok()) return tx.error();
  TARN_TRY(tx->exec("DELETE FROM vault_staged_notes"));
  TARN_TRY(tx->exec("UPDATE vault_config SET mode = ?, backup_path = '', backup_ready = 0"
                    " WHERE id = 1",
                    kVaultModeEncrypted));
  return tx->commit();
}

}  // namespace tarn::store
