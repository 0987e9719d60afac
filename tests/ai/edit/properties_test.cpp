// Properties over seeded random Markdown: blocks and sections tile the text at line
// starts, and the hunks made from random anchored changes (or a random rewrite)
// turn the old text into the new one, with every offset on a character boundary.
#include <gtest/gtest.h>

#include <algorithm>

#include "ai/edit/blocks.h"
#include "ai/edit/change_hunks.h"
#include "ai/edit/plan.h"
#include "ai/edit/random_markdown.h"

namespace tarn::ai {
namespace {

using testing::RandomMarkdown;

constexpr uint32_t kSeed = 20240611;

bool isCharStart(std::string_view text, size_t at) {
  return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

bool isLineStart(std::string_view text, size_t at) { return at == 0 || text[at - 1] == '\n'; }

// A byte offset on a character boundary at or before `at`.
size_t charStartAtOrBefore(std::string_view text, size_t at) {
  while (!isCharStart(text, at)) --at;
  return at;
}

size_t occurrences(std::string_view text, std::string_view snippet) {
  size_t n = 0;
  for (size_t at = text.find(snippet); at != std::string_view::npos; at = text.find(snippet, at + 1))
    ++n;
  return n;
}

// Checks the hunks against the old text and returns the old text with them applied.
std::string applyCheckedHunks(std::string_view old, const std::vector<Hunk>& hunks) {
  std::string out;
  size_t copied = 0;
  for (const Hunk& h : hunks) {
    EXPECT_LE(copied, h.start) << "hunks overlap or are out of order";
    EXPECT_LE(h.start, h.end);
    EXPECT_LE(h.end, old.size());
    if (copied > h.start || h.start > h.end || h.end > old.size()) return {};
    EXPECT_TRUE(isCharStart(old, h.start) && isCharStart(old, h.end))
        << "hunk " << h.start << ".." << h.end << " cuts a character";
    EXPECT_EQ(h.before, old.substr(h.start, h.end - h.start));
    EXPECT_TRUE(validText(h.after, kMaxDraftBytes));
    out.append(old.substr(copied, h.start - copied)).append(h.after);
    copied = h.end;
  }
  out.append(old.substr(copied));
  return out;
}

TEST(EditProperties, BlocksAndSectionsTileRandomNotesAtLineStarts) {
  RandomMarkdown gen(kSeed);
  for (int round = 0; round < 4000; ++round) {
    const std::string text = gen.note(1 + gen.pick(12));
    SCOPED_TRACE(::testing::Message() << "round " << round << " text:\n" << text);
    const size_t base = static_cast<size_t>(gen.pick(1000));
    auto blocks = editableBlocks(text, base, round);
    ASSERT_TRUE(blocks.ok()) << blocks.error().message();
    ASSERT_FALSE(blocks->empty());
    size_t at = 0;
    for (const Block& b : *blocks) {
      ASSERT_EQ(b.start, at);
      EXPECT_TRUE(text.empty() || b.start < b.end) << "empty block";
      EXPECT_TRUE(isLineStart(text, b.start));
      EXPECT_EQ(b.text, text.substr(b.start, b.end - b.start));
      EXPECT_EQ(b.id, "b" + std::to_string(round) + "_" + std::to_string(base + b.start));
      at = b.end;
    }
    EXPECT_EQ(at, text.size());
    // Only the first block may be blank (a note of blank lines).
    for (size_t k = 1; k < blocks->size(); ++k) {
      const auto [first, last] = blockBodyBounds((*blocks)[k].text);
      EXPECT_NE(first, last) << "blank block " << k;
    }

    auto sections = planSections(text, 64 + gen.pick(200));
    if (!sections.ok()) continue;  // a piece larger than the target: refused, not cut
    at = 0;
    for (const Section& s : *sections) {
      EXPECT_EQ(s.start, at);
      EXPECT_TRUE(isLineStart(text, s.start));
      at = s.end;
    }
    EXPECT_EQ(at, text.size());
  }
}

// Random anchored changes against random blocks. The expected text is built by
// splicing the chosen spans directly, independent of the anchor search.
TEST(EditProperties, HunksOfRandomChangesReproduceTheNewText) {
  RandomMarkdown gen(kSeed + 1);
  int applied = 0;
  for (int round = 0; round < 4000; ++round) {
    const std::string text = gen.note(1 + gen.pick(10));
    SCOPED_TRACE(::testing::Message() << "round " << round << " text:\n" << text);
    auto blocks = editableBlocks(text, 0, 0);
    ASSERT_TRUE(blocks.ok()) << blocks.error().message();

    std::vector<BlockChange> changes;
    std::string expected;
    for (const Block& block : *blocks) {
      struct Splice {
        size_t start, end;
        std::string after;
      };
      std::vector<Splice> splices;
      const auto [bodyFirst, bodyLast] = blockBodyBounds(block.text);
      if (bodyFirst == bodyLast && gen.chance(2)) {
        splices.push_back({0, block.text.size(), gen.words(1 + gen.pick(3))});
        changes.push_back({block.id, "", splices.back().after});
      }
      for (int tries = gen.pick(4); tries > 0 && bodyFirst != bodyLast; --tries) {
        const std::string_view t = block.text;
        size_t start = charStartAtOrBefore(t, static_cast<size_t>(gen.pick(t.size())));
        size_t end = start + 1;
        while (end < t.size() && (!isCharStart(t, end) || occurrences(t, t.substr(start, end - start)) > 1))
          ++end;
        if (occurrences(t, t.substr(start, end - start)) != 1) continue;
        const bool overlaps = std::any_of(splices.begin(), splices.end(), [&](const Splice& s) {
          return start < s.end && s.start < end;
        });
        if (overlaps) continue;
        std::string after = gen.chance(4) ? "" : gen.words(gen.pick(4));
        if (gen.chance(3)) after += gen.eol();  // changes the block's line count
        changes.push_back({block.id, std::string(t.substr(start, end - start)), after});
        splices.push_back({start, end, std::move(after)});
      }
      std::sort(splices.begin(), splices.end(),
                [](const Splice& a, const Splice& b) { return a.start < b.start; });
      std::string spliced;
      size_t copied = 0;
      for (const Splice& s : splices) {
        spliced.append(block.text, copied, s.start - copied).append(s.after);
        copied = s.end;
      }
      spliced.append(block.text, copied);
      expected += splices.empty() ? block.text : preserveBlockWhitespace(block.text, spliced);
    }
    std::shuffle(changes.begin(), changes.end(), gen.rng());

    auto hunks = blockHunks(text, "note", *blocks, changes);
    ASSERT_TRUE(hunks.ok()) << hunks.error().message();
    EXPECT_EQ(applyCheckedHunks(text, *hunks), expected);
    EXPECT_EQ(hunks->empty(), expected == text);
    applied += !changes.empty();
  }
  EXPECT_GT(applied, 2500) << "the generator rarely found anchors";
}

// A random rewrite of a whole note through the line diff, with budgets from ample to
// exhausted (which falls back to one focused hunk).
TEST(EditProperties, LineDiffHunksReproduceARandomRewrite) {
  RandomMarkdown gen(kSeed + 2);
  for (int round = 0; round < 4000; ++round) {
    const std::string old = gen.note(1 + gen.pick(8));
    std::string rewritten;
    size_t from = 0;
    while (from < old.size()) {
      size_t end = old.find('\n', from);
      end = end == std::string::npos ? old.size() : end + 1;
      switch (gen.pick(6)) {
        case 0: break;  // line dropped
        case 1: rewritten += gen.words(1 + gen.pick(3)) + gen.eol(); break;
        case 2: rewritten += old.substr(from, end - from) + gen.words(1) + "\n"; break;
        default: rewritten += old.substr(from, end - from);
      }
      from = end;
    }
    SCOPED_TRACE(::testing::Message() << "round " << round << " old:\n" << old << "\nnew:\n" << rewritten);
    int64_t budget = gen.chance(5) ? gen.pick(50) : kLineDiffBudget;
    auto hunks = replacementHunksWithBudget(old, rewritten, "note", budget);
    ASSERT_TRUE(hunks.ok()) << hunks.error().message();
    EXPECT_LE(hunks->size(), kMaxHunksPerDiff);
    EXPECT_EQ(applyCheckedHunks(old, *hunks), rewritten);
  }
}

}  // namespace
}  // namespace tarn::ai
