// Text checks of the AI code on top of base/text.h (strict UTF-8 decoding, white
// space and control classes): blank texts, character starts and line counts.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/text.h"

namespace tarn::ai {

// Valid UTF-8 made only of Unicode white space (the empty text included). Invalid
// UTF-8 is never blank.
bool isBlank(std::string_view text);

// `pos` (at most the text's size) moved back to the start of the character holding it.
size_t charStart(std::string_view text, size_t pos);

// The number of line feeds in the text.
size_t countLF(std::string_view text);

}  // namespace tarn::ai
