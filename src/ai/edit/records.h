// Records the editing code shares with the session manager: the editable block the
// model addresses, the reviewable hunk, and the text check applied to every string
// the model sends back. The manager's own definitions replace these once both halves
// are joined; the field names already match.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarn::ai {

// A frozen run of the shared text that the model addresses by ID ("b" + session
// version + "_" + absolute byte offset). The blocks of one split tile the text.
struct Block {
  std::string id;
  std::string text;  // the block's exact bytes, with the blank lines after it
  size_t start = 0;  // byte range in the text that was split
  size_t end = 0;
};

// One reviewable suggestion: replace [start, end) of the text, whose bytes are
// `before`, by `after`.
struct Hunk {
  std::string id;  // 32 lowercase hex digits
  std::string ref;
  size_t start = 0;
  size_t end = 0;
  std::string before;
  std::string after;
  std::string decision;  // "" while pending
  std::string parentRef;
};

// Valid UTF-8 of at most `limit` bytes without a NUL byte.
bool validText(std::string_view text, size_t limit);

}  // namespace tarn::ai
