// SQL of the file-operation journal table. The statements are constants; every value
// is bound.
#include "store/notes_journal.h"

namespace tarn::store {

Status InsertFileOperationTx(Tx& tx, const FileOperation& op, std::string_view timestamp) {
  TARN_TRY_WRAP(tx.exec("INSERT INTO file_operations (id, action, note_id, stage_name,"
                        " expected_hash, created_at, failure_count, last_error, quarantined)"
                        " VALUES (?, ?, ?, ?, ?, ?, 0, '', 0)",
                        op.id, op.action, op.noteID, op.stageName, op.expectedHash, timestamp),
                "record file operation");
  return okStatus();
}

Result<std::vector<FileOperation>> ListPendingFileOperations(Conn& q) {
  std::vector<FileOperation> ops;
  Status st = q.prepare(
                   "SELECT id, action, note_id, stage_name, expected_hash, failure_count,"
                   " last_error, quarantined FROM file_operations WHERE quarantined = 0"
                   " ORDER BY created_at, id")
                  .each([&](const Stmt& s) {
                    FileOperation op;
                    op.id = s.text(0);
                    op.action = s.text(1);
                    op.noteID = s.text(2);
                    op.stageName = s.text(3);
                    op.expectedHash = s.text(4);
                    op.failureCount = s.int64(5);
                    op.lastError = s.text(6);
                    op.quarantined = s.int64(7) != 0;
                    ops.push_back(std::move(op));
                  });
  if (!st.ok()) return st.error().wrap("list file operations");
  return ops;
}

namespace {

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

// Deleting a completed row is the one commit that need not wait for the disk: if a
// power cut loses it, recovery finds the file action already done and deletes the
// row again, and the next durable commit (every note write's) carries it to disk
// anyway. So it commits with synchronous=NORMAL, which in WAL mode skips the fsync,
// and the connection's own level is restored right after. Inside a caller's
// transaction the deletion simply joins that transaction.
Status DeleteJournalRowRelaxed(Conn& q, std::string_view deleteSQL, std::string_view id) {
  if (q.inTransaction()) return q.exec(deleteSQL, id);
  int64_t level = 2;
  auto read = q.prepare("PRAGMA synchronous").one([&](const Stmt& s) { level = s.int64(0); });
  if (!read.ok()) return read.error();
  TARN_TRY(q.execScript("PRAGMA synchronous=NORMAL"));
  Status deleted = q.exec(deleteSQL, id);
  Status restored = q.execScript(synchronousPragma(level));
  if (!deleted.ok()) return deleted.error();
  if (!restored.ok()) return restored.error().wrap("restore synchronous");
  return okStatus();
}

Status DeleteFileOperation(Conn& q, std::string_view id) {
  TARN_TRY_WRAP(DeleteJournalRowRelaxed(q, "DELETE FROM file_operations WHERE id = ?", id),
                "delete file operation");
  return okStatus();
}

Status RecordFileOperationFailure(Conn& q, std::string_view id, std::string_view message) {
  TARN_TRY_WRAP(q.exec("UPDATE file_operations SET failure_count = failure_count + 1,"
                       " last_error = ?, quarantined = CASE WHEN failure_count + 1 >= ? THEN 1"
                       " ELSE quarantined END WHERE id = ?",
                       message.substr(0, kMaxFileOperationError), kQuarantineFailures, id),
                "record file operation failure");
  return okStatus();
}

Result<int64_t> CountFileOperationsForNote(Conn& q, std::string_view noteID) {
  int64_t count = 0;
  auto found = q.prepare("SELECT COUNT(*) FROM file_operations WHERE note_id = ?")
                   .bind(noteID)
                   .one([&](const Stmt& s) { count = s.int64(0); });
  if (!found.ok()) return found.error().wrap("count file operations");
  return count;
}

Result<std::vector<std::string>> ListFileOperationStageNames(Conn& q) {
  std::vector<std::string> names;
  Status st = q.prepare("SELECT stage_name FROM file_operations WHERE stage_name <> ''")
                  .each([&](const Stmt& s) { names.push_back(s.text(0)); });
  if (!st.ok()) return st.error().wrap("list staged file names");
  return names;
}

}  // namespace tarn::store
