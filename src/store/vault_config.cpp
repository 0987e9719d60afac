// Reading the vault row. The row is written only by the vault handlers, inside their
// own transactions; this file only reads it.
#include "store/vault_config.h"

namespace tarn::store {

Result<std::optional<VaultConfig>> GetVaultConfigTx(Conn& conn) {
  std::optional<VaultConfig> config;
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
                     config = std::move(c);
                   });
  if (!found.ok()) return found.error().wrap("read vault config");
  return config;
}

Result<std::optional<VaultConfig>> GetVaultConfig(DB& db) {
  Conn conn = db.conn();
  return GetVaultConfigTx(conn);
}

bool vaultEncrypted(const std::optional<VaultConfig>& config) {
  return config && (config->mode == kVaultModeCleaning || config->mode == kVaultModeEncrypted);
}

}  // namespace tarn::store
