// Cutting shared text into editable blocks, and the whitespace rule that keeps a
// block's surrounding blank lines out of the model's hands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/block.h"
#include "base/error.h"

namespace tarn::ai {

inline constexpr std::string_view kTooManyLines = "note has too many lines to process safely";
inline constexpr std::string_view kNestingTooDeep =
    "markdown nesting is too deep; share a smaller selection";
inline constexpr std::string_view kCannotLocateBlocks = "could not locate Markdown blocks safely";

// Blocks of `text`, one per top-level Markdown block (a whole list, quote or table
// is one), tiling the text; leading blank lines join the first block. IDs carry
// `version` and base + the block's offset.
Result<std::vector<Block>> editableBlocks(std::string_view text, size_t base, int64_t version);
// The same for a text whose parse may already be at hand (and is kept for others).
class ParsedText;
Result<std::vector<Block>> editableBlocks(ParsedText& text, size_t base, int64_t version);

// Space, tab, CR and LF: the blank bytes around a block.
bool isBlockBlank(char c);
// (first non-blank byte, one past the last non-blank byte); (n, n) for a blank text.
std::pair<size_t, size_t> blockBodyBounds(std::string_view text);

// `replacement` wearing the leading and trailing blank runs of `old`.
std::string preserveBlockWhitespace(std::string_view old, std::string_view replacement);

}  // namespace tarn::ai
