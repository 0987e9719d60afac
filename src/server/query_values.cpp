#include "server/query_values.h"

#include <limits>

namespace tarn::server {

std::optional<int64_t> parseDecimalInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate towards the negative side, whose range is one larger.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == kMin) return std::nullopt;
  return -value;
}

namespace {

bool asciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the UTF-8 encoded white-space character starting at s (0 if none).
size_t unicodeSpaceAt(std::string_view s) {
  auto u = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() >= 2 && u(0) == 0xC2 && (u(1) == 0x85 || u(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  if (u(0) == 0xE1 && u(1) == 0x9A && u(2) == 0x80) return 3;  // U+1680
  if (u(0) == 0xE2 && u(1) == 0x80 && (u(2) <= 0x8A || u(2) == 0xA8 || u(2) == 0xA9 ||
                                       u(2) == 0xAF))
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  if (u(0) == 0xE2 && u(1) == 0x81 && u(2) == 0x9F) return 3;  // U+205F
  if (u(0) == 0xE3 && u(1) == 0x80 && u(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character ending at the end of s (0 if none).
size_t unicodeSpaceBefore(std::string_view s) {
  for (size_t len : {size_t{2}, size_t{3}}) {
    if (s.size() >= len && unicodeSpaceAt(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  while (!text.empty()) {
    if (asciiSpace(static_cast<unsigned char>(text.front()))) {
      text.remove_prefix(1);
    } else if (size_t n = unicodeSpaceAt(text)) {
      text.remove_prefix(n);
    } else {
      break;
    }
  }
  while (!text.empty()) {
    if (asciiSpace(static_cast<unsigned char>(text.back()))) {
      text.remove_suffix(1);
    } else if (size_t n = unicodeSpaceBefore(text)) {
      text.remove_suffix(n);
    } else {
      break;
    }
  }
  return text;
}

}  // namespace tarn::server
