// The encrypted notes' index: paging by (updated_at, id) with its limit rule, the
// revision test with its fall-back to the change feed, and the writes that keep
// revisions and the feed in step.
#include "store/vault_notes.h"

#include <gtest/gtest.h>

#include <set>

#include "notes_fixture.h"

namespace tarn::store {
namespace {

// Each write helper runs in a transaction of its own and commits on success, so the next call in a
// test sees its effect.
class VaultNotes : public testing::NotesDB {
 protected:
  // Returns the new revision, or -1 on failure, a value no test here expects. The filename keeps
  // the literal 1 whatever epoch is passed, which is why a note saved with epoch 4 is still
  // expected under "vault/1/".
  int64_t upsert(const std::string& id, const std::string& now, const std::string& summary = "{}",
                 int64_t epoch = 1) {
    auto tx = db().begin();
    EXPECT_TRUE(tx.ok());
    auto revision = upsertVaultNoteTx(*tx, id, summary, "vault/1/" + id, epoch, now);
    EXPECT_TRUE(revision.ok()) << revision.error().message();
    EXPECT_TRUE(tx->commit().ok());
    return revision.ok() ? *revision : -1;
  }

  // Hands the Result back unchecked so that tests can examine failures too. A failed delete leaves
  // its transaction uncommitted.
  Result<int64_t> removeVault(const std::string& id, const std::string& now) {
    auto tx = db().begin();
    EXPECT_TRUE(tx.ok());
    auto revision = deleteVaultNoteTx(*tx, id, now);
    if (revision.ok()) {
      EXPECT_TRUE(tx->commit().ok());
    }
    return revision;
  }

  // The check's verdict and the revision it reports.
  std::pair<std::string, int64_t> check(const std::string& id, int64_t base) {
    auto tx = db().begin();
    EXPECT_TRUE(tx.ok());
    // Starts at -1 so that a check which never sets it differs from one reporting 0 for an unknown
    // ID.
    int64_t current = -1;
    Status st = checkVaultRevisionTx(*tx, id, base, current);
    // The transaction is dropped without a commit, since nothing was written. An error other than
    // a conflict returns its message as the verdict, which then appears in the failed comparison.
    if (st.ok()) return {"ok", current};
    return {st.error().is(ErrorKind::RevisionConflict) ? "conflict" : st.error().message(),
            current};
  }

