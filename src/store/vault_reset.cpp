// Reset queries. The history tables are emptied in one script inside the caller's
// transaction, so a reset is seen whole or not at all.
#include "store/vault_reset.h"

namespace tarn::store {

// Turns the single vault row into a new vault and clears what belonged to the old one, then,
// separately, strips login state from an archived copy of the database. The epoch is taken from
// the config rather than restarted at 1, and the files that deleted rows named are not touched
// here.
Status replaceVaultTx(Tx& tx, const VaultConfig& c) {
  TARN_TRY_WRAP(tx.exec("UPDATE vault_config SET mode = ?, vault_id = ?, kdf_salt = ?,"
                        " kdf_memory_kib = ?, kdf_iterations = ?, auth_hash = ?,"
                        " recovery_hash = ?, wrapped_key = ?, wrapped_recovery_key = ?,"
                        " epoch = ?, backup_path = '', backup_ready = 0 WHERE id = 1",
                        kVaultModeEncrypted, c.vaultID, c.kdfSalt, c.kdfMemoryKiB,
                        c.kdfIterations, Blob{c.authHash}, Blob{c.recoveryHash}, c.wrappedKey,
                        c.wrappedRecoveryKey, c.epoch),
                "rewrite vault config");
  // An UPDATE that matches nothing still succeeds in SQLite, so the count is checked before any
  // table is emptied.
  if (tx.changes() != 1) return Error("rewrite vault config: no vault row");
  // Notes go without tombstones because the feed that would hold them is emptied as well.
  TARN_TRY_WRAP(tx.execScript("DELETE FROM vault_notes;"
                              " DELETE FROM vault_staged_notes;"
                              " DELETE FROM vault_file_operations;"
                              " DELETE FROM lost_note_revisions;"
                              " DELETE FROM sync_changes;"
                              " DELETE FROM sync_operations;"
                              " DELETE FROM sync_device_state;"
                              " UPDATE sync_operation_stats SET operation_count = 0,"
                              " payload_bytes = 0;"),
                "empty vault history");
  return okStatus();
}

// Pass the path of the snapshot, not of the live database: every session and rate limit in that
// file is deleted.
Status removeAuthenticationState(const std::string& path) {
  auto opened = DB::open(path);
  if (!opened.ok()) return opened.error().wrap("open protected vault snapshot");
  std::unique_ptr<DB> snapshot = std::move(opened).value();
  // The lambda ends the transaction's lifetime before the snapshot is closed, and gives its
  // failures one common wrap.
  Status removed = [&]() -> Status {
    auto tx = snapshot->begin();
    if (!tx.ok()) return tx.error();
    // The deleted rows must not linger in free pages of the archived file.
    TARN_TRY(tx->execScript("PRAGMA secure_delete = ON; DELETE FROM sessions; DELETE FROM rate_limits;"));
    return tx->commit();
  }();
  if (!removed.ok()) return removed.error().wrap("remove authentication state from vault snapshot");
  snapshot->close();
  return okStatus();
}

}  // namespace tarn::store
