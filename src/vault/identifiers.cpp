/*
 * Accepts an identifier by length first and then by strict decoding, and holds the salt of the KDF
 * settings to the same check before comparing their costs with the bounds.
 */
#include "vault/identifiers.h"

#include "base/crypto.h"

namespace tarn::vault {

std::optional<std::string> decodeVaultIdentifier(std::string_view text) {
  // 16 bytes are 128 bits, which take 22 characters of 6 bits.
  if (text.size() != 22) return std::nullopt;
  auto bytes = base64URLDecode(text);
  if (!bytes || bytes->size() != kIdentifierBytes) return std::nullopt;
  return bytes;
}

bool validKDFParams(const KDFParams& params) {
  return decodeVaultIdentifier(params.salt) && params.memoryKiB >= kMinKDFMemoryKiB &&
         params.memoryKiB <= kMaxKDFMemoryKiB && params.iterations >= kMinKDFIterations &&
         params.iterations <= kMaxKDFIterations;
}

}  // namespace tarn::vault
