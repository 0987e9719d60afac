// Keyset pages over (updated_at, id) and their opaque cursors.
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "notes_fixture.h"

namespace tarn::store {
namespace {

using NotesPaging = testing::NotesDB;

// Exercises paging from both ends: what a page returns and what the cursor it hands back may
// contain. Pages run newest first, with the larger id first when times are equal, and each page's
// cursor is passed unchanged into the next call until an empty one ends the walk. A full page that
// takes the last note must return an empty cursor, or callers would fetch a needless empty page.
// Bad limits and bad cursors come back as errors with fixed messages, not as empty pages.
TEST_F(NotesPaging, EqualTimesAreOrderedByIDDescending) {
  save("a", "t", "", "2025-01-01T00:00:00Z");
  save("b", "t", "", "2025-01-01T00:00:00Z");
  auto first = listNotesPage(db(), "", "", 1);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->notes.size(), 1u);
  EXPECT_EQ(first->notes[0].id, "b");
  ASSERT_FALSE(first->nextCursor.empty());

  auto second = listNotesPage(db(), "", first->nextCursor, 1);
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->notes.size(), 1u);
  EXPECT_EQ(second->notes[0].id, "a");
  EXPECT_TRUE(second->nextCursor.empty());  // exactly the remaining count
}

TEST_F(NotesPaging, WalkingAllPagesVisitsEveryNoteOnceInOrder) {
  for (int i = 0; i < 250; ++i) {
    // Ten notes share each second; every third note carries the tag.
    const std::string ts =
        "2025-01-01T00:" + std::string(i / 10 < 10 ? "0" : "") + std::to_string(i / 10) + ":00Z";
    // Ids all have the same width, n1000 to n1249, so comparing them as text agrees with comparing
    // them as numbers. i runs from 0 to 249, and i % 3 == 0 holds 84 times, which is the count
    // expected for "keep".
    save("n" + std::to_string(1000 + i), "t", i % 3 == 0 ? "keep" : "other", ts);
  }
  // The empty tag means no filter.
  for (const std::string tag : {"", "keep"}) {
    std::vector<Note> all;
    std::string cursor;
    int pages = 0;
    do {
      auto page = listNotesPage(db(), tag, cursor, 100);
      ASSERT_TRUE(page.ok()) << page.error().message();
      all.insert(all.end(), page->notes.begin(), page->notes.end());
      cursor = page->nextCursor;
      ++pages;
    } while (!cursor.empty());
    const size_t want = tag.empty() ? 250u : 84u;
    ASSERT_EQ(all.size(), want) << "tag " << tag;
    // 250 notes at 100 a page make 100, 100 and 50; the 84 tagged ones fit on one page.
    EXPECT_EQ(pages, tag.empty() ? 3 : 1);
    for (size_t i = 1; i < all.size(); ++i) {
      // Both comparisons are strict, so a note returned twice in a row fails here too. Together
      // with the exact count above, this rules out skips and repeats at page borders.
      const bool ordered = all[i - 1].updatedAt > all[i].updatedAt ||
                           (all[i - 1].updatedAt == all[i].updatedAt && all[i - 1].id > all[i].id);
      EXPECT_TRUE(ordered) << all[i - 1].id << " before " << all[i].id;
    }
  }
}

TEST_F(NotesPaging, LimitsOutsideOneToHundredAreRefused) {
  for (int64_t limit : {0, -1, 101}) {
    auto page = listNotesPage(db(), "", "", limit);
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error().message(), "invalid page limit");
  }
  // 100 itself is allowed, and a database without notes still gives a successful page.
  EXPECT_TRUE(listNotesPage(db(), "", "", 100).ok());
}

TEST_F(NotesPaging, UndecodableCursorsAreInvalidNotCrashes) {
  save("a", "t", "");
  const std::vector<std::string> cursors = {
      "not base64!",
      base64URLEncode("2025-01-01T00:00:00Z") + "=",               // padding
      base64URLEncode("2025-01-01T00:00:00Zabc"),                  // no NUL
      base64URLEncode(std::string("2025-01-01T00:00:00Z\0", 21)),  // empty id
      base64URLEncode(std::string("\0abc", 4)),                    // empty time
      base64Encode(std::string("a\0b/?", 5)),                      // the other alphabet
      std::string("\0", 1),
  };
  for (const std::string& cursor : cursors) {
    auto page = listNotesPage(db(), "", cursor, 10);
    ASSERT_FALSE(page.ok()) << cursor;
    EXPECT_EQ(page.error().message(), "invalid cursor");
    EXPECT_TRUE(page.error().is(ErrorKind::InvalidInput));
  }
}

TEST_F(NotesPaging, CursorsCarryTimeAndIDAsBoundValues) {
  auto decoded = decodeNoteCursor(encodeNoteCursor("2025-01-01T00:00:00Z", "x"));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->updatedAt, "2025-01-01T00:00:00Z");
  EXPECT_EQ(decoded->id, "x");
  // The id part may hold anything, a second NUL included; it only ever binds.
  save("a", "t", "", "2025-01-01T00:00:00Z");
  auto page =
      listNotesPage(db(), "", encodeNoteCursor("9999", std::string("z' OR 1=1 --\0x", 15)), 10);
  // "9999" sorts after the saved note's time as text, so the note lies past the cursor whatever
  // the id part says.
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->notes.size(), 1u);
}

}  // namespace
}  // namespace tarn::store
