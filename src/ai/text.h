// Checks on user and model text shared by the AI code: strict UTF-8 decoding, the
// Unicode notions of white space and control characters, and cutting a text at a
// character boundary.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tarn::ai {

struct Rune {
  char32_t code = 0;
  size_t size = 0;  // bytes taken by the encoding
};

// The character encoded at text[pos]; nothing when the bytes there are not strict
// UTF-8 (overlong forms, surrogates and values above U+10FFFF are refused).
std::optional<Rune> decodeRune(std::string_view text, size_t pos);

bool validUTF8(std::string_view text);

// Unicode White_Space (the ASCII spaces, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
bool isSpaceRune(char32_t c);
// C0 and C1 control characters and DEL.
bool isControlRune(char32_t c);

// Valid UTF-8 made only of white space (the empty text included). Invalid UTF-8 is
// never blank.
bool isBlank(std::string_view text);

// `pos` (at most the text's size) moved back to the start of the character holding it.
size_t charStart(std::string_view text, size_t pos);


// The number of line feeds in the text.
size_t countLF(std::string_view text);

}  // namespace tarn::ai
