// An editable block: a frozen run of the shared text that the model addresses by ID
// ("b" + session version + "_" + the block's absolute byte offset). Blocks of one
// split tile the text: each starts where the previous ended.
#pragma once

#include <cstddef>
#include <string>

namespace tarn::ai {

struct Block {
  std::string id;
  std::string text;  // the block's exact bytes, with the blank lines after it
  size_t start = 0;  // byte range in the text that was split
  size_t end = 0;
};

}  // namespace tarn::ai
