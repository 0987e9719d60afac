// Editable blocks: the line limits (checked before the parser runs, since they bound
// its work and nesting), the top-level starts, and the tiling.
#include "ai/edit/blocks.h"

#include "ai/edit/markdown_blocks.h"

namespace tarn::ai {

bool isBlockBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The second loop stops at first, so blank text cannot push last below it. For two spaces, "a" and
// two line feeds the result is (2, 3).
std::pair<size_t, size_t> blockBodyBounds(std::string_view text) {
  size_t first = 0;
  while (first < text.size() && isBlockBlank(text[first])) ++first;
  size_t last = text.size();
  while (last > first && isBlockBlank(text[last - 1])) --last;
  return {first, last};
}

// The parse lives only for this call; the blocks returned hold their own copies of the text.
Result<std::vector<Block>> editableBlocks(std::string_view text, size_t base, int64_t version) {
  ParsedText parsed(text);
  return editableBlocks(parsed, base, version);
}

Result<std::vector<Block>> editableBlocks(ParsedText& parsed, size_t base, int64_t version) {
  const std::string_view text = parsed.text();
  if (parsed.facts().lineFeeds > kMaxBlockLines) return Error(std::string(kTooManyLines));
  if (parsed.facts().deepestQuote > kMaxQuoteDepth) return Error(std::string(kNestingTooDeep));
  const BlockStarts* found = parsed.starts();
  if (!found) return Error(std::string(kCannotLocateBlocks));
  // Copied because a start may be erased below, while the parse keeps its own list for other
  // users.
  std::vector<size_t> starts = found->blocks;
  if (starts.size() >= 2) {
    // If only blank bytes precede the second start, that start is dropped and the first block
    // takes in both. Starts 0, 2 and 9 over text opening with two line feeds become 0 and 9.
    const auto [first, last] = blockBodyBounds(text.substr(0, starts[1]));
    if (first == last) starts.erase(starts.begin() + 1);
  }
  std::string prefix = "b";
  prefix.append(std::to_string(version)).append("_");
  std::vector<Block> blocks;
  blocks.reserve(starts.size());
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t start = starts[k];
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : text.size();
    // The ID counts from base, but start and end count from this text: version 3, base 100 and
    // start 20 give "b3_120" with start 20.
    blocks.push_back(Block{prefix + std::to_string(base + start),
                           std::string(text.substr(start, end - start)), start, end});
  }
  return blocks;
}

// Only the body between the blank runs is taken from the replacement. Old text "\nfoo\n\n" with
// replacement "bar\n" gives "\nbar\n\n"; a blank replacement leaves just the old blank runs.
std::string preserveBlockWhitespace(std::string_view old, std::string_view replacement) {
  const auto [oldFirst, oldLast] = blockBodyBounds(old);
  const auto [newFirst, newLast] = blockBodyBounds(replacement);
  const std::string_view oldLead = old.substr(0, oldFirst);
  const std::string_view oldTrail = old.substr(oldLast);
  if (replacement.substr(0, newFirst) == oldLead && replacement.substr(newLast) == oldTrail)
    return std::string(replacement);
  std::string out;
  out.reserve(oldLead.size() + (newLast - newFirst) + oldTrail.size());
  out.append(oldLead).append(replacement.substr(newFirst, newLast - newFirst)).append(oldTrail);
  return out;
}

}  // namespace tarn::ai
