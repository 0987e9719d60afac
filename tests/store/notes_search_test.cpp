// Search: how text becomes a safe FTS5 query, and what the search returns for it.
#include <gtest/gtest.h>

#include "notes_fixture.h"

namespace tarn::store {
namespace {

// Covers search in two stages: first the pure translation from typed text to a full-text query,
// then searches against five seeded notes. The translation splits on white space, drops fields
// without searchable characters, quotes the rest as prefix terms and joins them with AND, so every
// kept term must match. The search tests then show the effect of those rules on ranking, on blank
// or odd text, and on the cap of eight terms.
TEST(MetadataSearchQuery, QuotesEveryFieldAsAPrefixTerm) {
  // A quote inside a field is doubled, so say"hi stays one string. Control characters vanish
  // without splitting: a tab escape byte such as 0x01 between two words joins them, whereas a real
  // space separates. Operators such as NOT and OR become ordinary quoted words. The cap counts
  // kept fields, so nine dashes before x still leave x.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\n ", ""},
      {"hello", "\"hello\"*"},
      {"  two   words ", "\"two\"* AND \"words\"*"},
      {"say\"hi", "\"say\"\"hi\"*"},
      {"title:secret", "\"title:secret\"*"},
      {"NOT a OR b", "\"NOT\"* AND \"a\"* AND \"OR\"* AND \"b\"*"},
      {"Meeting - notes", "\"Meeting\"* AND \"notes\"*"},
      {"& | - * ( ) \" ^", ""},
      {std::string("a\0b", 3), "\"ab\"*"},
      {"tab\x01here\x7f", "\"tabhere\"*"},
      {"caf\xC3\xA9 \xE2\x80\x94 na\xC3\xAFve", "\"caf\xC3\xA9\"* AND \"na\xC3\xAFve\"*"},
      {"\xFF\xFE ok", "\"ok\"*"},
      {"a\xC2\xA0"
       "b",
       "\"a\"* AND \"b\"*"},  // a no-break space separates too
      {"1 2 3 4 5 6 7 8 9",
       "\"1\"* AND \"2\"* AND \"3\"* AND \"4\"* AND \"5\"* AND \"6\"* AND "
       "\"7\"* AND \"8\"*"},
      {"- - - - - - - - - x", "\"x\"*"},  // dropped fields do not count toward the cap
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(metadataSearchQuery(text), want) << text;
}

class NotesSearch : public testing::NotesDB {
 protected:
  // The two alpha notes are dated so that the longer title is newer; ordering by date would
  // therefore give the opposite result to ordering by rank.
  void SetUp() override {
    NotesDB::SetUp();
    save("meet", "Meeting - notes", "work", "2025-01-01T00:00:00Z");
    save("long", "alpha with many other words in the title here", "", "2025-01-02T00:00:00Z");
    save("short", "alpha", "", "2025-01-01T00:00:00Z");
    save("tagged", "Groceries", "home,errands", "2025-01-03T00:00:00Z");
    save("quote", "He said \"hi\" NEAR(x)", "", "2025-01-03T00:00:00Z");
  }

  // Reports a failed search as a test failure and returns an empty list. No match also gives an
  // empty list, so tests that must tell these apart call searchNotes directly.
  std::vector<std::string> ids(std::string_view text) {
    auto found = searchNotes(db(), text, 50);
    EXPECT_TRUE(found.ok()) << text << ": " << (found.ok() ? "" : found.error().message());
    std::vector<std::string> out;
    if (found.ok() && *found)
      for (const Note& n : **found) out.push_back(n.id);
    return out;
  }
};

TEST_F(NotesSearch, FindsTitlesAndTagsByPrefixBestFirst) {
  EXPECT_EQ(ids("Meeting - notes"), std::vector<std::string>{"meet"});
  // Both words are prefixes, of Meeting and notes, and both must match.
  EXPECT_EQ(ids("meet not"), std::vector<std::string>{"meet"});
  EXPECT_EQ(ids("errand"), std::vector<std::string>{"tagged"});
  EXPECT_EQ(ids("alpha"), (std::vector<std::string>{"short", "long"}));  // bm25 favours short
  EXPECT_EQ(ids("said \"hi\""), std::vector<std::string>{"quote"});
  EXPECT_EQ(ids("NEAR(x)"), std::vector<std::string>{"quote"});
}

TEST_F(NotesSearch, BlankTextIsAnEmptyListAndNoMatchIsNoList) {
  auto blank = searchNotes(db(), "   ", 50);
  ASSERT_TRUE(blank.ok());
  // The result has two layers: ok() says the search ran, and the optional inside says whether
  // there is a list.
  ASSERT_TRUE(blank->has_value());
  EXPECT_TRUE((*blank)->empty());

  auto none = searchNotes(db(), "zebra", 50);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST_F(NotesSearch, OnlyTheFirstEightFieldsCount) {
  // The title is the eighth field, so zzz is ninth and ignored. In the next search zzz is eighth,
  // still counts, and matches nothing.
  EXPECT_EQ(ids("alpha with many other words in the title zzz"), std::vector<std::string>{"long"});
  EXPECT_TRUE(ids("alpha with many other words in the zzz").empty());
}

TEST_F(NotesSearch, HostileTextNeverFails) {
  std::string manyTerms;
  for (int i = 0; i < 10000; ++i) manyTerms += "t" + std::to_string(i) + " ";
  const std::vector<std::string> texts = {
      "\"",
      "\"\"\"",
      "NEAR(a b)",
      "a OR",
      "*",
      "title:x",
      "-",
      "&",
      "(",
      ")",
      "^a",
      "a AND",
      "{title tags}: x",
      "''",
      "\xFF\xFE",
      std::string("\0", 1),
      std::string("meet\0ing", 8),
      manyTerms,
      std::string(300, '"'),
  };
  // The check is inside ids, which expects success, so the ids found don't matter here.
  for (const std::string& text : texts) (void)ids(text);
}

TEST_F(NotesSearch, LimitsOutsideOneToHundredAreRefused) {
  for (int64_t limit : {0, 101}) {
    auto r = searchNotes(db(), "alpha", limit);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid search limit");
  }
  auto one = searchNotes(db(), "alpha", 1);
  ASSERT_TRUE(one.ok());
  // Two notes match alpha, so a single result shows that the limit was applied.
  EXPECT_EQ((*one)->size(), 1u);
}

}  // namespace
}  // namespace tarn::store
