// Text helpers every module shares: strict UTF-8 decoding and validation, the white
// space classes, and trimming. Input is bytes that may be broken; nothing here
// throws or reads past the view it is given.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarn {

// One decoded UTF-8 sequence.
struct Rune {
  char32_t value = 0;
  size_t size = 0;  // bytes, 1 to 4
};

// The sequence at the start of s. Nothing when s is empty or the sequence is
// malformed: a stray continuation byte, a truncated sequence, an overlong form, a
// UTF-16 surrogate or a value past U+10FFFF.
std::optional<Rune> decodeRune(std::string_view s);

// Whether s is well-formed UTF-8 as decodeRune reads it, throughout.
bool validUTF8(std::string_view s);

// s with every malformed byte replaced by U+FFFD, so that damaged text still reads.
std::string withValidUTF8(std::string_view s);

// At most maxBytes of s, cut before a UTF-8 sequence rather than through it.
std::string_view cutUTF8(std::string_view s, size_t maxBytes);

// Space, tab, line feed, vertical tab, form feed, carriage return.
bool isASCIISpace(char c);
// Unicode White_Space: the ASCII spaces, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
bool isUnicodeSpace(char32_t c);
// C0 controls, DEL and C1 controls.
bool isControl(char32_t c);

// Without leading and trailing ASCII white space.
std::string_view trimASCIISpace(std::string_view s);
// Without leading and trailing spaces and tabs: HTTP's optional white space.
std::string_view trimSpacesAndTabs(std::string_view s);
// Without leading and trailing Unicode white space. A malformed sequence is not white
// space, so trimming stops at it and a later validity check still sees it.
std::string_view trimUnicodeSpace(std::string_view s);

}  // namespace tarn
