// From anchored changes to hunks: per-line hunks, the line diff, the focused hunk,
// the limits, the older reply forms, and merged answers.
#include <gtest/gtest.h>

#include "ai/edit/answers.h"
#include "ai/edit/blocks.h"
#include "ai/edit/change_hunks.h"

namespace tarn::ai {
namespace {

struct Expected {
  size_t start;
  size_t end;
  std::string before;
  std::string after;
};

// The sizes are asserted first because the loop indexes both lists. A failed ASSERT leaves only
// this helper, and the calling test goes on.
void expectHunks(const std::vector<Hunk>& hunks, const std::vector<Expected>& want) {
  ASSERT_EQ(hunks.size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(hunks[k].start, want[k].start);
    EXPECT_EQ(hunks[k].end, want[k].end);
    EXPECT_EQ(hunks[k].before, want[k].before);
    EXPECT_EQ(hunks[k].after, want[k].after);
    // The ID's value is not compared, only its length of 32 characters. A new hunk must carry no
    // ref and no decision yet.
    EXPECT_EQ(hunks[k].id.size(), 32u);
    EXPECT_TRUE(hunks[k].ref.empty() && hunks[k].decision.empty());
  }
}

// Works from the last hunk to the first, so a replacement of a different length does not shift the
// offsets still to be used. This needs hunks that are sorted by start and do not overlap.
std::string applyHunks(std::string text, const std::vector<Hunk>& hunks) {
  for (size_t k = hunks.size(); k-- > 0;)
    text.replace(hunks[k].start, hunks[k].end - hunks[k].start, hunks[k].after);
  return text;
}

std::string numberedLines(size_t n, const char* word) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += std::string(word) + " " + std::to_string(i) + "\n";
  return out;
}

TEST(BlockHunks, ChangesBecomeLineHunksAtAbsoluteOffsets) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<BlockChange> changes;
    std::vector<Expected> want;
  };
  const std::string twoBlocks = "I has two ideas.\n\nKeep this paragraph.";
  // When the number of lines stays the same, each changed line gives its own hunk without its line
  // ending: "c" is bytes 4 to 5. When it changes, whole lines are inserted or removed with their
  // endings, so the new lines go in at 4 and "d" is cut from 6 to 8. In the blank block the text
  // lands at 2, after the line feeds that are kept.
  const Case cases[] = {
      // The hunk covers the changed line without its ending.
      {"one changed line", twoBlocks, {{"b0_0", "I has", "I have"}},
       {{0, 16, "I has two ideas.", "I have two ideas."}}},
      {"second block", twoBlocks, {{"b0_18", "Keep", "Keeping"}},
       {{18, 38, "Keep this paragraph.", "Keeping this paragraph."}}},
      {"one hunk per changed line", "a\nb\nc\n", {{"b0_0", "a", "A"}, {"b0_0", "c", "C"}},
       {{0, 1, "a", "A"}, {4, 5, "c", "C"}}},
      {"trailing blank line kept", "para\n\nnext\n", {{"b0_0", "para\n\n", "text"}},
       {{0, 4, "para", "text"}}},
      {"CR LF ending left alone", "x\r\ny\r\n", {{"b0_0", "x", "z"}}, {{0, 1, "x", "z"}}},
      {"line count change takes the line diff", "a\nb\nc\nd\n",
       {{"b0_0", "b\n", "b\nn1\nn2\n"}, {"b0_0", "d\n", ""}},
       {{4, 4, "", "n1\nn2\n"}, {6, 8, "d\n", ""}}},
      {"insertion into a blank block keeps its blank lines", "\n\n", {{"b0_0", "", "New."}},
       {{2, 2, "", "New."}}},
      {"no changes", twoBlocks, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto blocks = editableBlocks(c.text, 0, 0);
    ASSERT_TRUE(blocks.ok());
    auto hunks = blockHunks(c.text, "note", *blocks, c.changes);
    ASSERT_TRUE(hunks.ok()) << hunks.error().message();
    expectHunks(*hunks, c.want);
  }
}

