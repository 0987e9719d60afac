// Tag normalisation. Pieces that differ only in letter case are distinct tags.
#include "note/tags.h"

#include <algorithm>
#include <vector>

namespace tarn::note {
namespace {

bool asciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The UTF-8 forms of the non-ASCII Unicode white-space characters (U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool unicodeSpace(std::string_view s) {
  if (s.size() == 2) return s[0] == '\xC2' && (s[1] == '\x85' || s[1] == '\xA0');
  if (s.size() != 3) return false;
  const auto b1 = static_cast<unsigned char>(s[1]), b2 = static_cast<unsigned char>(s[2]);
  switch (static_cast<unsigned char>(s[0])) {
    case 0xE1:
      return b1 == 0x9A && b2 == 0x80;
    case 0xE2:
      if (b1 == 0x80) return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF;
      return b1 == 0x81 && b2 == 0x9F;
    case 0xE3:
      return b1 == 0x80 && b2 == 0x80;
    default:
      return false;
  }
}

size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (asciiSpace(s[0])) return 1;
  for (size_t n : {2, 3})
    if (s.size() >= n && unicodeSpace(s.substr(0, n))) return n;
  return 0;
}

size_t trailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (asciiSpace(s.back())) return 1;
  for (size_t n : {2, 3})
    if (s.size() >= n && unicodeSpace(s.substr(s.size() - n))) return n;
  return 0;
}

std::string_view trim(std::string_view s) {
  for (size_t n; (n = leadingSpace(s)) > 0;) s.remove_prefix(n);
  for (size_t n; (n = trailingSpace(s)) > 0;) s.remove_suffix(n);
  return s;
}

}  // namespace

std::string NormalizeTags(std::string_view tags) {
  std::vector<std::string_view> kept;
  size_t pos = 0;
  while (pos <= tags.size()) {
    size_t end = tags.find(',', pos);
    if (end == std::string_view::npos) end = tags.size();
    const std::string_view piece = trim(tags.substr(pos, end - pos));
    if (!piece.empty() && std::find(kept.begin(), kept.end(), piece) == kept.end())
      kept.push_back(piece);
    pos = end + 1;
  }
  std::string out;
  for (std::string_view piece : kept) {
    if (!out.empty()) out += ',';
    out += piece;
  }
  return out;
}

}  // namespace tarn::note
