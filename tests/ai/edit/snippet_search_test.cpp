// The many-snippet search against a plain one-at-a-time search: first occurrences
// and repeats (overlapping ones included) for small and large snippet sets, and the
// batches a large set is cut into.
#include <gtest/gtest.h>

#include <random>

#include "ai/edit/snippet_search.h"

namespace tarn::ai {
namespace {

SnippetHit plainSearch(std::string_view text, std::string_view snippet) {
  if (snippet.empty()) return {};
  const size_t first = text.find(snippet);
  if (first == std::string_view::npos) return {};
  return {first, text.find(snippet, first + 1) != std::string_view::npos};
}

void expectPlainHits(std::string_view text, const std::vector<std::string_view>& snippets) {
  const std::vector<SnippetHit> hits = locateSnippets(text, snippets);
  ASSERT_EQ(hits.size(), snippets.size());
  for (size_t k = 0; k < snippets.size(); ++k) {
    const SnippetHit want = plainSearch(text, snippets[k]);
    EXPECT_EQ(hits[k].first, want.first) << "snippet " << k << " '" << snippets[k] << "'";
    EXPECT_EQ(hits[k].repeated, want.repeated) << "snippet " << k << " '" << snippets[k] << "'";
  }
}

TEST(SnippetSearch, AgreesWithAPlainSearch) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string_view> snippets;
  };
  // Sets of more than eight snippets go through the automaton; smaller ones through
  // memmem. Both must give the same answers.
  const Case cases[] = {
      {"overlapping repeat, few", "aaa", {"aa", "a", "aaa", "aaaa"}},
      {"overlapping repeat, many", "aaa",
       {"aa", "a", "aaa", "aaaa", "b", "ab", "", "aa", "a", "ba"}},
      {"nested suffixes", "xabcabcabd",
       {"abd", "cabd", "bcab", "abc", "c", "d", "xa", "bd", "abcabcabd", "zz", "cabcab"}},
      {"bytes beyond ASCII and NUL", std::string("\xff\x00\xe2\x82\xac\xff\x00", 7),
       {std::string_view("\xff\x00", 2), "\xe2\x82\xac", "\x82", std::string_view("\x00", 1),
        "\xac\xff", "a", "\xe2", "\x82\xac", "\xff"}},
      {"empty text", "", {"a", "b", "c", "d", "e", "f", "g", "h", "i", ""}},
  };
  // Snippets long against the text are searched one by one beside the automaton's.
  std::string rows;
  for (int k = 0; k < 400; ++k) rows += "row " + std::to_string(k % 300) + ";";
  const std::string longOnce = rows.substr(2600, 80);
  const std::string longTwice = rows.substr(100, 70);  // rows 0..99 come back at 300
  const Case mixed{"long snippets beside short ones", rows,
                   {longOnce, "row 7;", longTwice, "row 350;", "w 29", rows, "row 1", "row 299;",
                    longOnce, "ow 3", std::string(rows.size() + 1, 'r')}};
  {
    SCOPED_TRACE(mixed.what);
    expectPlainHits(mixed.text, mixed.snippets);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectPlainHits(c.text, c.snippets);
  }
}

// Random texts over two letters make repeats, near misses and failure-link chains
// common; the snippets are mostly cut from the text itself.
TEST(SnippetSearch, RandomTextsAndSnippetSetsAgreeWithAPlainSearch) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    for (size_t n = rng() % 200; n > 0; --n) text += "ab"[rng() % 2];
    std::vector<std::string> owned;
    for (size_t n = rng() % 40; n > 0; --n) {
      const size_t length = 1 + rng() % 12;
      if (rng() % 4 == 0 || text.size() < length) {
        std::string made;
        for (size_t k = 0; k < length; ++k) made += "abc"[rng() % 3];
        owned.push_back(made);
      } else {
        owned.push_back(text.substr(rng() % (text.size() - length + 1), length));
      }
    }
    const std::vector<std::string_view> snippets(owned.begin(), owned.end());
    SCOPED_TRACE(text);
    expectPlainHits(text, snippets);
  }
}

// More snippet bytes than one batch holds (the text's size plus 64 KiB): later
// batches must still answer, in their original places.
TEST(SnippetSearch, LargeSetsAreSearchedInBatches) {
  std::string text;
  for (int k = 0; k < 1000; ++k) text += "w" + std::to_string(k) + ";";
  std::vector<std::string> owned;
  for (int k = 0; k < 20000; ++k) {
    const int n = (k * 7919) % 1100;  // some beyond the text's words: missing
    // Two words (about 12 bytes); one in five is cut short, which makes it repeat.
    const std::string pair = "w" + std::to_string(n) + ";w" + std::to_string(n + 1) + ";";
    owned.push_back(k % 5 == 0 ? pair.substr(0, 2) : pair);
  }
  const std::vector<std::string_view> snippets(owned.begin(), owned.end());
  expectPlainHits(text, snippets);
}

}  // namespace
}  // namespace tarn::ai
