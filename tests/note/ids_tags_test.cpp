// Note-ID syntax and tag normalisation.
#include <gtest/gtest.h>

#include "note/ids.h"
#include "note/tags.h"

namespace tarn::note {
namespace {

// Two tables check pure string functions. A note ID is 1 to 64 ASCII letters, digits, hyphens or
// underscores, while tags are split at commas, trimmed and joined again in first-seen order.
TEST(ValidNoteID, AcceptsOnlyTheNotePattern) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a", true},
      {"0123456789abcdef0123456789abcdef", true},
      {"A-Z_a-z", true},
      {std::string(64, 'x'), true},
      {std::string(65, 'x'), false},
      {"", false},
      {"a.md", false},
      {"../a", false},
      {"a b", false},
      {"a\n", false},
      {std::string("a\0b", 3), false},
      {"é", false},
      {"a/b", false},
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(validNoteID(id), valid) << id;
}

TEST(NormalizeTags, TrimsDropsEmptiesAndExactRepeats) {
  // Repeats are compared after trimming and by exact bytes: in the first row the second a goes and
  // A stays. Inner spaces count, so two spaces make another tag.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a,,b, a ,A", "a,b,A"},
      {" , ,, ", ""},
      {"", ""},
      {"work , home,work", "work,home"},
      {"\tx\n,y", "x,y"},
      {"\xC2\xA0tag\xE3\x80\x80", "tag"},  // no-break space and ideographic space
      {"two words, two  words", "two words,two  words"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeTags(in), want) << in;
}

}  // namespace
}  // namespace tarn::note
