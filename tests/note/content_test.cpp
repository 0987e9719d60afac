// The plaintext note rule.
#include "note/content.h"

#include <gtest/gtest.h>

#include <string>

namespace tarn::note {
namespace {

// Checks isPlaintextMarkdown against a table of byte strings. Well-formed UTF-8 passes unless it
// begins with the five bytes MDN2 and 0x01.
TEST(NoteContent, PlaintextIsValidUTF8WithoutTheOldHeader) {
  struct Case {
    const char* name;
    std::string content;
    bool plaintext;
  };
  // A lone C3 lacks its second byte, C0 80 spells NUL in two bytes, and ED A0 80 encodes U+D800.
  const Case cases[] = {
      {"empty", "", true},
      {"text", "plain \xC3\xA9t\xC3\xA9 \xF0\x9F\x99\x82", true},
      {"old encrypted note", std::string("MDN2\x01rest", 9), false},
      {"the header alone", std::string("MDN2\x01", 5), false},
      {"only starts like it", "MDN2", true},
      {"header later in the text", std::string("x MDN2\x01", 7), true},
      {"truncated sequence", "\xC3", false},
      {"overlong NUL", "\xC0\x80", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"byte never used", "a\xFF", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isPlaintextMarkdown(c.content), c.plaintext) << c.name;
}

}  // namespace
}  // namespace tarn::note
