// Reading the vault row and replacing its credentials. Hashes are stored as 32-byte
// BLOBs, envelopes as the exact text the browser sent.
#include "store/vault_config.h"

namespace tarn::store {

Result<std::optional<VaultConfig>> getVaultConfigTx(Conn& conn) {
  std::optional<VaultConfig> config;
  // The column order must match the indexes read below, 0 for `mode` to 11 for `backup_ready`.
  auto found = conn.prepare(
                       "SELECT mode, vault_id, kdf_salt, kdf_memory_kib, kdf_iterations, "
                       "auth_hash, recovery_hash, wrapped_key, wrapped_recovery_key, epoch, "
                       "backup_path, backup_ready FROM vault_config WHERE id = 1")
                   .one([&](const Stmt& row) {
                     VaultConfig c;
                     c.mode = row.text(0);
                     c.vaultID = row.text(1);
                     c.kdfSalt = row.text(2);
                     c.kdfMemoryKiB = row.int64(3);
                     c.kdfIterations = row.int64(4);
                     c.authHash = row.blob(5);
                     c.recoveryHash = row.blob(6);
                     c.wrappedKey = row.text(7);
                     c.wrappedRecoveryKey = row.text(8);
                     c.epoch = row.int64(9);
                     c.backupPath = row.text(10);
                     c.backupReady = row.int64(11) != 0;
                     // `config` is filled only when a row arrives, so an absent row needs no check
                     // of its own: the optional simply stays empty.
                     config = std::move(c);
                   });
  if (!found.ok()) return found.error().wrap("read vault config");
  return config;
}

Result<std::optional<VaultConfig>> getVaultConfig(DB& db) {
  Conn conn = db.conn();
  return getVaultConfigTx(conn);
}

Result<std::optional<std::string>> getVaultMode(DB& db) {
  Conn conn = db.conn();
  std::optional<std::string> mode;
  // Reads a single column, which spares each call the envelopes and hashes. The text is returned
  // as stored, without checking that it is a known mode.
  auto found = conn.prepare("SELECT mode FROM vault_config WHERE id = 1").one([&](const Stmt& row) {
    mode = row.text(0);
  });
  if (!found.ok()) return found.error().wrap("read vault config");
  return mode;
}

namespace {

// Must directly follow the UPDATE, since changes() describes the latest statement. SQLite counts
// matched rows even when the values stay the same, so storing identical credentials again is not
// reported as NotFound.
Status requireRow(Tx& tx) {
  if (tx.changes() == 0) return Error("vault config not found", ErrorKind::NotFound);
  return okStatus();
}

}  // namespace

Status updateVaultMasterCredentialTx(Tx& tx, std::string_view kdfSalt, int64_t kdfMemoryKiB,
                                     int64_t kdfIterations, std::string_view authHash,
                                     std::string_view wrappedKey) {
  // One statement replaces all five columns, so a new salt can never stand beside an old hash or
  // wrapped key. Blob binds the hash as raw bytes, matching the blob() read in getVaultConfigTx.
  TARN_TRY_WRAP(tx.exec("UPDATE vault_config SET kdf_salt = ?, kdf_memory_kib = ?,"
                        " kdf_iterations = ?, auth_hash = ?, wrapped_key = ? WHERE id = 1",
                        kdfSalt, kdfMemoryKiB, kdfIterations, Blob{authHash}, wrappedKey),
                "update vault master credential");
  return requireRow(tx);
}

Status updateVaultRecoveryCredentialTx(Tx& tx, std::string_view recoveryHash,
                                       std::string_view wrappedRecoveryKey) {
  TARN_TRY_WRAP(tx.exec("UPDATE vault_config SET recovery_hash = ?, wrapped_recovery_key = ?"
                        " WHERE id = 1",
                        Blob{recoveryHash}, wrappedRecoveryKey),
                "update vault recovery credential");
  return requireRow(tx);
}

bool vaultEncrypted(const std::optional<VaultConfig>& config) {
  // A missing row, "preparing" and any unknown mode all give false.
  return config && (config->mode == kVaultModeCleaning || config->mode == kVaultModeEncrypted);
}

Result<VaultStatus> readVaultStatus(DB& db) {
  auto config = getVaultConfig(db);
  if (!config.ok()) return config.error();
  // The default status has no mode and epoch 0.
  if (!*config) return VaultStatus{};
  return VaultStatus{(*config)->mode, (*config)->epoch};
}

std::optional<VaultStatus> VaultStatusMemo::fromMemory() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Any difference in the generation makes the copy stale. The status is copied out under the
  // lock, so a concurrent read() cannot change it halfway.
  if (!memo_ || memo_->first != db_.writeGeneration()) return std::nullopt;
  return memo_->second;
}

Result<VaultStatus> VaultStatusMemo::read() {
  // fromMemory takes and releases `mu_` itself, so the lock must not be held here: a std::mutex
  // cannot be locked twice by one thread. It is not held during the database read either, so
  // several callers may read the row at once.
  if (auto status = fromMemory()) return *status;
  // Taken before the row is read: a write between the two retires the copy at once.
  const uint64_t generation = db_.writeGeneration();
  auto status = readVaultStatus(db_);
  // Errors are not remembered, so the next call tries the row again.
  if (!status.ok()) return status.error();
  std::lock_guard<std::mutex> lock(mu_);
  // The copy carries the generation from before the read. If that was 7 and a write has since
  // moved it to 8, the copy is stored under 7 and fromMemory turns it down. A slow reader that
  // overwrites a newer copy therefore costs only another read.
  memo_.emplace(generation, *status);
  return *status;
}

}  // namespace tarn::store
