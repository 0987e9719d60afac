// The plans of the statements the list, page, feed, revision, search and sync-record
// paths really run (captured from the connection while the store functions work),
// checked with EXPLAIN QUERY PLAN: none may walk a table that grows with the notes
// or sort such a table's rows in a temporary b-tree, so their cost stays flat at
// any number of notes. A correctness test of the plans, not a timing.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "notes_fixture.h"
#include "store/changes.h"
#include "store/sync_operations.h"
#include "store/vault_config.h"
#include "store/vault_notes.h"

namespace tarn::store {
namespace {

class QueryPlans : public testing::NotesDB {
 protected:
  // Runs work and returns the distinct statements it ran.
  std::set<std::string> statementsOf(const std::function<void()>& work) {
    std::set<std::string> seen;
    db().traceStatements([&](std::string_view sql) { seen.emplace(sql); });
    work();
    db().traceStatements(nullptr);
    return seen;
  }

  std::vector<std::string> plan(const std::string& sql) {
    std::vector<std::string> details;
    auto conn = db().conn();
    Status st = conn.prepare("EXPLAIN QUERY PLAN " + sql).each([&](const Stmt& s) {
      details.push_back(s.text(3));
    });
    EXPECT_TRUE(st.ok()) << sql << ": " << st.error().message();
    return details;
  }

  // What is wrong with a plan step, or "" when nothing is. A step may seek an index
  // (SEARCH), walk an index in its order under a LIMIT (page 1 of the list: SCAN ...
  // USING INDEX), or look a MATCH or a rowid up in the full-text table; never scan a
  // table whole, and never sort rows in a temporary b-tree.
  static std::string fault(const std::string& sql, const std::string& step) {
    if (step.find("TEMP B-TREE") != std::string::npos) return "sorts in a temporary b-tree";
    // A MIN or MAX under a WHERE that no index serves reads "SEARCH t" with no index
    // named, yet walks every row.
    if (step.rfind("SEARCH ", 0) == 0)
      return step.find(" USING ") != std::string::npos ? "" : "searches without an index";
    if (step.rfind("SCAN ", 0) != 0) return "";
    // The full-text table names its lookup after "INDEX 0:": M for a MATCH, = for a
    // rowid; nothing means a walk over every row.
    if (const size_t at = step.find("VIRTUAL TABLE INDEX 0:"); at != std::string::npos) {
      const std::string lookup = step.substr(at + 22);
      return lookup.find_first_of("M=") != std::string::npos ? "" : "scans the full-text table";
    }
    if (step.find("USING INDEX") != std::string::npos ||
        step.find("USING COVERING INDEX") != std::string::npos)
      return sql.find("LIMIT") != std::string::npos ? "" : "walks a whole index";
    if (step == "SCAN CONSTANT ROW") return "";
    return "scans a table";
  }

  void expectFlat(const std::string& path, const std::set<std::string>& statements) {
    EXPECT_FALSE(statements.empty()) << path;
    for (const std::string& sql : statements) {
      if (sql.rfind("BEGIN", 0) == 0 || sql.rfind("COMMIT", 0) == 0 ||
          sql.rfind("ROLLBACK", 0) == 0 || sql.rfind("PRAGMA", 0) == 0)
        continue;
      for (const std::string& step : plan(sql)) {
        const std::string wrong = fault(sql, step);
        EXPECT_EQ(wrong, "") << path << ": " << sql << "\n  step: " << step;
      }
    }
  }

  Status inTx(const std::function<Status(Tx&)>& fn) {
    auto tx = db().begin();
    if (!tx.ok()) return tx.error();
    TARN_TRY(fn(*tx));
    return tx->commit();
  }

