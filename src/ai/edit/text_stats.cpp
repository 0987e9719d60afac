// Text statistics and the heading count of the outline.
#include "ai/edit/text_stats.h"

#include "ai/text.h"

namespace tarn::ai {
namespace {

bool blankLine(std::string_view line) {
  for (const char c : line)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') return false;
  return true;
}

size_t leadingSpaces(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

}  // namespace

TextStats sharedStats(std::string_view text) {
  TextStats stats;
  stats.bytes = text.size();
  bool inWord = false;
  for (size_t pos = 0; pos < text.size();) {
    const auto rune = decodeRune(text, pos);
    const bool space = rune && isSpaceRune(rune->code);
    pos += rune ? rune->size : 1;
    ++stats.characters;
    if (!space && !inWord) ++stats.words;
    inWord = !space;
  }
  if (text.empty()) return stats;
  bool inParagraph = false;
  size_t from = 0;
  while (from < text.size()) {
    size_t lf = text.find('\n', from);
    const size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    ++stats.lines;
    const bool blank = blankLine(text.substr(from, end - from));
    if (!blank && !inParagraph) ++stats.paragraphs;
    inParagraph = !blank;
    from = end;
  }
  return stats;
}

size_t outlineHeadingCount(std::string_view text, size_t limit) {
  size_t count = 0;
  std::string_view fence;
  for (size_t from = 0; from < text.size() && count < limit;) {
    const size_t lf = text.find('\n', from);
    const size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    std::string_view line = text.substr(from, end - from);
    from = end;
    const size_t indent = leadingSpaces(line);
    if (indent > 3) continue;
    line.remove_prefix(indent);
    if (!fence.empty()) {
      if (line.substr(0, 3) == fence) fence = {};
      continue;
    }
    if (line.substr(0, 3) == "```" || line.substr(0, 3) == "~~~") {
      fence = line.substr(0, 3);
      continue;
    }
    size_t level = 0;
    while (level < line.size() && level < 7 && line[level] == '#') ++level;
    if (level < 1 || level > 6) continue;
    const char after = level < line.size() ? line[level] : '\n';
    if (after == ' ' || after == '\t' || after == '\r' || after == '\n') ++count;
  }
  return count;
}

}  // namespace tarn::ai
