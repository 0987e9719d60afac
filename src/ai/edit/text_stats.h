// Counts over the shared text that describe it to the model when it is too large to
// send: sizes, words, lines, paragraphs and outline headings.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarn::ai {

struct TextStats {
  size_t bytes = 0;
  size_t characters = 0;  // code points; an invalid byte counts as one
  size_t words = 0;       // runs of non-white-space
  size_t lines = 0;
  size_t paragraphs = 0;  // runs of non-blank lines
};
TextStats sharedStats(std::string_view text);

// ATX headings outside fences (at most `limit`).
size_t outlineHeadingCount(std::string_view text, size_t limit);

}  // namespace tarn::ai
