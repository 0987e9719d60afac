// The vault's identifiers and key-derivation settings as the server checks them.
// The vault ID and the Argon2id salt are 16 random bytes chosen by the browser, sent
// and stored as strict unpadded base64url (22 characters). The memory and time costs
// are bounded below so that a stolen wrapped key stays expensive to attack, and above
// so that a browser on a phone can still unlock the vault.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::vault {

inline constexpr size_t kIdentifierBytes = 16;
inline constexpr int64_t kMinKDFMemoryKiB = 19456;
inline constexpr int64_t kMaxKDFMemoryKiB = 262144;
inline constexpr int64_t kMinKDFIterations = 2;
inline constexpr int64_t kMaxKDFIterations = 10;

// The 16 raw bytes; nothing unless the text decodes strictly to exactly 16.
std::optional<std::string> decodeVaultIdentifier(std::string_view text);

struct KDFParams {
  std::string salt;  // unpadded base64url of 16 bytes
  int64_t memoryKiB = 0;
  int64_t iterations = 0;
};

// The salt is an identifier and both costs lie within their bounds (inclusive).
bool validKDFParams(const KDFParams& params);

}  // namespace tarn::vault