// One hunk per line would give 200 hunks here, so the block must come back as a single one. Its
// effect is checked by applying it, which leaves the exact cut open.
TEST(BlockHunks, LargeRewritesCollapseIntoOneFocusedHunk) {
  const std::string text = numberedLines(200, "line");
  auto blocks = editableBlocks(text, 0, 0);
  ASSERT_TRUE(blocks.ok());
  ASSERT_EQ(blocks->size(), 1u);
  std::vector<BlockChange> changes;
  for (size_t i = 0; i < 200; ++i)
    changes.push_back({"b0_0", "line " + std::to_string(i) + "\n", "LINE " + std::to_string(i) + "\n"});
  auto hunks = blockHunks(text, "note", *blocks, changes);
  ASSERT_TRUE(hunks.ok()) << hunks.error().message();
  ASSERT_EQ(hunks->size(), 1u);
  EXPECT_EQ(applyHunks(text, *hunks), numberedLines(200, "LINE"));

  // Many one-line blocks: the reply as a whole passes 128 hunks.
  std::string paragraphs;
  std::vector<BlockChange> perBlock;
  for (size_t i = 0; i < 130; ++i) {
    // The ID is built before the paragraph is appended, while the size of the text is still that
    // paragraph's start.
    perBlock.push_back({"b0_" + std::to_string(paragraphs.size()), "p", "q"});
    paragraphs += "p" + std::to_string(i % 10) + "\n\n";
  }
  auto many = editableBlocks(paragraphs, 0, 0);
  ASSERT_TRUE(many.ok());
  auto joined = blockHunks(paragraphs, "note", *many, perBlock);
  ASSERT_TRUE(joined.ok()) << joined.error().message();
  ASSERT_EQ(joined->size(), 1u);
  EXPECT_EQ((*joined)[0].start, 0u);
  // Only the letter changes in the last paragraph, so its digit and two line feeds, 3 bytes, stay
  // outside the joined hunk.
  EXPECT_EQ((*joined)[0].end, paragraphs.size() - 3);
}

