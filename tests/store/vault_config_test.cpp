// Reading the vault row: absent means plaintext, every column round-trips, and the
// mode decides whether encrypted notes are authoritative.
#include "store/vault_config.h"

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace tarn::store {
namespace {

using testing::openDB;

std::unique_ptr<DB> migratedDB() {
  auto db = openDB(":memory:");
  EXPECT_TRUE(db && InitDB(*db, "").ok());
  return db;
}

TEST(GetVaultConfig, NoRowMeansPlaintext) {
  auto db = migratedDB();
  auto config = GetVaultConfig(*db);
  ASSERT_TRUE(config.ok()) << config.error().message();
  EXPECT_FALSE(config->has_value());
  EXPECT_FALSE(vaultEncrypted(*config));
}

TEST(GetVaultConfig, ReadsEveryColumnAndClassifiesTheMode) {
  struct Case {
    const char* mode;
    bool encrypted;
  } cases[] = {{"preparing", false}, {"cleaning", true}, {"encrypted", true}};
  const std::string authHash(32, '\x01');
  std::string recoveryHash(32, '\0');  // raw bytes, zeros included
  recoveryHash[31] = '\xff';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto db = migratedDB();
    {
      Conn conn = db->conn();
      ASSERT_TRUE(conn.exec("INSERT INTO vault_config (id, mode, vault_id, kdf_salt, "
                            "kdf_memory_kib, kdf_iterations, auth_hash, recovery_hash, "
                            "wrapped_key, wrapped_recovery_key, epoch, backup_path, backup_ready) "
                            "VALUES (1, ?, 'vid', 'salt', 65536, 3, ?, ?, 'wk', 'wrk', ?, "
                            "'/srv/notes.backup', 1)",
                            c.mode, Blob{authHash}, Blob{recoveryHash}, int64_t{1} << 40)
                      .ok());
    }
    auto tx = db->begin();
    ASSERT_TRUE(tx.ok());
    auto config = GetVaultConfigTx(*tx);
    ASSERT_TRUE(config.ok()) << config.error().message();
    ASSERT_TRUE(config->has_value());
    const VaultConfig& v = **config;
    EXPECT_EQ(v.mode, c.mode);
    EXPECT_EQ(v.vaultID, "vid");
    EXPECT_EQ(v.kdfSalt, "salt");
    EXPECT_EQ(v.kdfMemoryKiB, 65536);
    EXPECT_EQ(v.kdfIterations, 3);
    EXPECT_EQ(v.authHash, authHash);
    EXPECT_EQ(v.recoveryHash, recoveryHash);
    EXPECT_EQ(v.wrappedKey, "wk");
    EXPECT_EQ(v.wrappedRecoveryKey, "wrk");
    EXPECT_EQ(v.epoch, int64_t{1} << 40);
    EXPECT_EQ(v.backupPath, "/srv/notes.backup");
    EXPECT_TRUE(v.backupReady);
    EXPECT_EQ(vaultEncrypted(*config), c.encrypted);
  }
}

TEST(GetVaultConfig, FailureIsWrapped) {
  auto db = openDB(":memory:");
  ASSERT_TRUE(db);
  auto config = GetVaultConfig(*db);
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().message(), "read vault config: no such table: vault_config");
}

}  // namespace
}  // namespace tarn::store
