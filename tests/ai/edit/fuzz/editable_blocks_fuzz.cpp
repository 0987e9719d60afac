// Any bytes split into editable blocks: either one of the line-limit errors, or
// blocks that tile the text at line starts with IDs naming their offsets.
#include <cstdint>
#include <string>

#include "ai/edit/blocks.h"
#include "fuzz_checks.h"

using namespace tarn::ai;
using tarn::ai::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A base other than zero separates the two kinds of offset: IDs count from the base, while start
  // and end count from the text. A block at byte 12 must have start 12 and the ID b4_1012.
  constexpr size_t kBase = 1000;
  auto blocks = editableBlocks(text, kBase, 4);
  if (!blocks) {
    const std::string& m = blocks.error().message();
    require(m == kTooManyLines || m == kNestingTooDeep || m == kCannotLocateBlocks,
            "an unexpected error");
    return 0;
  }
  require(!blocks->empty(), "no blocks");
  size_t at = 0;
  for (size_t k = 0; k < blocks->size(); ++k) {
    const Block& b = (*blocks)[k];
    require(b.start == at && b.start <= b.end && b.end <= text.size(), "blocks do not tile");
    // Only the first block may be empty, which lets an empty input come back as the single block
    // 0..0.
    require(k == 0 || b.start < b.end, "an empty block");
    require(b.start == 0 || text[b.start - 1] == '\n', "a block starts inside a line");
    require(b.text == text.substr(b.start, b.end - b.start), "block text differs");
    require(b.id == "b4_" + std::to_string(kBase + b.start), "wrong block ID");
    // Equal body bounds mean a block of nothing but blank lines, tolerated only at the front,
    // where no earlier block could take those lines in.
    if (k > 0) {
      const auto [first, last] = blockBodyBounds(b.text);
      require(first != last, "a blank block after the first");
    }
    at = b.end;
  }
  // The loop proves only that blocks join up, so a lost tail would show here.
  require(at == text.size(), "blocks stop short of the end");
  return 0;
}
