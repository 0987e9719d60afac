// SQL of the lost revisions. The statements are constants; every value is bound.
#include "store/lost_revisions.h"

namespace tarn::store {

// Writes join the caller's transaction, so a recorded or cleared revision commits or rolls back
// with that transaction's other changes; reads need only a connection.
Status recordLostRevisionTx(Tx& tx, std::string_view noteID, int64_t revision,
                            std::string_view timestamp) {
  // The table's key is (note_id, revision), so recording the same pair again succeeds, adds no row
  // and keeps the first resolved_at.
  TARN_TRY_WRAP(tx.exec("INSERT OR IGNORE INTO lost_note_revisions (note_id, revision,"
                        " resolved_at) VALUES (?, ?, ?)",
                        noteID, revision, timestamp),
                "record lost revision");
  return okStatus();
}

Result<std::vector<int64_t>> lostRevisions(Conn& q, std::string_view noteID) {
  std::vector<int64_t> revisions;
  Status st = q.prepare("SELECT revision FROM lost_note_revisions WHERE note_id = ?"
                        " ORDER BY revision")
                  .bind(noteID)
                  .each([&](const Stmt& s) { revisions.push_back(s.int64(0)); });
  // A note without rows is no error: it yields an empty vector.
  if (!st.ok()) return st.error().wrap("read lost revisions");
  return revisions;
}

Result<std::vector<int64_t>> lostRevisions(DB& db, std::string_view noteID) {
  // Named because the overload takes a non-const reference, which cannot bind to a temporary.
  Conn conn = db.conn();
  return lostRevisions(conn, noteID);
}

Status clearLostRevisionsTx(Tx& tx) {
  TARN_TRY_WRAP(tx.exec("DELETE FROM lost_note_revisions"), "clear lost revisions");
  return okStatus();
}

}  // namespace tarn::store
