/*
 * Checks a proof sent as text against a stored digest: verifyVaultProof hashes through
 * vaultProofHash, which decodes through decodeVaultProof, so a malformed text drops out before
 * anything is compared.
 */
#include "vault/proofs.h"

#include "base/crypto.h"

namespace tarn::vault {

std::optional<std::string> decodeVaultProof(std::string_view proof) {
  // A proof has exactly 43 characters; anything longer is refused before decoding.
  if (proof.size() != 43) return std::nullopt;
  auto bytes = base64URLDecode(proof);
  // 43 characters carry 258 bits, 2 more than 32 bytes need.
  if (!bytes || bytes->size() != kProofBytes) return std::nullopt;
  return bytes;
}

std::optional<std::string> vaultProofHash(std::string_view proof) {
  auto bytes = decodeVaultProof(proof);
  if (!bytes) return std::nullopt;
  return sha256(*bytes);
}

bool verifyVaultProof(std::string_view proof, std::string_view storedHash) {
  auto digest = vaultProofHash(proof);
  if (!digest || storedHash.size() != kProofBytes) return false;
  return constantTimeEqual(*digest, storedHash);
}

}  // namespace tarn::vault
