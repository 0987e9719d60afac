// Text statistics and the heading count of the outline.
#include "ai/edit/text_stats.h"

#include "ai/text/utf8.h"

namespace tarn::ai {
namespace {

// The line may still carry its LF, which counts as blank, as do vertical tab and form feed.
bool blankLine(std::string_view line) {
  for (const char c : line)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') return false;
  return true;
}

// Without the spaces, tabs, CR and LF around it.
std::string_view trimBlank(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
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
    const auto rune = decodeRune(text.substr(pos));
    // An invalid byte decodes to no rune: it is not a space, so it starts or continues a word, and
    // the position moves on by one byte.
    const bool space = rune && isUnicodeSpace(rune->value);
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
    // The LF belongs to the line it ends, so a final LF opens no further line: "a\n\nb" has three
    // lines and two paragraphs, "a\n" one of each.
    const size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    ++stats.lines;
    const bool blank = blankLine(text.substr(from, end - from));
    if (!blank && !inParagraph) ++stats.paragraphs;
    inParagraph = !blank;
    from = end;
  }
  return stats;
}

std::vector<OutlineHeading> outline(std::string_view text, size_t limit) {
  std::vector<OutlineHeading> headings;
  // A view of the opening marker within `text`; empty means outside a fence.
  std::string_view fence;
  size_t lineNumber = 0;
  for (size_t from = 0; from < text.size() && headings.size() < limit;) {
    const size_t lf = text.find('\n', from);
    const size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    const size_t lineStart = from;
    std::string_view line = text.substr(from, end - from);
    from = end;
    ++lineNumber;
    const size_t indent = leadingSpaces(line);
    // This skips deeply indented fence markers too, so they neither open nor close a fence.
    if (indent > 3) continue;
    line.remove_prefix(indent);
    if (!fence.empty()) {
      // Only the first three characters are compared, so a longer run of the same character closes
      // the fence as well, while the other marker does not.
      if (line.substr(0, 3) == fence) fence = {};
      continue;
    }
    if (line.substr(0, 3) == "```" || line.substr(0, 3) == "~~~") {
      fence = line.substr(0, 3);
      continue;
    }
    // Counting stops at 7, enough to tell a seventh "#" from a valid level 6.
    size_t level = 0;
    while (level < line.size() && level < 7 && line[level] == '#') ++level;
    if (level < 1 || level > 6) continue;
    // The end of the text counts as a line end, so a final "##" is a heading with empty text.
    const char after = level < line.size() ? line[level] : '\n';
    if (after != ' ' && after != '\t' && after != '\r' && after != '\n') continue;
    // Blanks go first so that closing marks stand at the back: "## Title ##" becomes "Title ##",
    // then "Title " and, with the second trim, "Title".
    std::string_view rest = trimBlank(line.substr(level));
    while (!rest.empty() && rest.back() == '#') rest.remove_suffix(1);
    headings.push_back(OutlineHeading{static_cast<int>(level), std::string(trimBlank(rest)),
                                      lineStart, lineNumber});
  }
  return headings;
}

// Builds the full outline to count it, so a result equal to `limit` may mean that there are more.
size_t outlineHeadingCount(std::string_view text, size_t limit) {
  return outline(text, limit).size();
}

}  // namespace tarn::ai