  std::vector<std::string> page(const std::string& time, const std::string& id, int64_t limit) {
    auto notes = listVaultNotes(db(), time, id, limit);
    EXPECT_TRUE(notes.ok()) << notes.error().message();
    std::vector<std::string> ids;
    if (notes.ok())
      for (const auto& n : *notes) ids.push_back(n.id);
    return ids;
  }
};

// Three notes share 10:00 and are inserted as a, c, b, so the expected c, b, a can come only from
// the ID order, not from insertion. The notes at 11:00 and 09:00 are inserted last and in the
// wrong order for the same reason.
TEST_F(VaultNotes, PagesByTimeThenIDDescending) {
  upsert("a", "2025-03-01T10:00:00Z");
  upsert("c", "2025-03-01T10:00:00Z");
  upsert("b", "2025-03-01T10:00:00Z");
  upsert("z", "2025-03-01T09:00:00Z");
  upsert("y", "2025-03-01T11:00:00Z");
  using V = std::vector<std::string>;
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(page("", "", 10), (V{"y", "c", "b", "a", "z"}));
  // An empty cursor time starts from the top whatever the cursor ID says.
  EXPECT_EQ(page("", "b", 2), (V{"y", "c"}));
  // A cursor between two notes of one time continues with the smaller ID.
  EXPECT_EQ(page("2025-03-01T10:00:00Z", "c", 10), (V{"b", "a", "z"}));
  // No note is called "bb": the cursor is a position to compare with, not a row to look up. "b"
  // sorts below "bb", so it is still on the page.
  EXPECT_EQ(page("2025-03-01T10:00:00Z", "bb", 10), (V{"b", "a", "z"}));
  // With the 10:00 group used up, the page goes on to the next older time.
  EXPECT_EQ(page("2025-03-01T10:00:00Z", "a", 10), (V{"z"}));
  EXPECT_EQ(page("2025-03-01T09:00:00Z", "z", 10), V{});
}

// There are 502 notes, one more than the largest accepted limit, so a page of 501 shows the limit
// at work and not the end of the data.
TEST_F(VaultNotes, PageLimitRule) {
  for (int i = 0; i < 502; ++i) upsert("n" + std::to_string(1000 + i), "2025-03-01T10:00:00Z");
  EXPECT_EQ(page("", "", 501).size(), 501u);
  EXPECT_EQ(page("", "", 1).size(), 1u);
  for (int64_t limit : {int64_t{0}, int64_t{-1}, int64_t{502}}) {
    std::set<std::string> statements;
    // Records each SQL statement, to show that a bad limit is refused before the database is asked
    // anything.
    db().traceStatements([&](std::string_view sql) { statements.emplace(sql); });
    auto notes = listVaultNotes(db(), "", "", limit);
    // Detached before the assertions, because the callback refers to a set local to this iteration
    // and ASSERT_FALSE may leave the test early.
    db().traceStatements(nullptr);
    ASSERT_FALSE(notes.ok()) << limit;
    EXPECT_EQ(notes.error().message(), "invalid vault note page limit");
    EXPECT_TRUE(statements.empty()) << "queried with limit " << limit;
  }
}

// Two upserts put "kept" at revision 2; one upsert and a delete put the tombstone of "gone" at 2
// as well. A base passes only if it equals the current revision of a live note, or is 0 for an ID
// never seen.
TEST_F(VaultNotes, RevisionCheckForNewExistingAndDeletedIDs) {
  upsert("kept", "2025-03-01T10:00:00Z");
  upsert("kept", "2025-03-01T10:05:00Z");
  upsert("gone", "2025-03-01T10:00:00Z");
  ASSERT_TRUE(removeVault("gone", "2025-03-01T10:10:00Z").ok());
  struct Case {
    const char* id;
    int64_t base;
    std::string verdict;
    int64_t current;
  } cases[] = {
      {"new", 0, "ok", 0},        {"new", 1, "conflict", 0},
      {"kept", 2, "ok", 2},       {"kept", 1, "conflict", 2},
      {"kept", 0, "conflict", 2}, {"kept", 3, "conflict", 2},
      // A deleted ID conflicts for ever, even at the tombstone's own revision.
      {"gone", 0, "conflict", 2}, {"gone", 1, "conflict", 2},
      {"gone", 2, "conflict", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " base " + std::to_string(c.base));
    const auto [verdict, current] = check(c.id, c.base);
    EXPECT_EQ(verdict, c.verdict);
    // The current revision is reported on a conflict as well, 0 if the ID has none.
    EXPECT_EQ(current, c.current);
  }
}

TEST_F(VaultNotes, UpsertKeepsCreationAndPinAndAppendsTheChange) {
  EXPECT_EQ(upsert("n", "2025-03-01T10:00:00Z", R"({"v":1})", 1), 1);
  {
    auto conn = db().conn();
    // The pin is set by direct SQL because the upsert has no argument for it.
    ASSERT_TRUE(conn.exec("UPDATE vault_notes SET pinned = 1, pin_order = 7 WHERE id = 'n'").ok());
  }
  EXPECT_EQ(upsert("n", "2025-03-02T10:00:00Z", R"({"v":1, "x":2})", 4), 2);
  auto note = getVaultNote(db(), "n");
  ASSERT_TRUE(note.ok());
  // The summary comes back character for character, including the space after the comma, so it is
  // not re-serialised on the way.
  EXPECT_EQ(note->summary, R"({"v":1, "x":2})");
  EXPECT_EQ(note->filename, "vault/1/n");
  EXPECT_TRUE(note->pinned);
  EXPECT_EQ(note->pinOrder, 7);
  EXPECT_EQ(note->createdAt, "2025-03-01T10:00:00Z");
  EXPECT_EQ(note->updatedAt, "2025-03-02T10:00:00Z");
  EXPECT_EQ(note->revision, 2);
  EXPECT_EQ(note->epoch, 4);
  // The feed gains one row per upsert, with deleted = 0 and the time that was passed in.
  EXPECT_EQ(testing::queryTexts(db(), "SELECT revision || ' ' || deleted || ' ' || changed_at "
                                      "FROM sync_changes WHERE note_id = 'n' ORDER BY sequence"),
            (std::vector<std::string>{"1 0 2025-03-01T10:00:00Z", "2 0 2025-03-02T10:00:00Z"}));
}

// The delete takes the next revision, 1 + 1 = 2, and records it in the feed although the note's
// row is gone.
TEST_F(VaultNotes, DeleteLeavesATombstoneAndANewRowStartsAboveIt) {
  upsert("n", "2025-03-01T10:00:00Z");
  auto tombstone = removeVault("n", "2025-03-01T11:00:00Z");
  ASSERT_TRUE(tombstone.ok());
  EXPECT_EQ(*tombstone, 2);
  EXPECT_TRUE(isNoRows(getVaultNote(db(), "n").error()));
  EXPECT_EQ(count("SELECT deleted FROM sync_changes WHERE note_id = 'n' AND revision = 2"), 1);
  // A second delete finds no row and fails; it does not add another tombstone.
  auto missing = removeVault("n", "2025-03-01T12:00:00Z");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(isNoRows(missing.error()));
  // The store does not check revisions (its callers do); a row written anyway starts
  // above the tombstone, never at 1 again.
  EXPECT_EQ(upsert("n", "2025-03-01T13:00:00Z"), 3);
}

TEST_F(VaultNotes, WritesTakeOnlyUTCTimes) {
  // The note has to exist, so that the delete below fails because of its time and not because of a
  // missing row.
  upsert("n", "2025-03-01T10:00:00Z");
  // Refused in turn: an offset other than Z, fractional seconds, and an empty string.
  for (const char* when : {"2025-03-01T12:00:00+02:00", "2025-03-01T10:00:00.5Z", ""}) {
    SCOPED_TRACE(when);
    auto tx = db().begin();
    ASSERT_TRUE(tx.ok());
    auto saved = upsertVaultNoteTx(*tx, "n", "{}", "f", 1, when);
    ASSERT_FALSE(saved.ok());
    EXPECT_TRUE(saved.error().is(ErrorKind::InvalidInput));
    auto deleted = deleteVaultNoteTx(*tx, "n", when);
    ASSERT_FALSE(deleted.ok());
    EXPECT_TRUE(deleted.error().is(ErrorKind::InvalidInput));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_changes WHERE note_id = 'n'"), 1);
}

}  // namespace
}  // namespace tarn::store
