// Counts over the shared text that describe it to the model when it is too large to
// send: sizes, words, lines, paragraphs and outline headings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::ai {

struct TextStats {
  size_t bytes = 0;
  size_t characters = 0;  // code points; an invalid byte counts as one
  size_t words = 0;       // runs of non-white-space
  size_t lines = 0;
  size_t paragraphs = 0;  // runs of non-blank lines
};
TextStats sharedStats(std::string_view text);

// One ATX heading: level 1..6, its text without the markers, byte offset and 1-based
// line.
struct OutlineHeading {
  int level = 0;
  std::string text;
  size_t start = 0;
  size_t line = 0;
};

// ATX headings outside fenced code (at most `limit`): lines indented by more than 3
// spaces are no headings, and a fence runs to the next line opening with its marker.
std::vector<OutlineHeading> outline(std::string_view text, size_t limit);
size_t outlineHeadingCount(std::string_view text, size_t limit);

}  // namespace tarn::ai
