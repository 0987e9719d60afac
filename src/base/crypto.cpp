/*
 * Wraps OpenSSL's random source, SHA-256 and HMAC so that they take string views and return raw
 * bytes in strings, and turns such bytes into hex or Base64 text and back. Bad text decodes to an
 * empty optional, and a failed random source gives an Error. Both Base64 encoders share encode64
 * and differ in alphabet and padding. The URL-safe decoder has base64URLDecodedSize check the
 * whole text first, then unpacks it without further checks.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>

namespace tarn {

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes reports success as 1 alone; on any other result the buffer is not random and must
  // not be returned.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return Error("random source failed");
  return out;
}

Result<std::string> randID() {
  auto bytes = randomBytes(16);
  if (!bytes.ok()) return bytes.error();
  return hexEncode(*bytes);
}

std::string sha256(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

std::string sha256Hex(std::string_view data) { return hexEncode(sha256(data)); }

std::string hmacSHA256(std::string_view key, std::string_view data) {
  // Room for the largest digest OpenSSL has; HMAC sets len to the 32 bytes SHA-256 gives, and just
  // those are returned.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The data pointers of empty views may be null, so they are kept from CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hexEncode(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that the shift gives an index from 0 to 15: byte 0xE9 gives 14 and then 9, "e9".
  // A negative char would index before the table.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::optional<std::string> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    // Tested before the digits are joined, as -1 would spoil the byte; '4' and 'f' give 4 << 4 |
    // 15, which is 0x4f.
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

namespace {
constexpr char kURLAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStdAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode64(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, read back as four 6-bit indexes: "Man" is 0x4D616E, which gives
    // 19, 22, 5, 46 and so "TWFu".
    uint32_t v = uint8_t(bytes[i]) << 16 | uint8_t(bytes[i + 1]) << 8 | uint8_t(bytes[i + 2]);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte left over fills two characters, the second with four zero bits at its end: "M"
    // gives 19 and 16, "TQ", or "TQ==" when padded.
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    // Two bytes left over fill three characters, the last with two zero bits at its end: "Ma"
    // becomes "TWE".
    uint32_t v = uint8_t(bytes[i]) << 16 | uint8_t(bytes[i + 1]) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += "=";
  }
  return out;
}
}  // namespace

std::string base64URLEncode(std::string_view bytes) { return encode64(bytes, kURLAlphabet, false); }
std::string base64Encode(std::string_view bytes) { return encode64(bytes, kStdAlphabet, true); }

namespace {

// The value of each byte in the URL-safe alphabet; -1 for every other byte.
constexpr std::array<int8_t, 256> urlValues() {
  std::array<int8_t, 256> values{};
  for (auto& v : values) v = -1;
  // Stopping at 64 leaves out the NUL that ends the literal, so a NUL byte in a text stays
  // invalid.
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kURLAlphabet[i])] = int8_t(i);
  return values;
}
constexpr std::array<int8_t, 256> kURLValues = urlValues();

}  // namespace

std::optional<size_t> base64URLDecodedSize(std::string_view text) {
  const size_t tail = text.size() % 4;
  // A single leftover character holds six bits, too few for a byte.
  if (tail == 1) return std::nullopt;
  // OR-ing the values sets the sign bit if any byte is outside the alphabet; a loop
  // without a branch per byte keeps an 8 MiB ciphertext check memory-bound.
  int8_t seen = 0;
  for (const char c : text) seen |= kURLValues[static_cast<unsigned char>(c)];
  if (seen < 0) return std::nullopt;
  // The last character of a short group carries bits past the end of the data (4 of
  // them after 2 characters, 2 after 3); they must be zero, so that every byte string
  // has exactly one encoding.
  if (tail != 0) {
    const int unusedBits = tail == 2 ? 4 : 2;
    // "TQ" passes, as Q is 16 and its low four bits are zero; "TR" is refused, as R is 17.
    if ((kURLValues[static_cast<unsigned char>(text.back())] & ((1 << unusedBits) - 1)) != 0)
      return std::nullopt;
  }
  // Six characters give 6 / 4 * 3 + 1, four bytes.
  return text.size() / 4 * 3 + (tail == 0 ? 0 : tail - 1);
}

std::optional<std::string> base64URLDecode(std::string_view text) {
  auto size = base64URLDecodedSize(text);
  if (!size) return std::nullopt;
  std::string out;
  out.reserve(*size);
  // The size check has refused every byte with value -1, so the cast to unsigned cannot produce a
  // huge number.
  auto value = [&](size_t i) { return static_cast<uint32_t>(kURLValues[uint8_t(text[i])]); };
  size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    const uint32_t v = value(i) << 18 | value(i + 1) << 12 | value(i + 2) << 6 | value(i + 3);
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8 & 0xff));
    out.push_back(static_cast<char>(v & 0xff));
  }
  const size_t tail = text.size() - i;
  // The tail is 0, 2 or 3 here, since 1 was refused above.
  if (tail >= 2) {
    uint32_t v = value(i) << 18 | value(i + 1) << 12;
    if (tail == 3) v |= value(i + 2) << 6;
    out.push_back(static_cast<char>(v >> 16));
    if (tail == 3) out.push_back(static_cast<char>(v >> 8 & 0xff));
  }
  return out;
}

}  // namespace tarn
