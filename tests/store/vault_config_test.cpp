// The vault row: absent means plaintext, every column round-trips, the mode decides
// whether encrypted notes are authoritative, and each credential change rewrites only
// its own columns.
#include "store/vault_config.h"

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace tarn::store {
namespace {

using testing::openDB;

// Each call opens its own in-memory database and runs initDB on it, so a test starts with the
// vault_config table present and no row in it.
std::unique_ptr<DB> migratedDB() {
  auto db = openDB(":memory:");
  EXPECT_TRUE(db && initDB(*db, "").ok());
  return db;
}

// Absence is a successful read holding an empty optional, not an error, and vaultEncrypted accepts
// that empty optional directly and answers false.
TEST(GetVaultConfig, NoRowMeansPlaintext) {
  auto db = migratedDB();
  auto config = getVaultConfig(*db);
  ASSERT_TRUE(config.ok()) << config.error().message();
  EXPECT_FALSE(config->has_value());
  EXPECT_FALSE(vaultEncrypted(*config));
}

TEST(GetVaultConfig, ReadsEveryColumnAndClassifiesTheMode) {
  struct Case {
    const char* mode;
    bool encrypted;
  } cases[] = {{"preparing", false}, {"cleaning", true}, {"encrypted", true}};
  // Distinct from the recovery hash below, so a mix-up of the two columns would show.
  const std::string authHash(32, '\x01');
  std::string recoveryHash(32, '\0');  // raw bytes, zeros included
  // A read that stopped at the first zero byte would lose all of this value, and a lone 0xff is
  // not valid UTF-8, so only byte-exact storage passes.
  recoveryHash[31] = '\xff';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto db = migratedDB();
    {
      Conn conn = db->conn();
      // The epoch is 2^40 = 1099511627776, which a 32-bit read would truncate. The hashes are
      // bound through Blob because they are raw bytes, not text.
      ASSERT_TRUE(conn.exec("INSERT INTO vault_config (id, mode, vault_id, kdf_salt, "
                            "kdf_memory_kib, kdf_iterations, auth_hash, recovery_hash, "
                            "wrapped_key, wrapped_recovery_key, epoch, backup_path, backup_ready) "
                            "VALUES (1, ?, 'vid', 'salt', 65536, 3, ?, ?, 'wk', 'wrk', ?, "
                            "'/srv/notes.backup', 1)",
                            c.mode, Blob{authHash}, Blob{recoveryHash}, int64_t{1} << 40)
                      .ok());
    }
    // This case reads through the transaction variant; the other GetVaultConfig tests use the one
    // taking the database.
    auto tx = db->begin();
    ASSERT_TRUE(tx.ok());
    auto config = getVaultConfigTx(*tx);
    ASSERT_TRUE(config.ok()) << config.error().message();
    ASSERT_TRUE(config->has_value());
    // The first * unwraps the Result and the second the optional, both asserted just before.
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
    // "cleaning" already counts as encrypted, while "preparing" still counts as plaintext.
    EXPECT_EQ(vaultEncrypted(*config), c.encrypted);
  }
}

TEST(VaultCredentials, EachChangeTouchesOnlyItsOwnColumns) {
  auto db = migratedDB();
  {
    auto tx = db->begin();
    ASSERT_TRUE(tx.ok());
    // Without a row both updates report NotFound instead of creating one.
    auto missing = updateVaultMasterCredentialTx(*tx, "salt", 19456, 2, "h", "wk");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
    EXPECT_TRUE(updateVaultRecoveryCredentialTx(*tx, "h", "wk").error().is(ErrorKind::NotFound));
  }
  {
    Conn conn = db->conn();
    // Every credential column starts with a value of its own, so a write that strays into a
    // neighbouring column is visible below.
    ASSERT_TRUE(conn.exec("INSERT INTO vault_config (id, mode, vault_id, kdf_salt, "
                          "kdf_memory_kib, kdf_iterations, auth_hash, recovery_hash, "
                          "wrapped_key, wrapped_recovery_key, epoch) "
                          "VALUES (1, 'encrypted', 'vid', 'salt0', 19456, 2, x'01', x'02', "
                          "'wk0', 'wrk0', 5)")
                    .ok());
  }
  const std::string authHash(32, '\xaa'), recoveryHash(32, '\0');
  auto tx = db->begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(updateVaultMasterCredentialTx(*tx, "salt1", 65536, 3, authHash, "wk1").ok());
  // Read between the two updates, inside the same transaction, to separate the effect of the first
  // from that of the second.
  auto afterMaster = getVaultConfigTx(*tx);
  ASSERT_TRUE(afterMaster.ok() && afterMaster->has_value());
  ASSERT_TRUE(updateVaultRecoveryCredentialTx(*tx, recoveryHash, "wrk1").ok());
  auto afterRecovery = getVaultConfigTx(*tx);
  ASSERT_TRUE(afterRecovery.ok() && afterRecovery->has_value());

  const VaultConfig& m = **afterMaster;
  EXPECT_EQ(m.kdfSalt, "salt1");
  EXPECT_EQ(m.kdfMemoryKiB, 65536);
  EXPECT_EQ(m.kdfIterations, 3);
  EXPECT_EQ(m.authHash, authHash);
  EXPECT_EQ(m.wrappedKey, "wk1");
  // The recovery pair still holds the inserted values, so the master update left it alone.
  EXPECT_EQ(m.recoveryHash, "\x02");
  EXPECT_EQ(m.wrappedRecoveryKey, "wrk0");
  const VaultConfig& r = **afterRecovery;
  EXPECT_EQ(r.recoveryHash, recoveryHash);  // zero bytes kept: stored as a BLOB
  EXPECT_EQ(r.wrappedRecoveryKey, "wrk1");
  // The master values here are those of the first update, so the recovery update neither reset nor
  // overwrote them.
  EXPECT_EQ(r.authHash, authHash);
  EXPECT_EQ(r.wrappedKey, "wk1");
  EXPECT_EQ(r.kdfSalt, "salt1");
  EXPECT_EQ(r.vaultID, "vid");
  EXPECT_EQ(r.epoch, 5);
  EXPECT_EQ(r.mode, "encrypted");
}

// openDB without initDB leaves the table missing, so the query itself fails. The expected message
// is the store's prefix followed by SQLite's own text.
TEST(GetVaultConfig, FailureIsWrapped) {
  auto db = openDB(":memory:");
  ASSERT_TRUE(db);
  auto config = getVaultConfig(*db);
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().message(), "read vault config: no such table: vault_config");
}

}  // namespace
}  // namespace tarn::store
