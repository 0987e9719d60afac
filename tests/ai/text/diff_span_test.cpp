// diffSpan: the cuts never overlap and never split a UTF-8 character.
#include <gtest/gtest.h>

#include "ai/text/diff_span.h"

namespace tarn::ai {
namespace {

TEST(DiffSpan, Table) {
  struct Case {
    const char* name;
    std::string oldText, newText;
    size_t prefix, oldSuffix, newSuffix;
  };
  const Case cases[] = {
      {"equal", "abc", "abc", 3, 3, 3},
      {"both empty", "", "", 0, 0, 0},
      {"from empty", "", "abc", 0, 0, 3},
      {"insert in the middle", "abc", "abXc", 2, 2, 3},
      {"replace in the middle", "hello world", "hello there world", 6, 6, 12},
      {"delete the tail", "hello world", "hello", 5, 11, 5},
      // Prefix and suffix could both claim the repeated letters; the suffix yields.
      {"repeat grows", "aaa", "aaaa", 3, 3, 4},
      {"repeat shrinks", "abab", "ab", 2, 4, 2},
      // é (C3 A9) against è (C3 A8): the shared lead byte is not a cut.
      {"prefix backs off a lead byte", "x\xC3\xA9y", "x\xC3\xA8y", 1, 3, 3},
      // é (C3 A9) against ĩ (C4 A9): the shared continuation byte is not a cut.
      {"suffix backs off a continuation", "\xC3\xA9", "\xC4\xA9", 0, 2, 2},
      // An emoji (4 bytes) replaced by another with the same first three bytes.
      {"emoji", "a\xF0\x9F\x98\x80", "a\xF0\x9F\x98\x81", 1, 5, 5},
  };
  for (const Case& c : cases) {
    const DiffSpan span = diffSpan(c.oldText, c.newText);
    EXPECT_EQ(span.prefixEnd, c.prefix) << c.name;
    EXPECT_EQ(span.oldSuffixStart, c.oldSuffix) << c.name;
    EXPECT_EQ(span.newSuffixStart, c.newSuffix) << c.name;
  }
}

}  // namespace
}  // namespace tarn::ai
