// The vault row: the single `vault_config` row (id 1) whose `mode` says how notes are
// stored. No row means plaintext notes; "preparing" means a vault exists but plaintext
// is still authoritative; "cleaning" and "encrypted" mean the encrypted notes are
// authoritative. Every vault decision reads the row afresh; only the sign-in check's
// status may come from memory, and only while nothing was written since (below).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/db.h"

namespace tarn::store {

inline constexpr std::string_view kVaultModePreparing = "preparing";
inline constexpr std::string_view kVaultModeCleaning = "cleaning";
inline constexpr std::string_view kVaultModeEncrypted = "encrypted";

struct VaultConfig {
  std::string mode;                // one of the three modes above
  std::string vaultID;             // 16 bytes, unpadded base64url
  std::string kdfSalt;             // 16 bytes, unpadded base64url
  int64_t kdfMemoryKiB = 0;        // Argon2id memory cost
  int64_t kdfIterations = 0;       // Argon2id time cost
  std::string authHash;            // 32 raw bytes: SHA-256 of the auth proof
  std::string recoveryHash;        // 32 raw bytes: SHA-256 of the recovery proof
  std::string wrappedKey;          // envelope JSON, as received
  std::string wrappedRecoveryKey;  // envelope JSON, as received
  int64_t epoch = 0;               // key generation, 1 for a new vault
  std::string backupPath;          // migration backup directory while migrating
  bool backupReady = false;        // the migration backup is completely written
};

// Row 1 of `vault_config`, or nothing (and no error) when the notes are plaintext.
// Failures read "read vault config: <cause>".
Result<std::optional<VaultConfig>> getVaultConfig(DB& db);
Result<std::optional<VaultConfig>> getVaultConfigTx(Conn& conn);

// Only the mode of row 1, or nothing (and no error) when the notes are plaintext: for
// the per-request gates, which decide on the mode alone. Failures read "read vault
// config: <cause>".
Result<std::optional<std::string>> getVaultMode(DB& db);

// Replaces the encryption-password credential: the Argon2id settings, the auth hash
// and the password-wrapped vault key change together. The recovery credential, the
// vault ID and the epoch are untouched. NotFound when there is no row.
Status updateVaultMasterCredentialTx(Tx& tx, std::string_view kdfSalt, int64_t kdfMemoryKiB,
                                     int64_t kdfIterations, std::string_view authHash,
                                     std::string_view wrappedKey);

// Replaces the recovery credential: its hash and the recovery-wrapped vault key.
// NotFound when there is no row.
Status updateVaultRecoveryCredentialTx(Tx& tx, std::string_view recoveryHash,
                                       std::string_view wrappedRecoveryKey);

// The vault's mode and epoch alone, as the sign-in check reports them; no mode means
// plaintext notes.
struct VaultStatus {
  std::optional<std::string> mode;
  int64_t epoch = 0;
};
Result<VaultStatus> readVaultStatus(DB& db);

// The vault status kept in memory while nothing was written to the database since it
// was read (DB::writeGeneration), so the sign-in check can be answered without the
// connection, on an I/O thread. Any write, to any table, retires the copy: the next
// read goes to the row.
class VaultStatusMemo {
 public:
  explicit VaultStatusMemo(DB& db) : db_(db) {}
  // The status, when the copy in memory is still current; never touches the database.
  std::optional<VaultStatus> fromMemory() const;
  // The status from the copy if current, else read from the row and remembered.
  Result<VaultStatus> read();

 private:
  DB& db_;
  mutable std::mutex mu_;
  std::optional<std::pair<uint64_t, VaultStatus>> memo_;  // with the generation read at
};

// True when the encrypted notes are authoritative: the row exists and its mode is
// "cleaning" or "encrypted".
bool vaultEncrypted(const std::optional<VaultConfig>& config);

}  // namespace tarn::store
