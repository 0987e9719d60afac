// Login proofs of the encrypted vault. The browser derives two 32-byte proofs, one
// from the encryption password and one from the recovery key, and sends them as
// strict unpadded base64url (43 characters). The server never stores a proof: it
// keeps SHA-256 of the decoded bytes and compares digests over all 32 bytes, so the
// time a comparison takes says nothing about where a guess went wrong.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarn::vault {

inline constexpr size_t kProofBytes = 32;

// The 32 raw bytes of a proof; nothing unless the text decodes strictly to exactly 32.
std::optional<std::string> decodeVaultProof(std::string_view proof);

// What is stored for a proof: SHA-256 of its decoded bytes (32 raw bytes); nothing
// for a text that is not a proof.
std::optional<std::string> vaultProofHash(std::string_view proof);

// Whether the proof's digest equals storedHash. A stored hash that is not exactly 32
// bytes never matches; neither does a text that is not a proof.
bool verifyVaultProof(std::string_view proof, std::string_view storedHash);

}  // namespace tarn::vault