TEST(BlockHunks, RefusesWhatDoesNotMatchTheSnapshot) {
  const std::string text = "One.\n\nTwo.\n";
  auto blocks = editableBlocks(text, 0, 3);
  ASSERT_TRUE(blocks.ok());
  std::vector<Block> gap = *blocks;
  // "One." and its blank line take 6 bytes, so the second block now starts at 7 and byte 6 belongs
  // to no block.
  gap[1].start += 1;
  std::vector<Block> stale = *blocks;
  // The new text has the same length, so the offsets still tile and only a comparison with the
  // draft can reveal the difference.
  stale[0].text = "Uno.\n\n";
  std::vector<Block> shortTiling(blocks->begin(), blocks->begin() + 1);
  // All of these changes name a valid block, and the count is one above the 4,096 allowed.
  std::vector<BlockChange> tooMany(4097, BlockChange{"b3_0", "One", "1"});
  struct Case {
    const char* what;
    std::string scope;
    std::vector<Block> blocks;
    std::vector<BlockChange> changes;
    std::string error;
  };
  // The row with changed text anchors on "Uno", which the altered block does contain, so the error
  // cannot come from the anchor. A gap and an early end are told apart: the first is inconsistent,
  // the second incomplete.
  const Case cases[] = {
      {"scope none", "none", *blocks, {{"b3_0", "One", "1"}}, std::string(kChangesWithoutPermission)},
      {"ID of an older version", "note", *blocks, {{"b2_0", "One", "1"}}, std::string(kUnknownBlock)},
      {"4,097 changes", "note", *blocks, tooMany, std::string(kTooManyBlockChanges)},
      {"gap between blocks", "note", gap, {{"b3_0", "One", "1"}}, std::string(kSnapshotInconsistent)},
      {"block text changed", "note", stale, {{"b3_0", "Uno", "1"}}, std::string(kSnapshotInconsistent)},
      {"blocks stop early", "note", shortTiling, {{"b3_0", "One", "1"}}, std::string(kSnapshotIncomplete)},
      {"anchor error passes through", "note", *blocks, {{"b3_6", "Three", "3"}}, std::string(kAnchorMissing)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto hunks = blockHunks(text, c.scope, c.blocks, c.changes);
    ASSERT_FALSE(hunks.ok());
    EXPECT_EQ(hunks.error().message(), c.error);
  }
  // Scope "none" forbids changes, not the call itself, so a reply without changes still succeeds.
  EXPECT_TRUE(blockHunks(text, "none", *blocks, {}).ok());
}

TEST(BlockHunks, HostileRepliesEndInTheirErrorWithinBoundedWork) {
  // One 1 MiB block and 4,096 short anchors that each occur once.
  std::string block;
  for (size_t i = 0; block.size() < (1u << 20); ++i) block += "w" + std::to_string(i) + ";";
  auto blocks = editableBlocks(block, 0, 0);
  ASSERT_TRUE(blocks.ok());
  ASSERT_EQ(blocks->size(), 1u);
  std::vector<BlockChange> changes;
  // The highest anchor is word 4095 * 17 = 69,615, which the block contains. Every anchor is
  // therefore found once, and the size of the block is what must cause the refusal.
  for (size_t i = 0; i < 4096; ++i) changes.push_back({"b0_0", "w" + std::to_string(i * 17) + ";", "v;"});
  auto hunks = blockHunks(block, "note", *blocks, changes);
  ASSERT_FALSE(hunks.ok());
  EXPECT_EQ(hunks.error().message(), kPassageTooLarge);

  // The projected draft past 1 MiB over several blocks, each within its own limit.
  std::string text;
  std::vector<BlockChange> growth;
  // Each block grows to 200,002 bytes, below the 262,144 allowed for one target. Five of them
  // would total 1,000,010 and still fit in 1 MiB, so it takes the sixth to reach 1,200,012 and
  // pass it.
  for (int i = 0; i < 6; ++i) {
    growth.push_back({"b0_" + std::to_string(text.size()), "x", std::string(200000, 'y')});
    text += "x\n\n";
  }
  auto all = editableBlocks(text, 0, 0);
  ASSERT_TRUE(all.ok());
  auto grown = blockHunks(text, "note", *all, growth);
  ASSERT_FALSE(grown.ok());
  EXPECT_EQ(grown.error().message(), kDraftTooLarge);
}

TEST(FocusedReplacement, CutsOnCharacterBoundaries) {
  struct Case {
    const char* what;
    std::string old;
    std::string replacement;
    size_t start, end;
    std::string before, after;
  };
  // Common bytes at both ends are trimmed, but a cut never falls inside a UTF-8 character. The two
  // accented letters share the byte C3, so the start moves back from 2 to 1 and the hunk holds the
  // whole letter. For "aaa" to "aa" the common prefix is taken first and uses up the new text,
  // which leaves only the last "a" to delete.
  const Case cases[] = {
      {"shared lead byte of two characters", "a\xc3\xa9z", "a\xc3\xa8z", 1, 3, "\xc3\xa9", "\xc3\xa8"},
      {"emoji differing in the last byte", "x\xf0\x9f\x98\x80y", "x\xf0\x9f\x98\x81y", 1, 5,
       "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x81"},
      {"insertion", "ab", "aXb", 1, 1, "", "X"},
      {"repeated letters", "aaa", "aa", 2, 3, "a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto h = focusedReplacement(c.old, c.replacement);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->start, c.start);
    EXPECT_EQ(h->end, c.end);
    EXPECT_EQ(h->before, c.before);
    EXPECT_EQ(h->after, c.after);
  }
  // Equal texts give no value at all, not an empty hunk.
  EXPECT_FALSE(focusedReplacement("same", "same").has_value());
}

TEST(ReplacementHunks, LineDiffRunsAndBudget) {
  // The budget is passed by reference and the call lowers it, so it is set again before each new
  // measurement.
  int64_t budget = kLineDiffBudget;
  auto hunks = replacementHunksWithBudget("a\nb\nc\nd\ne\n", "a\nB\nc\nd\nx\ny\n", "note", budget);
  ASSERT_TRUE(hunks.ok());
  expectHunks(*hunks, {{2, 3, "b", "B"}, {8, 9, "e", "x\ny"}});
  // The cost is the product of both line counts, each plus two: 5 and 6 lines cost 7 * 8 = 56.
  EXPECT_EQ(budget, kLineDiffBudget - 7 * 8);

  // A full 1,000,000-cell table is allowed; one cell more falls back to one hunk.
  const std::string old = numberedLines(998, "o");
  // Only the first and last of the 998 lines differ. The cost is 1000 * 1000, exactly the budget,
  // and the full diff gives two hunks far apart where the fallback must span everything in one.
  std::string changed = old;
  changed.replace(0, 3, "O 0");
  changed.replace(changed.size() - 6, 5, "tail");
  budget = kLineDiffBudget;
  auto full = replacementHunksWithBudget(old, changed, "note", budget);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->size(), 2u);
  EXPECT_EQ(budget, 0);
  // One cell short is not an error. The call still succeeds with a coarser hunk that leads to the
  // same text.
  budget = kLineDiffBudget - 1;
  auto over = replacementHunksWithBudget(old, changed, "note", budget);
  ASSERT_TRUE(over.ok());
  EXPECT_EQ(over->size(), 1u);
  EXPECT_EQ(applyHunks(old, *over), changed);

  budget = kLineDiffBudget;
  EXPECT_EQ(replacementHunksWithBudget("a", "b", "none", budget).error().message(),
            kReplacementWithoutPermission);
  // The explicit length keeps the NUL in the string, since building it from the literal alone
  // would stop before that byte.
  EXPECT_EQ(replacementHunksWithBudget("a", std::string("b\0", 2), "note", budget).error().message(),
            kInvalidReplacement);
}

// A reply may use block changes, edits or a full replacement, but not two of them together. Edits
// carry no block ID and are matched against the whole text.
TEST(ReplyHunks, OlderFormsStayPureAndExclusive) {
  const std::string text = "one two three";
  struct Case {
    const char* what;
    Reply reply;
    std::string scope;
    std::string error;
    size_t hunks;
  };
  const auto reply = [](std::vector<BlockChange> c, std::vector<Edit> e, std::optional<std::string> r) {
    Reply out;
    out.changes = std::move(c);
    out.edits = std::move(e);
    out.replacement = std::move(r);
    return out;
  };
  // All of these edits share one anchor and would also overlap, so the expected message shows that
  // the count is checked first.
  std::vector<Edit> sixtyFive(65, Edit{"one", "1"});
  // The hunk count matters only in accepted rows. In the overlap row "one two" covers bytes 0 to 7
  // and "two three" 4 to 13, so both claim "two".
  const Case cases[] = {
      {"nothing", reply({}, {}, std::nullopt), "note", "", 0},
      {"changes and edits", reply({{"b0_0", "one", "1"}}, {{"two", "2"}}, std::nullopt), "note",
       std::string(kMixedChangesAndLegacy), 0},
      {"replacement and edits", reply({}, {{"two", "2"}}, "x"), "note",
       std::string(kMixedReplacementAndEdits), 0},
      {"replacement", reply({}, {}, "one 2 three"), "note", "", 1},
      {"two edits", reply({}, {{"one", "1"}, {"three", "3"}}, std::nullopt), "note", "", 2},
      {"65 edits", reply({}, sixtyFive, std::nullopt), "note", std::string(kTooManyEdits), 0},
      {"edits without permission", reply({}, {{"one", "1"}}, std::nullopt), "none",
       std::string(kEditsWithoutPermission), 0},
      {"edit equal to itself", reply({}, {{"one", "one"}}, std::nullopt), "note", std::string(kInvalidEdit), 0},
      {"edit anchor missing", reply({}, {{"four", "4"}}, std::nullopt), "note",
       std::string(kEditAnchorNotUnique), 0},
      {"empty edit anchor into text", reply({}, {{"", "x"}}, std::nullopt), "note",
       std::string(kEmptyEditAnchor), 0},
      {"overlapping edits", reply({}, {{"one two", "x"}, {"two three", "y"}}, std::nullopt), "note",
       std::string(kOverlappingEdits), 0},
  };
  auto blocks = editableBlocks(text, 0, 0);
  ASSERT_TRUE(blocks.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto hunks = replyHunks(text, c.scope, *blocks, c.reply);
    if (!c.error.empty()) {
      ASSERT_FALSE(hunks.ok());
      EXPECT_EQ(hunks.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(hunks.ok()) << hunks.error().message();
    EXPECT_EQ(hunks->size(), c.hunks);
  }
}

TEST(MergeAnswers, StockSentencesFollowWhatTheTurnProduced) {
  struct Case {
    const char* what;
    std::vector<std::string> answers;
    std::string fallback;
    std::string want;
  };
  const std::string ready(kChangesReady), none(kNoNewChanges), updated(kSuggestionsUpdated);
  // Stock sentences in the answers are not taken at their word: the fallback tells what the turn
  // produced. Claiming readiness with an empty fallback gives the no-changes sentence, and with
  // the updated sentence as fallback that one wins. Other answers are trimmed, empty ones skipped
  // and repeats dropped, so A, "", B, A becomes A and B in first-seen order with a blank line
  // between them.
  const Case cases[] = {
      {"ready claimed without hunks", {ready}, "", none},
      {"ready with hunks", {ready, ready}, ready, ready},
      {"no changes dropped when there are", {none, "  Fixed the title. "}, ready, "Fixed the title."},
      {"distinct answers joined", {"A", "", "B", "A"}, "", "A\n\nB"},
      {"revisions only", {ready}, updated, updated},
      {"nothing at all", {}, "", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mergeAnswers(c.answers, c.fallback), c.want);
  }
}

}  // namespace
}  // namespace tarn::ai
