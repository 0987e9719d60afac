// UTF-8 decoding at the edges of the valid ranges, and the three trims.
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace tarn {
namespace {

// Several sequences are refused for the value their bits would give: F4 90 80 80 computes to
// U+110000, ED A0 80 to U+D800, and C0 AF to 0x2F, which fits in one byte.
TEST(Text, ValidUTF8AtTheEdgesOfEachRange) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // The long run puts its bad byte at index 64, right after eight full strides. In these literals
  // a hex escape swallows every hex digit after it, so text starting with one needs a split
  // literal.
  const Case cases[] = {
      {"empty", "", true},
      {"ascii", "plain text", true},
      {"two, three and four bytes", "\xC3\xA9t\xE2\x82\xAC \xF0\x9F\x99\x82", true},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
      {"U+D7FF", "\xED\x9F\xBF", true},
      {"surrogate", "\xED\xA0\x80", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"overlong four bytes", "\xF0\x80\x80\xAF", false},
      {"truncated at the end", "cut\xE2\x82", false},
      {"stray continuation", "a\x80", false},
      {"byte never used", "a\xFF", false},
      // The eight-byte ASCII stride must not skip a bad byte just past it.
      {"bad byte after eight ascii", "12345678\xC3", false},
      {"bad byte inside a long ascii run", std::string(64, 'a') + "\xC3(" + std::string(9, 'b'),
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(validUTF8(c.bytes), c.valid) << c.name;
}

TEST(Text, DecodeRuneReadsOneSequence) {
  // E2 82 AC gives 0x2000 + 0x80 + 0x2C = 0x20AC; the trailing ! must not count towards the size.
  auto rune = decodeRune("\xE2\x82\xAC!");
  ASSERT_TRUE(rune);
  EXPECT_EQ(rune->value, U'\u20AC');
  EXPECT_EQ(rune->size, 3u);
  EXPECT_FALSE(decodeRune(""));
  EXPECT_FALSE(decodeRune("\xE2\x82"));
}

TEST(Text, Trims) {
  struct Case {
    // A plain function pointer lets one table drive all three trims, which must therefore share
    // this exact signature.
    std::string_view (*trim)(std::string_view);
    const char* name;
    std::string in, want;
  };
  // U+00A0 is C2 A0, so trimming from the end has to match the whole sequence: the A0 alone after
  // x stays.
  const Case cases[] = {
      {trimASCIISpace, "ascii: all six", " \t\r\n\v\fx y\f\v\n\r\t ", "x y"},
      {trimASCIISpace, "ascii: no-break space kept", "\xC2\xA0x", "\xC2\xA0x"},
      {trimASCIISpace, "ascii: only space", " \t ", ""},
      {trimSpacesAndTabs, "ows", "\t a=b \t", "a=b"},
      {trimSpacesAndTabs, "ows: line breaks kept", "\r\na\n", "\r\na\n"},
      {trimUnicodeSpace, "unicode: both kinds",
       "\xC2\xA0 \xE3\x80\x80x\xE2\x80\x8A\xE2\x80\xA8\t", "x"},
      {trimUnicodeSpace, "unicode: U+200B is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {trimUnicodeSpace, "unicode: stops at a broken sequence", " \xC2 x", "\xC2 x"},
      {trimUnicodeSpace, "unicode: a continuation byte is not a space", "x\xA0", "x\xA0"},
      {trimUnicodeSpace, "unicode: only space", "\xE2\x80\x80 ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.trim(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace tarn
