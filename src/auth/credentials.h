// Credential comparisons that leak neither content nor length through timing.
//
// The server password is compared by its SHA-256 digest, so the work done does not
// depend on how long the configured password is or where the first difference lies.
// A vault proof is 32 bytes as strict unpadded base64url; the server keeps only the
// SHA-256 of those bytes and compares digests over all 32 bytes.
#pragma once

#include <string_view>

namespace tarn::auth {

// False when no password is configured.
bool passwordMatches(std::string_view configured, std::string_view presented);

// Whether `proof` decodes strictly to 32 bytes whose SHA-256 equals `storedHash`
// (which must itself be 32 bytes). Any decoding or length failure is simply false.
bool proofMatches(std::string_view proof, std::string_view storedHash);

}  // namespace tarn::auth
