/*
 * Decodes UTF-8 strictly and builds the text checks on that. validUTF8 and isBlank step through a
 * text by the size decodeRune reports and stop at the first byte it refuses, while countLF and
 * charStart look at raw bytes only.
 */
#include "ai/text.h"

#include <algorithm>

namespace tarn::ai {

std::optional<Rune> decodeRune(std::string_view text, size_t pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  // Reads the lead byte unchecked, so pos must be below text.size(); that also keeps the
  // subtraction below from wrapping.
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return Rune{lead, 1};
  size_t size = 0;
  char32_t code = 0;
  char32_t min = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2, code = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3, code = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4, code = lead & 0x07, min = 0x10000;
  } else {
    // Bytes 80 to BF only continue a character, C0 and C1 could only start overlong forms, and F5
    // upwards would pass U+10FFFF.
    return std::nullopt;
  }
  if (text.size() - pos < size) return std::nullopt;
  for (size_t i = 1; i < size; ++i) {
    const unsigned char c = byte(pos + i);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    code = (code << 6) | (c & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return Rune{code, size};
}

bool validUTF8(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    auto rune = decodeRune(text, pos);
    if (!rune) return false;
    pos += rune->size;
  }
  return true;
}

bool isSpaceRune(char32_t c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Tab and line feed count as control characters here, and U+0085 is both control and white space.
bool isControlRune(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool isBlank(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    auto rune = decodeRune(text, pos);
    if (!rune || !isSpaceRune(rune->code)) return false;
    pos += rune->size;
  }
  return true;
}

size_t countLF(std::string_view text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

size_t charStart(std::string_view text, size_t pos) {
  pos = std::min(pos, text.size());
  // The end of the text is returned as it is, since there is no byte to look at there.
  while (pos > 0 && pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80)
    --pos;
  return pos;
}

}  // namespace tarn::ai
