// Small cryptographic helpers over OpenSSL: randomness, SHA-256, HMAC, constant-time
// comparison and the two text encodings the wire formats use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarn {

// n bytes from the operating system's cryptographic source.
Result<std::string> randomBytes(size_t n);
// 16 random bytes as 32 lowercase hexadecimal digits: every identifier the server makes.
Result<std::string> randID();

std::string sha256(std::string_view data);  // 32 raw bytes
std::string sha256Hex(std::string_view data);
std::string hmacSHA256(std::string_view key, std::string_view data);  // 32 raw bytes

// Compares every byte whatever the contents; different lengths compare unequal.
bool constantTimeEqual(std::string_view a, std::string_view b);

std::string hexEncode(std::string_view bytes);
std::optional<std::string> hexDecode(std::string_view text);

// Unpadded URL-safe Base64 (RFC 4648 section 5 without '='). Decoding is strict:
// padding, other alphabets, white space and non-canonical trailing bits are refused.
std::string base64URLEncode(std::string_view bytes);
std::optional<std::string> base64URLDecode(std::string_view text);
// The size base64URLDecode would return, checked by the same strict rules without
// decoding: for texts whose length is all the caller needs to know.
std::optional<size_t> base64URLDecodedSize(std::string_view text);

// Standard padded Base64.
std::string base64Encode(std::string_view bytes);

}  // namespace tarn
