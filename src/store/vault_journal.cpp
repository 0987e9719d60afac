// SQL of the encrypted file journal's table. The statements are constants; every
// value is bound.
#include "store/vault_journal.h"

#include "store/notes_journal.h"

namespace tarn::store {

// Keeps the encrypted journal's rows in step with file work: an insert joins the caller's
// transaction, the pending list feeds the worker, and each row then leaves by deletion or collects
// failures until it is quarantined. A quarantined row drops out of the pending list but still
// appears in the stage names and the per-note count. The insert writes its failure columns as
// literals, so whatever op carries in failureCount, lastError and quarantined is ignored.
Status InsertVaultFileOperationTx(Tx& tx, const VaultFileOperation& op,
                                  std::string_view timestamp) {
  TARN_TRY_WRAP(tx.exec("INSERT INTO vault_file_operations (id, action, note_id, stage_name,"
                        " target_name, expected_hash, created_at, failure_count, last_error,"
                        " quarantined) VALUES (?, ?, ?, ?, ?, ?, ?, 0, '', 0)",
                        op.id, op.action, op.noteID, op.stageName, op.targetName,
                        op.expectedHash, timestamp),
                "record encrypted file operation");
  return okStatus();
}

Result<std::vector<VaultFileOperation>> ListPendingVaultFileOperations(Conn& q) {
  std::vector<VaultFileOperation> ops;
  Status st = q.prepare(
                   "SELECT id, action, note_id, stage_name, target_name, expected_hash,"
                   " failure_count, last_error, quarantined FROM vault_file_operations"
                   " WHERE quarantined = 0 ORDER BY created_at, id")
                  .each([&](const Stmt& s) {
                    // Columns are read by position, so the SELECT list and these indexes must
                    // change together. created_at only sorts the rows and is not returned.
                    VaultFileOperation op;
                    op.id = s.text(0);
                    op.action = s.text(1);
                    op.noteID = s.text(2);
                    op.stageName = s.text(3);
                    op.targetName = s.text(4);
                    op.expectedHash = s.text(5);
                    op.failureCount = s.int64(6);
                    op.lastError = s.text(7);
                    op.quarantined = s.int64(8) != 0;
                    ops.push_back(std::move(op));
                  });
  if (!st.ok()) return st.error().wrap("list encrypted file operations");
  return ops;
}

// The file action must be finished before this call: once the row is gone, the pending list no
// longer offers it and nothing in this table would repeat it.
Status DeleteVaultFileOperation(Conn& q, std::string_view id) {
  TARN_TRY_WRAP(
      DeleteJournalRowRelaxed(q, "DELETE FROM vault_file_operations WHERE id = ?", id),
      "delete encrypted file operation");
  return okStatus();
}

Status RecordVaultFileOperationFailure(Conn& q, std::string_view id, std::string_view message) {
  // SQLite evaluates every right-hand side against the old row, which is why the CASE repeats
  // failure_count + 1. With a limit of N, a row standing at N - 1 is quarantined by this very
  // call. The ELSE branch keeps a quarantine already set.
  TARN_TRY_WRAP(q.exec("UPDATE vault_file_operations SET failure_count = failure_count + 1,"
                       " last_error = ?, quarantined = CASE WHEN failure_count + 1 >= ? THEN 1"
                       " ELSE quarantined END WHERE id = ?",
                       message.substr(0, kMaxFileOperationError), kQuarantineFailures, id),
                "record encrypted file operation failure");
  return okStatus();
}

Result<std::vector<std::string>> ListVaultFileOperationStageNames(Conn& q) {
  std::vector<std::string> names;
  // There is no filter on quarantined, so the stage of a row that is no longer retried is still
  // named here.
  Status st = q.prepare("SELECT stage_name FROM vault_file_operations WHERE stage_name <> ''")
                  .each([&](const Stmt& s) { names.push_back(s.text(0)); });
  if (!st.ok()) return st.error().wrap("list encrypted stage names");
  return names;
}

Result<int64_t> CountVaultFileOperationsForNote(Conn& q, std::string_view noteID) {
  int64_t count = 0;
  // COUNT(*) yields a row even when nothing matches, so an unknown note gives 0 rather than an
  // error.
  auto found = q.prepare("SELECT COUNT(*) FROM vault_file_operations WHERE note_id = ?")
                   .bind(noteID)
                   .one([&](const Stmt& s) { count = s.int64(0); });
  if (!found.ok()) return found.error().wrap("count encrypted file operations");
  return count;
}

}  // namespace tarn::store