  void SetUp() override {
    NotesDB::SetUp();
    // Enough rows that the planner sees real tables, and pages deep in them.
    for (int i = 0; i < 300; ++i) {
      const std::string id = "note-" + std::to_string(1000 + i);
      save(id, "title " + std::to_string(i), i % 3 == 0 ? "work,home" : "misc",
           "2025-03-01T09:" + std::to_string(10 + i % 50) + ":00Z");
    }
    // No ANALYZE: the server never runs it, so the plans must hold without statistics.
    remove("note-1000");
  }
};

TEST_F(QueryPlans, ListAndPagePathsSeekTheirPage) {
  auto first = listNotesPage(db(), "", "", 50);
  ASSERT_TRUE(first.ok());
  const std::string cursor = first->nextCursor;
  expectFlat("first page", statementsOf([&] { ASSERT_TRUE(listNotesPage(db(), "", "", 50).ok()); }));
  expectFlat("deep page",
             statementsOf([&] { ASSERT_TRUE(listNotesPage(db(), "", cursor, 50).ok()); }));
  expectFlat("one note", statementsOf([&] { ASSERT_TRUE(getNote(db(), "note-1001").ok()); }));
  // The plan walks the listing index in order, so no sort happens at any size.
  for (const std::string& step :
       plan(*statementsOf([&] { ASSERT_TRUE(listNotes(db(), "").ok()); }).begin()))
    EXPECT_EQ(step.find("TEMP B-TREE"), std::string::npos) << step;
}

TEST_F(QueryPlans, TheFeedSeeksFromItsSequence) {
  expectFlat("feed", statementsOf([&] {
               ASSERT_TRUE(listSyncChanges(db(), 0, 100).ok());
               ASSERT_TRUE(listSyncChanges(db(), 150, 100).ok());
               ASSERT_TRUE(latestSyncSequence(db()).ok());
             }));
}

TEST_F(QueryPlans, RevisionChecksAndWritesTouchOnlyTheirNote) {
  expectFlat("revision checks", statementsOf([&] {
               int64_t current = 0;
               ASSERT_TRUE(inTx([&](Tx& tx) {
                             (void)checkNoteRevisionTx(tx, "note-1001", 1, current);
                             (void)checkNoteRevisionTx(tx, "note-1000", 0, current);
                             (void)checkNoteRevisionTx(tx, "never-seen", 0, current);
                             return okStatus();
                           }).ok());
               ASSERT_TRUE(currentNoteRevision(db(), "note-1000").ok());
             }));
  expectFlat("create, save, pin, delete", statementsOf([&] {
               ASSERT_TRUE(inTx([&](Tx& tx) -> Status {
                             TARN_TRY(upsertNoteTx(tx, "fresh", "t", "fresh.md", "a",
                                                   "2025-04-01T00:00:00Z"));
                             TARN_TRY(upsertNoteTx(tx, "note-1002", "title 2", "note-1002.md",
                                                   "misc", "2025-04-01T00:00:00Z"));
                             TARN_TRY(upsertNoteTx(tx, "note-1004", "renamed", "note-1004.md",
                                                   "misc,new", "2025-04-01T00:00:00Z"));
                             auto order = nextPinOrderTx(tx);
                             TARN_TRY(order);
                             TARN_TRY(setNotePinTx(tx, "note-1005", true, *order,
                                                   "2025-04-01T00:00:00Z"));
                             TARN_TRY(deleteNoteTx(tx, "note-1006", "2025-04-01T00:00:00Z"));
                             return compactSyncChangesTx(tx);
                           }).ok());
             }));
}

TEST_F(QueryPlans, SearchLooksTermsUpInTheFullTextIndex) {
  // Ranking must order every match, so only the matches may be sorted: the plan
  // finds them through MATCH and reaches each note by its rowid, the search row's key.
  const auto statements =
      statementsOf([&] { ASSERT_TRUE(searchNotes(db(), "title 1", 50).ok()); });
  ASSERT_EQ(statements.size(), 1u);
  const auto steps = plan(*statements.begin());
  ASSERT_GE(steps.size(), 2u);
  EXPECT_NE(steps[0].find("VIRTUAL TABLE INDEX 0:M"), std::string::npos) << steps[0];
  EXPECT_NE(steps[1].find("SEARCH n USING INTEGER PRIMARY KEY (rowid=?)"), std::string::npos)
      << steps[1];
}

TEST_F(QueryPlans, TheSyncRecordIsReachedByItsKeys) {
  expectFlat("sync record", statementsOf([&] {
               auto conn = db().conn();
               ASSERT_TRUE(syncDeviceSequence(conn, "dev").ok());
               ASSERT_TRUE(findSyncOperation(conn, "dev", 1).ok());
               ASSERT_TRUE(syncOperationIDUsed(conn, "dev", "op").ok());
             }));
  expectFlat("sync record writes", statementsOf([&] {
               ASSERT_TRUE(inTx([&](Tx& tx) -> Status {
                             SyncOperationRecord r{"dev", 1, "op", "noop", "{}", "{}",
                                                   "2025-04-01T00:00:00Z"};
                             TARN_TRY(insertSyncOperationTx(tx, r));
                             TARN_TRY(compactSyncOperationPayloadsTx(tx, nullptr, 0));
                             TARN_TRY(compactSyncOperationAcknowledgementsTx(tx, 0));
                             return setSyncDeviceSequenceTx(tx, "dev", 1);
                           }).ok());
             }));
}

TEST_F(QueryPlans, VaultPathsSeekTheirRows) {
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(inTx([&](Tx& tx) -> Status {
                  TARN_TRY(upsertVaultNoteTx(tx, "vault-" + std::to_string(1000 + i), "{}", "f",
                                             1, "2025-03-01T09:" + std::to_string(10 + i % 50) +
                                                    ":00Z"));
                  return okStatus();
                }).ok());
  }
  auto first = listVaultNotes(db(), "", "", 50);
  ASSERT_TRUE(first.ok() && first->size() == 50);
  const VaultNote last = first->back();
  expectFlat("vault pages", statementsOf([&] {
               ASSERT_TRUE(listVaultNotes(db(), "", "", 50).ok());
               ASSERT_TRUE(listVaultNotes(db(), last.updatedAt, last.id, 50).ok());
               ASSERT_TRUE(getVaultNote(db(), "vault-1001").ok());
               ASSERT_TRUE(getVaultConfig(db()).ok());
               ASSERT_TRUE(getVaultMode(db()).ok());
             }));
  expectFlat("vault writes", statementsOf([&] {
               ASSERT_TRUE(inTx([&](Tx& tx) -> Status {
                             int64_t current = 0;
                             (void)checkVaultRevisionTx(tx, "vault-1001", 1, current);
                             (void)checkVaultRevisionTx(tx, "never-seen", 0, current);
                             TARN_TRY(upsertVaultNoteTx(tx, "vault-1002", "{}", "f", 1,
                                                        "2025-04-01T00:00:00Z"));
                             TARN_TRY(upsertVaultNoteTx(tx, "vault-new", "{}", "f", 1,
                                                        "2025-04-01T00:00:00Z"));
                             TARN_TRY(deleteVaultNoteTx(tx, "vault-1003", "2025-04-01T00:00:00Z"));
                             return okStatus();
                           }).ok());
             }));
}

}  // namespace
}  // namespace tarn::store
