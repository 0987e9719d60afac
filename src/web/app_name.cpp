// Validation of the display name. The name ends up inside HTML (escaped), JSON and a
// digest; the rules here keep it printable and short, and are applied in a fixed order
// so that each bad input gets one predictable message.
#include "web/app_name.h"

#include <cstdint>
#include <optional>

namespace tarn::web {
namespace {

constexpr std::string_view kVariable = "TARN_APP_NAME";

struct Rune {
  char32_t value;
  size_t size;  // bytes
};

// Decodes the UTF-8 sequence starting at s[i]; nothing when it is not valid (overlong
// forms, surrogates and values past U+10FFFF are invalid).
std::optional<Rune> decodeAt(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b0 = byte(i);
  if (b0 < 0x80) return Rune{b0, 1};
  size_t size = 0;
  char32_t value = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    size = 2, value = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    size = 3, value = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    size = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + size > s.size()) return std::nullopt;
  for (size_t k = 1; k < size; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return Rune{value, size};
}

// Unicode White_Space, as trimming a name should understand it.
bool isSpace(char32_t c) {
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

// Start of the last UTF-8 sequence ending at s[end-1]: the nearest lead byte.
size_t lastRuneStart(std::string_view s, size_t end) {
  size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

// Trims white space at both ends. Invalid bytes are not white space, so trimming stops
// at them and the validity check below still sees them.
std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto rune = decodeAt(s, begin);
    if (!rune || !isSpace(rune->value)) break;
    begin += rune->size;
  }
  size_t end = s.size();
  while (end > begin) {
    const size_t start = lastRuneStart(s, end);
    auto rune = decodeAt(s, start);
    if (start < begin || !rune || start + rune->size != end || !isSpace(rune->value)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

Error nameError(std::string_view what) {
  return Error(std::string(kVariable) + " " + std::string(what), ErrorKind::InvalidInput);
}

}  // namespace

Result<std::string> ConfiguredName(std::string_view raw) {
  const std::string_view name = trimSpace(raw);
  if (name.empty()) return std::string(kDefaultAppName);

  size_t count = 0;
  bool hasControl = false;
  for (size_t i = 0; i < name.size();) {
    auto rune = decodeAt(name, i);
    if (!rune) return nameError("must contain valid UTF-8");
    hasControl = hasControl || isControl(rune->value);
    ++count;
    i += rune->size;
  }
  if (count > kMaxAppNameLength) {
    return nameError("must be at most " + std::to_string(kMaxAppNameLength) + " characters");
  }
  if (hasControl) return nameError("must not contain control characters");
  return std::string(name);
}

}  // namespace tarn::web
