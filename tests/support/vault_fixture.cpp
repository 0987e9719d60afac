/*
 * Writes the vault's database row and envelope texts directly, without a client. The fixture keeps
 * the raw proofs, while writeVaultConfig() stores their SHA-256 digests. breakVaultConfig() and
 * repairVaultConfig() belong together, as the second renames back what the first renamed away.
 */
#include "support/vault_fixture.h"

namespace tarn::testing {

std::string fakeEnvelope(char fill, size_t cipherBytes, std::string_view extraMembers) {
  std::string text = R"({"v":1,"nonce":")" + base64URLEncode(std::string(12, fill)) +
                     R"(","ciphertext":")" + base64URLEncode(std::string(cipherBytes, fill)) +
                     "\"";
  // Goes in after the closing quote of the ciphertext, so extraMembers must bring its own leading
  // comma.
  text.append(extraMembers);
  text.push_back('}');
  return text;
}

Status writeVaultConfig(store::DB& db, const VaultFixture& v) {
  auto conn = db.conn();
  // The values are bound by position and must keep the order of the columns after id.
  return conn.exec(
      "INSERT OR REPLACE INTO vault_config (id, mode, vault_id, kdf_salt, kdf_memory_kib, "
      "kdf_iterations, auth_hash, recovery_hash, wrapped_key, wrapped_recovery_key, epoch, "
      "backup_path, backup_ready) VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      v.mode, v.vaultID, v.kdfSalt, v.kdfMemoryKiB, v.kdfIterations,
      store::Blob{sha256(v.authProof)}, store::Blob{sha256(v.recoveryProof)}, v.wrappedKey,
      v.wrappedRecoveryKey, v.epoch, v.backupPath, v.backupReady);
}

Status breakVaultConfig(store::DB& db) {
  auto conn = db.conn();
  return conn.exec("ALTER TABLE vault_config RENAME TO vault_config_away");
}

Status repairVaultConfig(store::DB& db) {
  auto conn = db.conn();
  return conn.exec("ALTER TABLE vault_config_away RENAME TO vault_config");
}

}  // namespace tarn::testing
