// A vault row written straight into a database, in any mode, for tests of what the
// server does with one. No real cryptography is involved: the server never decrypts,
// so any 32 bytes make a proof and any base64url of the right sizes an envelope.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"
#include "store/db.h"

namespace tarn::testing {

// An envelope's JSON text with the given fill bytes: a 12-byte nonce and a ciphertext
// of cipherBytes (at least 16), then any extra members (",\"x\":1").
std::string fakeEnvelope(char fill, size_t cipherBytes = 48, std::string_view extraMembers = "");

// The proof text of 32 raw bytes.
inline std::string proofText(std::string_view raw) { return base64URLEncode(raw); }

struct VaultFixture {
  std::string mode = "encrypted";  // "preparing", "cleaning" or "encrypted"
  std::string authProof = std::string(32, 'A');      // raw bytes; the row keeps SHA-256
  std::string recoveryProof = std::string(32, 'R');  // raw bytes
  std::string vaultID = base64URLEncode(std::string(16, 'v'));
  std::string kdfSalt = base64URLEncode(std::string(16, 's'));
  int64_t kdfMemoryKiB = 19456;
  int64_t kdfIterations = 2;
  std::string wrappedKey = fakeEnvelope('k');
  std::string wrappedRecoveryKey = fakeEnvelope('r');
  int64_t epoch = 1;
  std::string backupPath;
  bool backupReady = false;

  std::string authProofText() const { return proofText(authProof); }
  std::string recoveryProofText() const { return proofText(recoveryProof); }
};

// Replaces row 1 of vault_config with the fixture.
Status writeVaultConfig(store::DB& db, const VaultFixture& vault);

// Makes every read of the vault row fail (the table is renamed away), and undoes it.
Status breakVaultConfig(store::DB& db);
Status repairVaultConfig(store::DB& db);

}  // namespace tarn::testing
