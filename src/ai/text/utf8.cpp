/*
 * Walks a text with the decoder of base/text.h to tell whether it is blank, and works on raw bytes
 * to count line feeds and to move a position back to a character start.
 */
#include "ai/text/utf8.h"

#include <algorithm>

namespace tarn::ai {

bool isBlank(std::string_view text) {
  while (!text.empty()) {
    const auto rune = decodeRune(text);
    if (!rune || !isUnicodeSpace(rune->value)) return false;
    text.remove_prefix(rune->size);
  }
  return true;
}

size_t countLF(std::string_view text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

size_t charStart(std::string_view text, size_t pos) {
  pos = std::min(pos, text.size());
  while (pos > 0 && pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80)
    --pos;
  return pos;
}

}  // namespace tarn::ai
