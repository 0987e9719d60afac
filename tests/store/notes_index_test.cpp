// Note index writes: revisions, revision checks, tombstones, pins, tag and full-text
// rows, and change-feed compaction.
#include <gtest/gtest.h>

#include "notes_fixture.h"

namespace tarn::store {
namespace {

using NotesIndex = testing::NotesDB;

TEST_F(NotesIndex, UpsertCreatesThenUpdatesWithEveryIndexRow) {
  // A first save returns revision 1 and sets both times to the given timestamp. The second save
  // below passes a later one, so the two fields can be told apart.
  EXPECT_EQ(save("n1", "First", "a,b", "2025-03-01T09:30:00Z"), 1);
  auto note = getNote(db(), "n1");
  ASSERT_TRUE(note.ok());
  EXPECT_EQ(note->filename, "n1.md");
  EXPECT_EQ(note->createdAt, "2025-03-01T09:30:00Z");
  EXPECT_EQ(note->updatedAt, "2025-03-01T09:30:00Z");

  EXPECT_EQ(save("n1", "Second", "b,c", "2025-03-01T10:00:00Z"), 2);
  note = getNote(db(), "n1");
  EXPECT_EQ(note->title, "Second");
  EXPECT_EQ(note->tags, "b,c");
  EXPECT_EQ(note->createdAt, "2025-03-01T09:30:00Z");
  EXPECT_EQ(note->updatedAt, "2025-03-01T10:00:00Z");
  EXPECT_EQ(note->revision, 2);

  // The tags went from "a,b" to "b,c", so the row for a must be gone and not merely joined by c.
  EXPECT_EQ(testing::queryTexts(db(), "SELECT tag FROM note_tags WHERE note_id='n1' ORDER BY tag"),
            (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_metadata_fts WHERE note_id='n1'"), 1);
  EXPECT_EQ(testing::queryTexts(db(), "SELECT title FROM note_metadata_fts WHERE note_id='n1'"),
            std::vector<std::string>{"Second"});
  // The feed keeps one row per save instead of overwriting the last, each with its own revision
  // and time.
  EXPECT_EQ(
      testing::queryTexts(db(),
                          "SELECT revision || ':' || deleted || ':' || changed_at FROM sync_changes"
                          " WHERE note_id='n1' ORDER BY sequence"),
      (std::vector<std::string>{"1:0:2025-03-01T09:30:00Z", "2:0:2025-03-01T10:00:00Z"}));
}

TEST_F(NotesIndex, ASaveKeepingTitleAndTagsKeepsItsSearchAndTagRows) {
  save("n1", "Weekly plan", "work,home");
  save("n1", "Weekly plan", "work,home");
  // The title is unchanged but one tag is dropped, so the saves cover both the unchanged path and
  // a removal.
  save("n1", "Weekly plan", "home");
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_metadata_fts WHERE note_id='n1'"), 1);
  EXPECT_EQ(testing::queryTexts(db(), "SELECT tag FROM note_tags WHERE note_id='n1'"),
            std::vector<std::string>{"home"});
  // One word comes from the title and the other from the tags, so the search row must hold both
  // for the note to be found.
  auto found = searchNotes(db(), "weekly home", 10);
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->size(), 1u);
  // Saves that change neither title nor tags still raise the revision: three saves, revision 3.
  EXPECT_EQ(count("SELECT MAX(revision) FROM sync_changes WHERE note_id='n1'"), 3);
}

TEST_F(NotesIndex, UpsertTagRowsIgnoreRepeatedPieces) {
  save("n1", "t", "x,,x,y");
  // "x,,x,y" has four pieces; the empty one and the second x are dropped, which leaves two.
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_tags WHERE note_id='n1'"), 2);
}

TEST_F(NotesIndex, ARecreatedIDContinuesAboveItsRecordedHistory) {
  testing::execOrFail(db(),
                      "INSERT INTO sync_changes (note_id, revision, deleted, changed_at)"
                      " VALUES ('old', 7, 1, 't'), ('old', 3, 0, 't')");
  // There is no note row for this ID, so the next revision comes from the feed. It is one above
  // the highest, 7 + 1 = 8, and not one above the row inserted last, which holds 3. Restarting at
  // 1 would repeat revisions already handed out.
  EXPECT_EQ(save("old", "back", ""), 8);
}

TEST_F(NotesIndex, CheckNoteRevisionComparesWithRowOrHistory) {
  save("live", "t", "");
  save("live", "t", "");
  save("live", "t", "");  // revision 3
  save("gone", "t", "");
  for (int i = 0; i < 3; ++i) save("gone", "t", "");  // revision 4
  // A delete uses up a revision of its own: four saves, then 5 for the tombstone.
  EXPECT_EQ(remove("gone"), 5);

  struct Case {
    std::string id;
    int64_t base;
    bool conflict;
    int64_t current;
  };
  // An existing note accepts just its exact revision, and an unknown one accepts just 0. For the
  // deleted note even the tombstone's own 5 conflicts, so a stale client cannot bring it back by
  // accident.
  const std::vector<Case> cases = {
      {"live", 3, false, 3}, {"live", 2, true, 3}, {"live", 0, true, 3}, {"never", 0, false, 0},
      {"never", 5, true, 0}, {"gone", 0, true, 5}, {"gone", 5, true, 5}, {"gone", 4, true, 5},
  };
  for (const Case& c : cases) {
    auto tx = db().begin();
    ASSERT_TRUE(tx.ok());
    // The output is filled in on a conflict as well as on success, so a caller can report the real
    // revision. Starting at -1 exposes a path that leaves it unset.
    int64_t current = -1;
    Status st = checkNoteRevisionTx(*tx, c.id, c.base, current);
    EXPECT_EQ(!st.ok(), c.conflict) << c.id << " base " << c.base;
    if (!st.ok()) {
      EXPECT_TRUE(st.error().is(ErrorKind::RevisionConflict));
      EXPECT_EQ(st.error().message(), "revision conflict");
    }
    EXPECT_EQ(current, c.current) << c.id << " base " << c.base;
  }
}

TEST_F(NotesIndex, DeleteLeavesATombstoneAndNoIndexRows) {
  save("n1", "t", "a,b");
  for (int i = 0; i < 3; ++i) save("n1", "t", "a,b");  // revision 4
  EXPECT_EQ(remove("n1", "2025-04-01T00:00:00Z"), 5);

  EXPECT_TRUE(isNoRows(getNote(db(), "n1").error()));
  // The note row is gone, so this 5 comes from the recorded history.
  EXPECT_EQ(*currentNoteRevision(db(), "n1"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_tags WHERE note_id='n1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_metadata_fts WHERE note_id='n1'"), 0);
  EXPECT_EQ(testing::queryTexts(db(),
                                "SELECT revision || ':' || deleted || ':' || changed_at"
                                " FROM sync_changes ORDER BY sequence DESC LIMIT 1"),
            std::vector<std::string>{"5:1:2025-04-01T00:00:00Z"});

  // Deleting again reports "no rows" instead of writing a second tombstone.
  auto tx = db().begin();
  auto missing = deleteNoteTx(*tx, "n1", "2025-04-02T00:00:00Z");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(isNoRows(missing.error()));
}

TEST_F(NotesIndex, PinChangesStepTheRevisionButNotTheUpdateTime) {
  save("a", "t", "", "2025-01-01T00:00:00Z");
  save("b", "t", "", "2025-01-01T00:00:00Z");
  {
    auto tx = db().begin();
    ASSERT_TRUE(tx.ok());
    EXPECT_EQ(*nextPinOrderTx(*tx), 1);
    // Orders are handed out as one above the highest in use: a gets 1, b gets 2, then a is pinned
    // again and gets 3. Each call also steps that note's revision, from 1 to 2 and, for a, to 3.
    EXPECT_EQ(*setNotePinTx(*tx, "a", true, *nextPinOrderTx(*tx), "2025-02-01T00:00:00Z"), 2);
    EXPECT_EQ(*nextPinOrderTx(*tx), 2);
    EXPECT_EQ(*setNotePinTx(*tx, "b", true, *nextPinOrderTx(*tx), "2025-02-01T00:00:00Z"), 2);
    // Pinning an already pinned note moves it to the end.
    EXPECT_EQ(*setNotePinTx(*tx, "a", true, *nextPinOrderTx(*tx), "2025-02-01T00:00:00Z"), 3);
    auto a = getNote(*tx, "a");
    EXPECT_TRUE(a->pinned);
    EXPECT_EQ(a->pinOrder, 3);
    EXPECT_EQ(a->updatedAt, "2025-01-01T00:00:00Z");
    // The order passed with an unpin is ignored; 99 goes in and 0 is stored, so an unpinned note
    // leaves no stale order behind.
    EXPECT_EQ(*setNotePinTx(*tx, "b", false, 99, "2025-02-01T00:00:00Z"), 3);
    EXPECT_EQ(getNote(*tx, "b")->pinOrder, 0);
    EXPECT_TRUE(isNoRows(setNotePinTx(*tx, "none", true, 1, "t").error()));
    ASSERT_TRUE(tx->commit().ok());
  }

  // A save keeps the pin.
  save("a", "edited", "");
  EXPECT_TRUE(getNote(db(), "a")->pinned);
  EXPECT_EQ(getNote(db(), "a")->pinOrder, 3);
  // One change each for the first save, the two pins and the last save: 1 + 2 + 1 = 4.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_changes WHERE note_id='a'"), 4);
}

TEST_F(NotesIndex, PinningTheNoteASaveCreatesAddsNoRevision) {
  {
    auto tx = db().begin();
    ASSERT_TRUE(upsertNoteTx(*tx, "n", "t", "n.md", "", "t").ok());
    // Unlike setNotePinTx, this leaves the revision alone. It runs in the transaction that created
    // the note, so the creation and the pin appear as a single revision 1.
    ASSERT_TRUE(pinCreatedNoteTx(*tx, "n", 1).ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  auto n = getNote(db(), "n");
  EXPECT_TRUE(n->pinned);
  EXPECT_EQ(n->pinOrder, 1);
  EXPECT_EQ(n->revision, 1);
}

TEST_F(NotesIndex, TheFeedKeepsTheLatest100000Sequences) {
  // Fills the feed exactly to its limit in one statement, with sequences 1 to 100,000, so that a
  // single save is enough to trigger compaction.
  testing::execOrFail(db(), R"sql(
    WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 100000)
    INSERT INTO sync_changes (sequence, note_id, revision, deleted, changed_at)
      SELECT i, 'h' || i, 1, 0, 't' FROM s;)sql");
  save("n", "t", "");  // sequence 100,001
  // The new row is 100,001, so the lowest sequence kept is 100,001 - 100,000 + 1 = 2; just
  // sequence 1 is dropped.
  EXPECT_EQ(count("SELECT MIN(sequence) FROM sync_changes"), 2);
  EXPECT_EQ(count("SELECT MAX(sequence) FROM sync_changes"), 100001);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_changes"), 100000);
}

// Full-text rows are found by the note's rowid, but rows that do not follow that key
// (an older build's, or after a VACUUM renumbered the notes) must still be replaced
// and removed, and a key already taken must not clash.
TEST_F(NotesIndex, FullTextRowsStayOnePerNoteWhateverTheirRowid) {
  save("a", "alpha", "");
  testing::execOrFail(db(),
                      "DELETE FROM note_metadata_fts WHERE note_id = 'a';"
                      "INSERT INTO note_metadata_fts (rowid, note_id, title, tags)"
                      " VALUES (2, 'a', 'alpha', '');");
  save("b", "beta", "");  // its own rowid (2) is taken by a's row
  save("a", "alpha two", "");
  // Saving b must not overwrite a's row at rowid 2, and saving a must replace its misplaced row
  // instead of adding another. Two rows for two notes shows both.
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_metadata_fts"), 2);
  EXPECT_EQ(testing::queryTexts(db(), "SELECT title FROM note_metadata_fts ORDER BY note_id"),
            (std::vector<std::string>{"alpha two", "beta"}));

  // A save that keeps title and tags still repairs a row that is not under its key.
  testing::execOrFail(db(),
                      "DELETE FROM note_metadata_fts WHERE note_id = 'a';"
                      "INSERT INTO note_metadata_fts (rowid, note_id, title, tags)"
                      " VALUES (7, 'a', 'alpha two', '');");
  save("a", "alpha two", "");
  // The first save repairs the row at 7; the second starts from the repaired state and must not
  // add a duplicate.
  save("a", "alpha two", "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_metadata_fts WHERE note_id = 'a'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_metadata_fts"), 2);
  remove("b");
  remove("a");
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_metadata_fts"), 0);
}

TEST_F(NotesIndex, TagsDifferingInCaseAreDistinct) {
  save("upper", "t", "Work", "2025-01-01T00:00:00Z");
  save("lower", "t", "work,zeta,alpha", "2025-01-02T00:00:00Z");
  auto tags = listTags(db());
  ASSERT_TRUE(tags.ok());
  // The list is ordered without regard to case, with "Work" ahead of "work". Plain byte order
  // would put "Work" before "alpha".
  EXPECT_EQ(*tags, (std::vector<std::string>{"alpha", "Work", "work", "zeta"}));

  // The filter compares case exactly, so the note tagged "work" is left out. An empty filter, used
  // below, returns all notes.
  auto upper = listNotes(db(), "Work");
  ASSERT_EQ(upper->size(), 1u);
  EXPECT_EQ(upper->front().id, "upper");
  auto all = listNotes(db(), "");
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->front().id, "lower");  // newest first
  EXPECT_TRUE(listNotes(db(), "none")->empty());
}

}  // namespace
}  // namespace tarn::store
