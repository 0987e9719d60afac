// The one changed span between two texts: everything before it is a common prefix,
// everything after it a common suffix. Both cuts fall on UTF-8 character boundaries
// of both texts, so the span never splits a character.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarn::ai {

struct DiffSpan {
  size_t prefixEnd = 0;       // bytes before the span, equal in both texts
  size_t oldSuffixStart = 0;  // where the common suffix begins in the old text
  size_t newSuffixStart = 0;  // where it begins in the new text
};

// For equal texts the span is empty: prefixEnd == oldSuffixStart == newSuffixStart.
DiffSpan diffSpan(std::string_view oldText, std::string_view newText);

}  // namespace tarn::ai
