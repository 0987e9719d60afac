// SQL of the two journal tables. Each table has its own set of constant statements;
// the plaintext table has no target column, so its reads select an empty one.
#include "store/journal.h"

namespace tarn::store {
namespace {

// The functions below bind and read by position, so both tables' statements must agree on
// parameter order and, for the two lists, on the nine result columns. A null targetNames marks a
// table without that column.
struct JournalSQL {
  const char* insert;
  const char* listPending;
  const char* listQuarantined;
  const char* remove;
  const char* recordFailure;
  const char* countForNote;
  const char* count;
  const char* stageNames;
  const char* targetNames;
  const char* label;  // for error contexts
};

// The insert skips ?5, the slot where insertJournalRowTx binds the target name, which this table
// cannot store. ?7 is the highest number, so binding 5 is still valid, and the hash stays at ?6
// for both tables.
const JournalSQL kNotesSQL{
    "INSERT INTO file_operations (id, action, note_id, stage_name, expected_hash, created_at,"
    " failure_count, last_error, quarantined) VALUES (?1, ?2, ?3, ?4, ?6, ?7, 0, '', 0)",
    "SELECT id, action, note_id, stage_name, '', expected_hash, failure_count, last_error,"
    " quarantined FROM file_operations WHERE quarantined = 0 ORDER BY created_at, id",
    "SELECT id, action, note_id, stage_name, '', expected_hash, failure_count, last_error,"
    " quarantined FROM file_operations WHERE quarantined <> 0 ORDER BY created_at, id",
    "DELETE FROM file_operations WHERE id = ?",
    "UPDATE file_operations SET failure_count = failure_count + 1, last_error = ?,"
    " quarantined = CASE WHEN failure_count + 1 >= ? THEN 1 ELSE quarantined END WHERE id = ?",
    "SELECT COUNT(*) FROM file_operations WHERE note_id = ?",
    "SELECT COUNT(*) FROM file_operations",
    "SELECT stage_name FROM file_operations WHERE stage_name <> ''",
    nullptr,
    "file operation",
};

const JournalSQL kVaultSQL{
    "INSERT INTO vault_file_operations (id, action, note_id, stage_name, target_name,"
    " expected_hash, created_at, failure_count, last_error, quarantined)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, '', 0)",
    "SELECT id, action, note_id, stage_name, target_name, expected_hash, failure_count,"
    " last_error, quarantined FROM vault_file_operations WHERE quarantined = 0"
    " ORDER BY created_at, id",
    "SELECT id, action, note_id, stage_name, target_name, expected_hash, failure_count,"
    " last_error, quarantined FROM vault_file_operations WHERE quarantined <> 0"
    " ORDER BY created_at, id",
    "DELETE FROM vault_file_operations WHERE id = ?",
    "UPDATE vault_file_operations SET failure_count = failure_count + 1, last_error = ?,"
    " quarantined = CASE WHEN failure_count + 1 >= ? THEN 1 ELSE quarantined END WHERE id = ?",
    "SELECT COUNT(*) FROM vault_file_operations WHERE note_id = ?",
    "SELECT COUNT(*) FROM vault_file_operations",
    "SELECT stage_name FROM vault_file_operations WHERE stage_name <> ''",
    "SELECT target_name FROM vault_file_operations WHERE target_name <> ''",
    "encrypted file operation",
};

const JournalSQL& sqlOf(JournalTable table) {
  return table == JournalTable::Vault ? kVaultSQL : kNotesSQL;
}

// Joins verb and label, as in "delete file operation"; callers that deal with several rows append
// the "s".
std::string context(JournalTable table, std::string_view verb) {
  return std::string(verb) + " " + sqlOf(table).label;
}

// Columns are read by position, and for the plaintext table column 4 is the constant ''. If a step
// fails midway, the rows gathered so far are dropped and only the error is returned.
Result<std::vector<JournalRow>> listRows(Conn& q, JournalTable table, const char* sql) {
  std::vector<JournalRow> rows;
  Status st = q.prepare(sql).each([&](const Stmt& s) {
    JournalRow row;
    row.id = s.text(0);
    row.action = s.text(1);
    row.noteID = s.text(2);
    row.stageName = s.text(3);
    row.targetName = s.text(4);
    row.expectedHash = s.text(5);
    row.failureCount = s.int64(6);
    row.lastError = s.text(7);
    row.quarantined = s.int64(8) != 0;
    rows.push_back(std::move(row));
  });
  if (!st.ok()) return st.error().wrap(context(table, "list") + "s");
  return rows;
}

Result<std::vector<std::string>> listTexts(Conn& q, const char* sql, std::string_view what) {
  std::vector<std::string> texts;
  Status st = q.prepare(sql).each([&](const Stmt& s) { texts.push_back(s.text(0)); });
  if (!st.ok()) return st.error().wrap(what);
  return texts;
}

// Takes the statement by value, so it is reset and returned to the cache once the count is read.
// COUNT(*) yields a row even for an empty table.
Result<int64_t> countOf(Stmt stmt, std::string_view what) {
  int64_t count = 0;
  auto found = stmt.one([&](const Stmt& s) { count = s.int64(0); });
  if (!found.ok()) return found.error().wrap(what);
  return count;
}

const char* synchronousPragma(int64_t level) {
  switch (level) {
    case 0:
      return "PRAGMA synchronous=OFF";
    case 1:
      return "PRAGMA synchronous=NORMAL";
    case 3:
      return "PRAGMA synchronous=EXTRA";
    default:
      return "PRAGMA synchronous=FULL";
  }
}

}  // namespace

// The row's failureCount, lastError and quarantined are not bound; the SQL writes 0, '' and 0
// whatever they hold.
Status insertJournalRowTx(Tx& tx, JournalTable table, const JournalRow& row,
                          std::string_view timestamp) {
  TARN_TRY_WRAP(tx.exec(sqlOf(table).insert, row.id, row.action, row.noteID, row.stageName,
                        row.targetName, row.expectedHash, timestamp),
                context(table, "record"));
  return okStatus();
}

// Rows that failed once or twice are still listed here; the third failure moves them to the
// quarantined list.
Result<std::vector<JournalRow>> listPendingJournalRows(Conn& q, JournalTable table) {
  return listRows(q, table, sqlOf(table).listPending);
}

Result<std::vector<JournalRow>> listQuarantinedJournalRows(Conn& q, JournalTable table) {
  return listRows(q, table, sqlOf(table).listQuarantined);
}

// Deleting a completed row is the one commit that need not wait for the disk: if a
// power cut loses it, recovery finds the file action already done and deletes the
// row again, and the next durable commit (every note write's) carries it to disk
// anyway. So it commits with synchronous=NORMAL, which in WAL mode skips the fsync,
// and the connection's own level is restored right after. Inside a caller's
// transaction the deletion simply joins that transaction.
Status deleteJournalRow(Conn& q, JournalTable table, std::string_view id) {
  const char* sql = sqlOf(table).remove;
  if (q.inTransaction()) return q.exec(sql, id);
  int64_t level = 2;
  auto read = q.prepare("PRAGMA synchronous").one([&](const Stmt& s) { level = s.int64(0); });
  if (!read.ok()) return read.error().wrap(context(table, "delete"));
  TARN_TRY(q.execScript("PRAGMA synchronous=NORMAL"));
  // A failure is kept, not returned at once, so that the level is restored first; otherwise later
  // note writes on this connection would commit at NORMAL. The lease q keeps other threads from
  // committing in between. An id without a row counts as success.
  Status deleted = q.exec(sql, id);
  Status restored = q.execScript(synchronousPragma(level));
  if (!deleted.ok()) return deleted.error().wrap(context(table, "delete"));
  if (!restored.ok()) return restored.error().wrap("restore synchronous");
  return okStatus();
}

// The UPDATE reads the old count on its right-hand sides: a row at 2 is tested as 2 + 1 >= 3 and
// becomes quarantined with count 3. The ELSE branch never lifts an existing quarantine, and an
// unknown id changes nothing yet returns ok.
Status recordJournalFailure(Conn& q, JournalTable table, std::string_view id,
                            std::string_view message) {
  TARN_TRY_WRAP(q.exec(sqlOf(table).recordFailure, message.substr(0, kMaxJournalError),
                       kQuarantineFailures, id),
                context(table, "record failure of"));
  return okStatus();
}

Result<int64_t> countJournalRowsForNote(Conn& q, JournalTable table, std::string_view noteID) {
  // bind() returns an lvalue reference and Stmt can only be moved, so the statement needs a name
  // before it goes to countOf. The bound value moves along with the handle.
  Stmt stmt = q.prepare(sqlOf(table).countForNote);
  stmt.bind(noteID);
  return countOf(std::move(stmt), context(table, "count") + "s");
}

Result<int64_t> countJournalRows(Conn& q, JournalTable table) {
  return countOf(q.prepare(sqlOf(table).count), context(table, "count") + "s");
}

// Names come in no set order, and one that stands in two rows is listed twice.
Result<std::vector<std::string>> listJournalStageNames(Conn& q, JournalTable table) {
  return listTexts(q, sqlOf(table).stageNames, "list staged file names");
}

Result<std::vector<std::string>> listJournalTargetNames(Conn& q, JournalTable table) {
  // The null check must come before listTexts, since prepare() would build a string_view from the
  // null pointer.
  if (sqlOf(table).targetNames == nullptr) return std::vector<std::string>{};
  return listTexts(q, sqlOf(table).targetNames, "list journal targets");
}

}  // namespace tarn::store
