// Anchored changes against one target and the diagnostic sent back for a bad anchor.
#include <gtest/gtest.h>

#include "ai/edit/anchors.h"

namespace tarn::ai {
namespace {

// Each row runs one list of changes against one target and expects either the new text or one
// exact message. The want field is read only when error is empty, so refused rows leave it blank.
TEST(ApplyCompactChanges, AnchorsMustBeExactUniqueAndDisjoint) {
  struct Case {
    const char* what;
    std::string target;
    std::vector<BlockChange> changes;
    std::string want;   // the new text when accepted
    std::string error;  // "" = accepted
  };
  const std::string missing(kAnchorMissing), ambiguous(kAnchorAmbiguous),
      emptyMisuse(kEmptyAnchorMisused), overlap(kAnchorsOverlap), badText(kInvalidReplacementText);
  // Every anchor is searched in the original target. With "aXb", turning X into b first would give
  // "abb" and make the second anchor ambiguous, yet the row expects "abc". Ranges may touch but
  // not share a byte: "ab" and "cd" cover 0 to 2 and 2 to 4, while "abc" and "cde" both hold byte
  // 2. An empty anchor is accepted only for a blank target and as the sole change. The last anchor
  // is 262,145 bytes, one past 256 KiB, and is refused as bad text, not as missing.
  const Case cases[] = {
      {"one change", "I has two ideas.\n\n", {{"b", "I has", "I have"}}, "I have two ideas.\n\n", ""},
      {"two disjoint anchors", "one two three", {{"b", "one", "1"}, {"b", "three", "3"}}, "1 two 3", ""},
      {"anchors in reverse order", "one two three", {{"b", "three", "3"}, {"b", "one", "1"}}, "1 two 3", ""},
      {"touching anchors", "abcd", {{"b", "ab", "X"}, {"b", "cd", "Y"}}, "XY", ""},
      {"deletion", "keep drop keep", {{"b", " drop", ""}}, "keep keep", ""},
      {"anchors refer to the original", "aXb", {{"b", "X", "b"}, {"b", "b", "c"}}, "abc", ""},
      {"missing anchor", "text", {{"b", "txet", "x"}}, "", missing},
      {"whitespace must match", "a  b", {{"b", "a b", "x"}}, "", missing},
      {"twice in the block", "the cat and the dog", {{"b", "the", "a"}}, "", ambiguous},
      {"aa in aaa overlaps itself", "aaa", {{"b", "aa", "b"}}, "", ambiguous},
      {"shared bytes", "abcdef", {{"b", "abc", "x"}, {"b", "cde", "y"}}, "", overlap},
      {"same anchor twice", "abcdef", {{"b", "abc", "x"}, {"b", "abc", "y"}}, "", overlap},
      {"empty before into blank target", "\n\n", {{"b", "", "New."}}, "New.", ""},
      {"empty before into empty target", "", {{"b", "", "New."}}, "New.", ""},
      {"empty before into text", "text", {{"b", "", "x"}}, "", emptyMisuse},
      {"empty before beside another change", "\n", {{"b", "", "x"}, {"b", "\n", "y"}}, "", emptyMisuse},
      {"NUL in after", "text", {{"b", "text", std::string("a\0b", 3)}}, "", badText},
      {"invalid UTF-8 in after", "text", {{"b", "text", "\xff"}}, "", badText},
      {"invalid UTF-8 in before", "text", {{"b", "\xc3", "x"}}, "", badText},
      {"256 KiB anchor", "x", {{"b", std::string(262145, 'x'), "y"}}, "", badText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = applyCompactChanges(c.target, c.changes);
    if (c.error.empty()) {
      // ASSERT stops the whole test on an unexpected refusal, so the value is not read from a
      // failed result.
      ASSERT_TRUE(out.ok()) << out.error().message();
      EXPECT_EQ(*out, c.want);
    } else {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().message(), c.error);
    }
  }
}

// The target is 262,143 bytes. "ENDING" adds three and gives 262,146, which is over the limit,
// while "ENDS" adds one and lands on 262,144 exactly, so the limit itself is still allowed.
TEST(ApplyCompactChanges, GrowthPastTheTargetLimitIsRefused) {
  const std::string target(262140, 'a');
  auto grows = applyCompactChanges(target + "END", {{"b", "END", "ENDING"}});
  ASSERT_FALSE(grows.ok());
  EXPECT_EQ(grows.error().message(), kPassageTooLarge);
  auto fits = applyCompactChanges(target + "END", {{"b", "END", "ENDS"}});
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits->size(), 262144u);
}

TEST(ApplyCompactChanges, ReportsTheFaultyChange) {
  AnchorError fault;
  // The first change is valid, so the fault must name the second one and not simply the start of
  // the list.
  const std::vector<BlockChange> changes{{"b1", "fine", "ok"}, {"b1", "gone", "x"}};
  ASSERT_FALSE(applyCompactChanges("fine text", changes, &fault).ok());
  EXPECT_EQ(fault.change, changes[1]);
  EXPECT_TRUE(fault.missing);
  EXPECT_EQ(fault.reason, kAnchorMissing);
  // The same fault object is passed again, so this also checks that a repeated anchor resets
  // missing from true to false.
  ASSERT_FALSE(applyCompactChanges("aaa", {{"b1", "a", "b"}}, &fault).ok());
  EXPECT_FALSE(fault.missing);
}

// Many changes against one large target (searched together rather than one by one):
// all of them apply, or the first faulty one in reply order is the one reported, and
// overlap is judged only once every anchor was found.
TEST(ApplyCompactChanges, ManyChangesToOneTargetKeepTheirOrderOfFaults) {
  // The closing semicolon makes each word unique as an anchor: "w1;" does not occur inside "w10;",
  // while a bare "w1" does.
  const auto word = [](size_t i) { return "w" + std::to_string(i) + ";"; };
  const auto mark = [](size_t i) { return "v" + std::to_string(i) + ";"; };
  std::string target, want;
  // The loop stops within one word of 64 bytes below 256 KiB, which keeps the target inside the
  // limit. It still yields over 39,000 words, so the last anchor, word 4095 * 7 = 28,665, exists.
  for (size_t i = 0; target.size() < (256u << 10) - 64; ++i) {
    target += word(i);
    want += i % 7 == 0 && i / 7 < 4096 ? mark(i / 7) : word(i);
  }
  std::vector<BlockChange> all;
  // Change i anchors word i * 7, so change 30 owns "w210;" and change 100 owns "w700;". The rows
  // below rely on this mapping.
  for (size_t i = 0; i < 4096; ++i) all.push_back({"b", word(i * 7), mark(i)});
  auto applied = applyCompactChanges(target, all);
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  EXPECT_EQ(*applied, want);

  constexpr size_t kNone = SIZE_MAX;
  struct Case {
    const char* what;
    std::vector<std::pair<size_t, BlockChange>> spoiled;  // (index, change) in reply order
    std::string error;
    size_t reported;  // index of the change the anchor fault names
  };
  const std::string missing(kAnchorMissing), ambiguous(kAnchorAmbiguous),
      badText(kInvalidReplacementText), overlap(kAnchorsOverlap);
  // Where two changes are faulty, the lower index decides the error, whichever kind it is. Overlap
  // is the exception: "9;w700;" at 101 collides with change 100, but a missing anchor as late as
  // 4000 is still reported first.
  const Case cases[] = {
      {"missing before ambiguous", {{10, {"b", "nowhere", "x"}}, {3000, {"b", "w1", "x"}}}, missing,
       10},
      {"ambiguous before invalid text", {{20, {"b", "w2", "x"}}, {30, {"b", "w210;", "\xff"}}},
       ambiguous, 20},
      {"invalid text before missing",
       {{5, {"b", "w35;", std::string("a\0b", 3)}}, {6, {"b", "absent", ""}}}, badText, kNone},
      // "9;w700;" overlaps change 100's "w700;", but the missing anchor comes first.
      {"missing before overlap", {{101, {"b", "9;w700;", "x"}}, {4000, {"b", "nope", ""}}}, missing,
       4000},
      {"overlap", {{101, {"b", "9;w700;", "x"}}}, overlap, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row spoils a fresh copy, so faults from one row cannot leak into the next.
    std::vector<BlockChange> changes = all;
    for (const auto& [index, change] : c.spoiled) changes[index] = change;
    AnchorError fault;
    auto result = applyCompactChanges(target, changes, &fault);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.error);
    // For invalid text and overlap only the message is checked, not the contents of the fault.
    if (c.reported != kNone) {
      EXPECT_EQ(fault.change, changes[c.reported]);
    }
  }
}

TEST(DiagnoseAnchor, PointsAtTheOneOtherBlockHoldingTheText) {
  const auto request = [](const std::string& scope) {
    return Json{{"scope", scope},
                       {"blocks",
                        {{{"id", "b0_0"}, {"text", "alpha\n\n"}},
                         {{"id", "b0_7"}, {"text", "beta gamma\n\n"}},
                         {{"id", "b0_19"}, {"text", "delta delta\n"}},
                         {{"id", "b0_31"}, {"text", "gamma ray\n"}}}}};
  };
  struct Case {
    const char* what;
    std::string scope;
    BlockChange change;
    bool missing;
    std::string match;  // "" = no matching_block_id
  };
  // A matching block is named only when the text is missing from its own block, occurs once in
  // exactly one other block, and the scope is not "none". "gamma" sits in b0_7 and b0_31, and
  // "delta" occurs twice in b0_19, so neither gives a match.
  const Case cases[] = {
      {"unique elsewhere", "note", {"b0_0", "beta", "x"}, true, "b0_7"},
      {"in two other blocks", "note", {"b0_0", "gamma", "x"}, true, ""},
      {"twice in the other block", "note", {"b0_0", "delta", "x"}, true, ""},
      {"found in its own block first", "note", {"b0_7", "beta", "x"}, true, ""},
      {"nowhere", "note", {"b0_0", "omega", "x"}, true, ""},
      {"ambiguous, not missing", "note", {"b0_0", "beta", "x"}, false, ""},
      {"scope none", "none", {"b0_0", "beta", "x"}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A valid change goes first so that the expected index is 1, which a result that was left at
    // zero could not satisfy.
    const std::vector<BlockChange> changes{{"b0_0", "alpha", "A"}, c.change};
    const auto diagnostic =
        diagnoseAnchor(request(c.scope), changes, AnchorError{c.change, c.missing, "r"});
    ASSERT_TRUE(diagnostic.has_value());
    EXPECT_EQ((*diagnostic)["change_index"], 1);
    EXPECT_EQ((*diagnostic)["id"], c.change.id);
    EXPECT_EQ((*diagnostic)["before"], c.change.before);
    // Without a match the key must be absent altogether, not present with an empty or null value.
    if (c.match.empty()) {
      EXPECT_FALSE(diagnostic->contains("matching_block_id"));
    } else {
      EXPECT_EQ((*diagnostic)["matching_block_id"], c.match);
    }
  }
  // A fault whose change is not in the reply says nothing; the member order is fixed.
  EXPECT_FALSE(diagnoseAnchor(request("note"), {}, AnchorError{{"b0_0", "beta", "x"}, true, "r"}));
  // Comparing the dumped string pins the member order as well as the values. Alphabetical order
  // would put "before" first and fail.
  const auto ordered = diagnoseAnchor(request("note"), {{"b0_0", "beta", "x"}},
                                      AnchorError{{"b0_0", "beta", "x"}, true, "r"});
  EXPECT_EQ(ordered->dump(),
            R"({"change_index":0,"id":"b0_0","before":"beta","matching_block_id":"b0_7"})");
}

}  // namespace
}  // namespace tarn::ai
