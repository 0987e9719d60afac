// UTF-8 decoding, white space classes and trimming.
#include "base/text.h"

#include <cstdint>
#include <cstring>

namespace tarn {

std::optional<Rune> decodeRune(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b0 = byte(0);
  if (b0 < 0x80) return Rune{b0, 1};
  size_t size = 0;
  char32_t value = 0;
  // The smallest value that needs a sequence of this size. Anything lower is an overlong form: C0
  // AF decodes to 0x2F, below 0x80, and is refused.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    size = 2, value = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    size = 3, value = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    size = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    // A continuation byte (80 to BF) or F8 to FF cannot start a sequence.
    return std::nullopt;
  }
  if (s.size() < size) return std::nullopt;
  for (size_t k = 1; k < size; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte appends six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (byte(k) & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return std::nullopt;
  return Rune{value, size};
}

bool validUTF8(std::string_view s) {
  while (!s.empty()) {
    // Eight ASCII bytes at a time: note texts are mostly ASCII.
    if (s.size() >= 8) {
      uint64_t chunk;
      // Copied rather than read through a cast pointer, because the view may start at any
      // alignment.
      std::memcpy(&chunk, s.data(), 8);
      // The mask picks the top bit of each byte, so byte order does not matter; one non-ASCII byte
      // sends the loop to decodeRune.
      if ((chunk & 0x8080808080808080ULL) == 0) {
        s.remove_prefix(8);
        continue;
      }
    }
    const auto rune = decodeRune(s);
    if (!rune) return false;
    s.remove_prefix(rune->size);
  }
  return true;
}

std::string withValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto rune = decodeRune(s);
    // A failed decode uses up one byte, and decoding resumes at the next: E2 82 41 becomes two
    // U+FFFD and then "A".
    const size_t size = rune ? rune->size : 1;
    if (rune) {
      out.append(s.substr(0, size));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    s.remove_prefix(size);
  }
  return out;
}

std::string_view cutUTF8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  // s[cut] is the first byte left out, and it exists because s is longer than maxBytes. While it
  // is a continuation byte the cut would split a sequence, so it moves back: 61 C3 A9 cut at 2
  // moves to 1 and keeps "a".
  size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

bool isASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool isControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

namespace {

template <typename IsSpace>
std::string_view trimBytes(std::string_view s, IsSpace isSpace) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The white-space sequence that ends s, if one does: its size, else 0. Only the
// last one to four bytes can form it.
size_t trailingUnicodeSpace(std::string_view s) {
  // Tries the shortest ending first. For E3 80 80 (U+3000) the endings of one and two bytes are
  // stray continuation bytes, and the third try decodes.
  for (size_t size = 1; size <= 4 && size <= s.size(); ++size) {
    const auto rune = decodeRune(s.substr(s.size() - size));
    // The sequence must fill the whole ending: in 41 80 the two-byte ending decodes as "A" of size
    // 1, so the broken last byte is not skipped and the result is 0.
    if (rune && rune->size == size) return isUnicodeSpace(rune->value) ? size : 0;
  }
  return 0;
}

}  // namespace

std::string_view trimASCIISpace(std::string_view s) { return trimBytes(s, isASCIISpace); }

std::string_view trimSpacesAndTabs(std::string_view s) {
  return trimBytes(s, [](char c) { return c == ' ' || c == '\t'; });
}

std::string_view trimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    const auto rune = decodeRune(s);
    if (!rune || !isUnicodeSpace(rune->value)) break;
    s.remove_prefix(rune->size);
  }
  while (const size_t size = trailingUnicodeSpace(s)) s.remove_suffix(size);
  return s;
}

}  // namespace tarn
