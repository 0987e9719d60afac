// Where the top-level Markdown blocks of a text begin, as the editing code sees them.
//
// The parser is cmark-gfm with its table extension. Its node positions are cmark's
// line numbers, which count CR, LF and CR LF as line ends; here a line ends only at
// LF, so every position is mapped to the start of the LF-terminated line that holds
// it. Two places where cmark's positions disagree with where a block visibly begins
// are mended after parsing:
//   - a paragraph (or setext heading) that opens with link reference definitions
//     starts at its first line that is not part of a definition; a definition makes
//     no block of its own, so its lines stay with the block before;
//   - a table that follows paragraph lines is reported at the paragraph's first line
//     while the paragraph gets line 0; the table starts at its header row (two lines
//     above its first body row, or the line above its delimiter row), and the
//     paragraph at the line the table reported.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace tarn::ai {

inline constexpr size_t kMaxBlockLines = 32768;  // LF characters a split accepts
inline constexpr size_t kMaxQuoteDepth = 64;     // '>' in one line's leading run

// What the line checks look at, gathered in one pass.
struct LineFacts {
  size_t lineFeeds = 0;
  size_t deepestQuote = 0;  // most '>' in a leading run of spaces, tabs and '>'
  size_t longestLine = 0;   // bytes, without the LF
};
LineFacts lineFacts(std::string_view text);

// Start offsets (line starts, strictly increasing, the first 0) of the top-level
// blocks, and the same with each top-level list's items in place of the list.
struct BlockStarts {
  std::vector<size_t> blocks;
  std::vector<size_t> items;
};

// Both kinds of starts from one parse; nothing when the parser reports a position
// outside the text. The caller checks the line limits first: they bound the
// parser's work and nesting.
std::optional<BlockStarts> markdownBlockStarts(std::string_view text);

// A text's line facts and, parsed on first use and then kept, its block starts: one
// parse serves every section size a plan tries and the whole text's blocks.
class ParsedText {
 public:
  explicit ParsedText(std::string_view text) : text_(text), facts_(lineFacts(text)) {}
  std::string_view text() const { return text_; }
  const LineFacts& facts() const { return facts_; }
  // As markdownBlockStarts; the caller checks the line limits first.
  const BlockStarts* starts();

 private:
  std::string_view text_;
  LineFacts facts_;
  bool parsed_ = false;
  std::optional<BlockStarts> starts_;
};

}  // namespace tarn::ai
