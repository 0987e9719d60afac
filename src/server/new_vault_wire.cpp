// Decoding of the new-vault body.
#include "server/new_vault_wire.h"

#include "httpx/json.h"
#include "vault/proofs.h"
#include "json/raw.h"

namespace tarn::server {

// Turns the JSON body of a new-vault request into credentials, and checked credentials into the
// row that is stored. Decoding uses the body twice: the parsed object fills the typed fields,
// while the raw text supplies the two wrapped keys, since re-serialising parsed JSON could change
// their spelling. The row builder then copies that raw text, not the parsed form, and does no
// checking of its own.
bool decodeNewVaultRequest(httpx::ResponseWriter& w, httpx::Request& r,
                           std::string_view passwordKey, std::string_view invalidCode,
                           std::string_view invalidMessage, NewVaultRequest& request) {
  std::string text;
  auto body = httpx::readJSONBody(w, r, kNewVaultBodyLimit, &text);
  if (!body) return false;
  vault::NewVaultCredentials& c = request.credentials;
  Status read = httpx::ObjectReader(*body)
                    .field(passwordKey, request.password)
                    .field("vault_id", c.vaultID)
                    .field("kdf_salt", c.kdf.salt)
                    .field("kdf_memory_kib", c.kdf.memoryKiB)
                    .field("kdf_iterations", c.kdf.iterations)
                    .field("auth_proof", c.authProof)
                    .field("recovery_proof", c.recoveryProof)
                    .raw("wrapped_key", c.wrappedKey)
                    .raw("wrapped_recovery_key", c.wrappedRecoveryKey)
                    .finish();
  auto wrapped = json::rawMember(text, "wrapped_key");
  auto wrappedRecovery = json::rawMember(text, "wrapped_recovery_key");
  // The request may be partly filled by now, so a caller must drop it when this returns false.
  if (!read.ok()) {
    httpx::writeAPIError(w, 400, invalidCode, invalidMessage);
    return false;
  }
  // A key not found in the text leaves its member as it was.
  if (wrapped) c.wrappedKeyText = std::string(*wrapped);
  if (wrappedRecovery) c.wrappedRecoveryKeyText = std::string(*wrappedRecovery);
  return true;
}

store::VaultConfig newVaultRow(const vault::NewVaultCredentials& c, int64_t epoch) {
  store::VaultConfig row;
  row.mode = std::string(store::kVaultModeEncrypted);
  row.vaultID = c.vaultID;
  row.kdfSalt = c.kdf.salt;
  row.kdfMemoryKiB = c.kdf.memoryKiB;
  row.kdfIterations = c.kdf.iterations;
  // A proof that cannot be hashed becomes an empty hash and not an error, which is why the proofs
  // have to be checked before this is called.
  row.authHash = vault::vaultProofHash(c.authProof).value_or("");
  row.recoveryHash = vault::vaultProofHash(c.recoveryProof).value_or("");
  row.wrappedKey = c.wrappedKeyText;
  row.wrappedRecoveryKey = c.wrappedRecoveryKeyText;
  row.epoch = epoch;
  return row;
}

}  // namespace tarn::server
