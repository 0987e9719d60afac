// Editable blocks: IDs and tiling, the corpus of notes whose starts needed mending,
// the line limits, and the whitespace rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ai/edit/blocks.h"

namespace tarn::ai {
namespace {

// The count constructor of std::string repeats a single character only, and the nested quote row
// needs the two-character piece "> ".
std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

std::vector<size_t> startsOf(const std::vector<Block>& blocks) {
  std::vector<size_t> starts;
  for (const Block& b : blocks) starts.push_back(b.start);
  return starts;
}

std::vector<std::string> idsOf(const std::vector<Block>& blocks) {
  std::vector<std::string> ids;
  for (const Block& b : blocks) ids.push_back(b.id);
  return ids;
}

// Checks that the blocks cover the text with no gap or overlap: each starts where the previous one
// ended, holds exactly its slice, and the last ends at the end of the text. Offsets count from 0
// even when a base was given, because the base shows up only in the ID. Empty text must still give
// one block.
void expectTiling(std::string_view text, const std::vector<Block>& blocks) {
  ASSERT_FALSE(blocks.empty());
  size_t at = 0;
  for (const Block& b : blocks) {
    EXPECT_EQ(b.start, at);
    EXPECT_EQ(b.text, text.substr(b.start, b.end - b.start));
    at = b.end;
  }
  EXPECT_EQ(at, text.size());
}

TEST(EditableBlocks, SplitsTopLevelBlocksWithVersionedAbsoluteIDs) {
  struct Case {
    const char* what;
    std::string text;
    size_t base;
    int64_t version;
    std::vector<std::string> ids;
  };
  // An ID is "b", the version, "_" and the base plus the block's start. With base 100 and version
  // 7, "One." and its two line feeds take 6 bytes, so the second block is b7_106. Three leading
  // line feeds, "First." and two more make 11, hence b0_11.
  const Case cases[] = {
      {"two paragraphs", "I has two ideas.\n\nKeep this paragraph.", 0, 0, {"b0_0", "b0_18"}},
      {"selection at an offset", "One.\n\nTwo.\n", 100, 7, {"b7_100", "b7_106"}},
      {"list of three items is one block", "- a\n- b\n- c\n", 0, 1, {"b1_0"}},
      {"heading then paragraph", "# Title\nBody text\n", 0, 2, {"b2_0", "b2_8"}},
      {"leading blank lines join the first block", "\n\n\nFirst.\n\nSecond.\n", 0, 0,
       {"b0_0", "b0_11"}},
      {"quote with nested list", "> a\n> - b\n>   - c\n\nafter\n", 0, 0, {"b0_0", "b0_19"}},
      {"fenced code keeps blank lines", "```\nx\n\n\ny\n```\nz\n", 0, 0, {"b0_0", "b0_14"}},
      {"empty text is one empty block", "", 5, 0, {"b0_5"}},
      {"only blank lines", "\n \n\t\n", 0, 0, {"b0_0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto blocks = editableBlocks(c.text, c.base, c.version);
    ASSERT_TRUE(blocks.ok()) << blocks.error().message();
    EXPECT_EQ(idsOf(*blocks), c.ids);
    expectTiling(c.text, *blocks);
  }
  // The blank line between paragraphs belongs to the block before it, so the first block is 18
  // bytes and not 16.
  auto first = editableBlocks("I has two ideas.\n\nKeep this paragraph.", 0, 0);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)[0].text, "I has two ideas.\n\n");
}

TEST(EditableBlocks, CorpusStartsMatchTheirVisibleLines) {
  const std::filesystem::path dir =
      std::filesystem::path(TARN_TESTS_DIR) / "ai" / "edit" / "blocks_corpus";
  // Counts the notes that were really read, since a directory without any .md file would otherwise
  // pass without a check.
  size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".md") continue;
    ++seen;
    SCOPED_TRACE(entry.path().filename().string());
    // Binary mode keeps CR LF pairs as they are on every platform, because the expected starts are
    // byte offsets.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // Each note has a sibling file of whitespace-separated starts. If it is absent the list stays
    // empty and the comparison fails, as there is always at least one block.
    std::ifstream expectedIn(std::filesystem::path(entry.path()).replace_extension(".starts"));
    std::vector<size_t> expected;
    for (size_t s; expectedIn >> s;) expected.push_back(s);
    auto blocks = editableBlocks(text.str(), 0, 0);
    ASSERT_TRUE(blocks.ok()) << blocks.error().message();
    EXPECT_EQ(startsOf(*blocks), expected);
    expectTiling(text.str(), *blocks);
  }
  EXPECT_GT(seen, 0u) << "corpus not found at " << dir;
}

TEST(EditableBlocks, LineLimitsAreCheckedBeforeParsing) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // "" = accepted
  };
  // Both limits are inclusive: 32,768 line feeds and 64 markers pass, one more fails. Spaces
  // between markers do not reset the count, but other text before them ends it. The length of a
  // line is not limited here, even at 1 MiB.
  const Case cases[] = {
      {"32,768 line feeds", std::string(32768, '\n'), ""},
      {"32,769 line feeds", std::string(32769, '\n'), std::string(kTooManyLines)},
      {"64 quote markers", std::string(64, '>') + " deep\n", ""},
      {"65 quote markers", std::string(65, '>') + " deep\n", std::string(kNestingTooDeep)},
      {"65 markers with spaces between", "ok\n" + repeat("> ", 65) + "x\n",
       std::string(kNestingTooDeep)},
      {"markers after text do not count", "x " + std::string(100, '>') + "\n", ""},
      {"a 1 MiB single line", std::string(1 << 20, 'a'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto blocks = editableBlocks(c.text, 0, 0);
    if (c.error.empty()) {
      ASSERT_TRUE(blocks.ok()) << blocks.error().message();
      expectTiling(c.text, *blocks);
    } else {
      ASSERT_FALSE(blocks.ok());
      EXPECT_EQ(blocks.error().message(), c.error);
    }
  }
}

TEST(PreserveBlockWhitespace, OuterBlankRunsBelongToTheOldBlock) {
  struct Case {
    const char* what;
    std::string old;
    std::string replacement;
    std::string want;
  };
  // The whitespace at both ends comes from the old block and the rest from the replacement, so "b"
  // with one line feed takes over the old CR LF pairs. Indentation in front of the new text goes
  // too, as "  y" shows. A wholly blank old block is placed in front of the new text and not
  // repeated after it.
  const Case cases[] = {
      {"same runs kept as they are", "a\n\n", "b\n\n", "b\n\n"},
      {"dropped trailing blank line restored", "para\n\n", "new para", "new para\n\n"},
      {"added leading blank lines removed", "x\n", "\n\n  y\n", "y\n"},
      {"blank old block leads the new text", "\n\n", "Inserted.", "\n\nInserted."},
      {"CR LF endings kept", "a\r\n\r\n", "b\n", "b\r\n\r\n"},
      {"inner whitespace untouched", "a\n", "b \n\n c\n", "b \n\n c\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(preserveBlockWhitespace(c.old, c.replacement), c.want);
  }
}

}  // namespace
}  // namespace tarn::ai
