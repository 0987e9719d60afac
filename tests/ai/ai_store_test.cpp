// The AI configuration tables and the usage ledger: the 32-configuration limit,
// revision checks, the checked flag, the default rules and the consumption of a test.
#include <gtest/gtest.h>

#include "ai/provider/debug_log.h"
#include "store/ai_configurations.h"
#include "store/ai_usage.h"
#include "store/migrations.h"
#include "store/store_fixture.h"

namespace tarn::store {
namespace {

using testing::ScratchDir;

// GoogleTest builds a new fixture object for each test, so every test starts with its own newly
// initialised database and no rows from another test.
class AIStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::openDB(dir_.file("tarn.db"));
    ASSERT_TRUE(db_);
    ASSERT_TRUE(initDB(*db_, dir_.file("tarn.db")).ok());
  }

  // Builds the record in memory only. Name and key are derived from the ID, so a test can tell
  // which record's values came back.
  AIConfigurationRecord record(const std::string& id) {
    AIConfigurationRecord c;
    c.id = id;
    c.name = "Local " + id;
    c.url = "http://127.0.0.1:11434/v1";
    c.model = "llama3";
    c.key = "secret-" + id;
    return c;
  }

  // Saves without a usage ID, so a checked record gets its flag without consuming a test. Returns
  // the row as read back, because updates and checks need the revision the store assigned; if
  // reading fails, the expectation is recorded and the unsaved record is returned.
  AIConfigurationRecord create(const std::string& id, bool checked = false) {
    AIConfigurationRecord c = record(id);
    c.checked = checked;
    Status st = saveAIConfiguration(*db_, c, SaveMode::Create, std::nullopt);
    EXPECT_TRUE(st.ok()) << st.error().message();
    auto stored = AIConfiguration(*db_, id);
    EXPECT_TRUE(stored.ok());
    return stored.ok() ? *stored : c;
  }

  // A finished usage row of the given kind and outcome.
  void usage(const std::string& id, std::string_view kind, std::string_view outcome) {
    AIUsageStart start;
    start.id = id;
    // A placeholder configuration ID and provider name, which a save that consumes this row is
    // expected to overwrite with the real ones.
    start.configurationID = "draft_" + id;
    start.providerName = "New configuration";
    start.modelID = "llama3";
    start.kind = std::string(kind);
    start.startedAt = std::chrono::system_clock::now();
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(startAIUsage(*db_, start).ok());
    ASSERT_TRUE(finishAIUsage(*db_, id, outcome, start.startedAt, 5, {}).ok());
  }

  // Gives "" when no configuration is the default, which some tests expect. It stops at the first
  // match, so it cannot show that the default is unique.
  std::string defaultID() {
    auto all = AIConfigurations(*db_);
    EXPECT_TRUE(all.ok());
    for (const auto& c : *all)
      if (c.isDefault) return c.id;
    return "";
  }

  // Declared before db_, so it is destroyed after it: the database handle goes first, then the
  // directory its file is in.
  ScratchDir dir_;
  std::unique_ptr<DB> db_;
};

TEST_F(AIStoreTest, CreatesListsInInsertionOrderAndRefusesThe33rd) {
  // The IDs count down, from "c100" at i = 0 to "c69" at i = 31, so that insertion order and ID
  // order differ.
  for (int i = 0; i < kMaxAIConfigurations; ++i) create("c" + std::to_string(100 - i));
  auto all = AIConfigurations(*db_);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 32u);
  // Insertion order, not ID order.
  EXPECT_EQ((*all)[0].id, "c100");
  // This is the end that tells the two orders apart: "c100" also sorts first as text, but a list
  // sorted by ID would end with "c99".
  EXPECT_EQ((*all)[31].id, "c69");
  EXPECT_EQ((*all)[0].revision, 1);
  EXPECT_EQ((*all)[0].key, "secret-c100");
  EXPECT_FALSE((*all)[0].isDefault);

  Status extra = saveAIConfiguration(*db_, record("c33"), SaveMode::Create, std::nullopt);
  ASSERT_FALSE(extra.ok());
  EXPECT_EQ(extra.error().message(), "at most 32 AI configurations are supported");
  // The refused record must not have been stored either.
  EXPECT_EQ(AIConfiguration(*db_, "c33").error().kind(), ErrorKind::NotFound);
}

TEST_F(AIStoreTest, UpdateNeedsTheStoredRevisionAndReplacesTheModelRow) {
  AIConfigurationRecord c = create("a", /*checked=*/true);
  c.name = "Renamed";
  c.model = "qwen";
  c.checked = false;
  // c carries revision 1 from create. The save raises the stored revision to 2 but leaves c at 1,
  // which makes the next save with c stale.
  ASSERT_TRUE(saveAIConfiguration(*db_, c, SaveMode::Update, std::nullopt).ok());
  auto stored = AIConfiguration(*db_, "a");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->revision, 2);
  EXPECT_EQ(stored->model, "qwen");
  EXPECT_FALSE(stored->checked);

  // The same base revision again: a conflict, nothing changed.
  c.name = "Stale";
  Status stale = saveAIConfiguration(*db_, c, SaveMode::Update, std::nullopt);
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(stale.error().is(ErrorKind::RevisionConflict));
  EXPECT_EQ(AIConfiguration(*db_, "a")->name, "Renamed");

  // The model name is kept in its own table, so the count shows that "qwen" took the place of
  // "llama3" and was not added beside it.
  Conn conn = db_->conn();
  int64_t models = 0;
  ASSERT_TRUE(conn.prepare("SELECT COUNT(*) FROM ai_models WHERE configuration_id = 'a'")
                  .one([&](const Stmt& s) { models = s.int64(0); })
                  .ok());
  EXPECT_EQ(models, 1);
}

TEST_F(AIStoreTest, ConsumingATestChecksOnceAndMakesTheFirstCheckedTheDefault) {
  usage("u1", kUsageKindTest, kUsageSuccess);
  AIConfigurationRecord first = record("first");
  first.checked = true;
  // Passing "u1" consumes the test in the same save. The usage row then changes from a test of
  // "draft_u1" to a check of "first", under the configuration's own name.
  ASSERT_TRUE(saveAIConfiguration(*db_, first, SaveMode::Create, "u1").ok());
  EXPECT_EQ(defaultID(), "first");
  auto row = AIUsage(*db_, "u1");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->start.kind, "check");
  EXPECT_EQ(row->start.configurationID, "first");
  EXPECT_EQ(row->start.providerName, "Local first");

  // The same test again: refused, and the whole save is undone.
  Status reused = saveAIConfiguration(*db_, record("second"), SaveMode::Create, "u1");
  ASSERT_FALSE(reused.ok());
  EXPECT_EQ(reused.error().message(), "configuration test already used; test it again");
  EXPECT_EQ(AIConfiguration(*db_, "second").error().kind(), ErrorKind::NotFound);

  // A failed test, or a check of a row that is not a test, is not consumable either.
  usage("u2", kUsageKindTest, kUsageFailed);
  // The ID "second" is still free, because the earlier save was undone, so a duplicate ID cannot
  // be the cause of this refusal.
  EXPECT_FALSE(saveAIConfiguration(*db_, record("second"), SaveMode::Create, "u2").ok());

  // A later successful test does not move the default, even after it was cleared:
  // only the first check ever sets it.
  usage("u3", kUsageKindTest, kUsageSuccess);
  {
    // The inner scope releases this connection before the save below runs.
    Conn conn = db_->conn();
    ASSERT_TRUE(conn.exec("UPDATE ai_configurations SET is_default = 0").ok());
  }
  AIConfigurationRecord third = record("third");
  third.checked = true;
  ASSERT_TRUE(saveAIConfiguration(*db_, third, SaveMode::Create, "u3").ok());
  // The save with "u3" succeeded and "third" is checked, yet no default appears.
  EXPECT_EQ(defaultID(), "");
}

TEST_F(AIStoreTest, CheckAndUncheckFollowTheRevision) {
  AIConfigurationRecord c = create("a");
  AIConfigurationRecord stale = c;
  // Despite its name, this revision is one ahead of the stored one: any mismatch counts here, not
  // just an older number.
  stale.revision = c.revision + 1;
  Status conflict = checkAIConfiguration(*db_, stale);
  ASSERT_FALSE(conflict.ok());
  EXPECT_TRUE(conflict.error().is(ErrorKind::RevisionConflict));
  // An unknown ID is reported as NotFound, not as a revision conflict.
  EXPECT_TRUE(checkAIConfiguration(*db_, record("missing")).error().is(ErrorKind::NotFound));

  ASSERT_TRUE(checkAIConfiguration(*db_, c).ok());
  EXPECT_TRUE(AIConfiguration(*db_, "a")->checked);
  EXPECT_EQ(defaultID(), "a");  // the first check in this database

  // Unchecking under an old revision leaves the newer settings checked.
  ASSERT_TRUE(uncheckAIConfiguration(*db_, stale).ok());
  EXPECT_TRUE(AIConfiguration(*db_, "a")->checked);
  // c still matches after the successful check, so checking and unchecking do not raise the
  // revision.
  ASSERT_TRUE(uncheckAIConfiguration(*db_, c).ok());
  EXPECT_FALSE(AIConfiguration(*db_, "a")->checked);
}

TEST_F(AIStoreTest, DefaultNeedsACheckedConfigurationAndStaysUnique) {
  create("a", /*checked=*/true);
  create("b", /*checked=*/true);
  create("u");
  Status unchecked = defaultAIConfiguration(*db_, "u");
  ASSERT_FALSE(unchecked.ok());
  EXPECT_EQ(unchecked.error().message(), "check this configuration first");
  EXPECT_TRUE(defaultAIConfiguration(*db_, "nope").error().is(ErrorKind::NotFound));

  ASSERT_TRUE(defaultAIConfiguration(*db_, "a").ok());
  ASSERT_TRUE(defaultAIConfiguration(*db_, "b").ok());
  EXPECT_EQ(defaultID(), "b");
  // defaultID returns only the first match, so the cleared flag on "a" is checked separately.
  EXPECT_FALSE(AIConfiguration(*db_, "a")->isDefault);

  ASSERT_TRUE(deleteAIConfiguration(*db_, "b").ok());
  ASSERT_TRUE(deleteAIConfiguration(*db_, "b").ok());  // already gone: still fine
  // Deleting the default promotes nothing: "a" is still there and checked, but does not take over.
  EXPECT_EQ(defaultID(), "");
  Conn conn = db_->conn();
  // The model row must go together with its configuration.
  EXPECT_FALSE(*conn.prepare("SELECT 1 FROM ai_models WHERE configuration_id = 'b'").next());
}

TEST_F(AIStoreTest, UsageRowsKeepFractionalSecondsAndCloseOnce) {
  using namespace std::chrono;
  // A whole second, so the fraction in each expected text comes from the case alone.
  const auto base = sys_days(year(2026) / 1 / 31) + hours(9) + minutes(5);
  struct Case {
    nanoseconds fraction;
    const char* text;
  };
  // Trailing zeros are dropped: 250 ms gives ".25", and a zero fraction loses the point as well.
  // One nanosecond needs all nine digits.
  for (const Case& c : {Case{nanoseconds(0), "2026-01-31T09:05:00Z"},
                        Case{milliseconds(250), "2026-01-31T09:05:00.25Z"},
                        Case{nanoseconds(1), "2026-01-31T09:05:00.000000001Z"},
                        Case{nanoseconds(999999999), "2026-01-31T09:05:00.999999999Z"}}) {
    EXPECT_EQ(formatUsageTimestamp(SystemTime(base + c.fraction)), c.text);
  }

  AIUsageStart start;
  start.id = "0123456789abcdef0123456789abcdef";
  start.configurationID = "cfg";
  start.providerName = "Local";
  start.modelID = "llama3";
  start.noteID = "note-1";
  start.kind = "turn";
  start.startedAt = SystemTime(base + milliseconds(250));
  ASSERT_TRUE(startAIUsage(*db_, start).ok());
  auto opened = AIUsage(*db_, start.id);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->outcome, "started");
  EXPECT_EQ(opened->startedAt, "2026-01-31T09:05:00.25Z");
  EXPECT_EQ(opened->start.sessionID, "");  // stored as NULL

  TokenCounts tokens;
  // Only input and reasoning are set. Output stays unset and must come back without a value, not
  // as 0.
  tokens.input = 120;
  tokens.reasoning = 7;
  // The row started at 250 ms and finishes at 2 s, which agrees with the 1750 ms passed as
  // latency.
  ASSERT_TRUE(finishAIUsage(*db_, start.id, kUsageSuccess, SystemTime(base + seconds(2)), 1750,
                            tokens)
                  .ok());
  auto closed = AIUsage(*db_, start.id);
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(closed->outcome, "success");
  EXPECT_EQ(closed->finishedAt, "2026-01-31T09:05:02Z");
  EXPECT_EQ(closed->latencyMs, 1750);
  EXPECT_EQ(closed->tokens.input, 120);
  EXPECT_FALSE(closed->tokens.output.has_value());
  EXPECT_EQ(closed->tokens.reasoning, 7);
  // The row exists but is already closed, so a second finish finds no open row and answers
  // NotFound.
  EXPECT_TRUE(finishAIUsage(*db_, start.id, kUsageFailed, SystemTime(base), 1, {})
                  .error()
                  .is(ErrorKind::NotFound));
}

TEST_F(AIStoreTest, NoteTextStaysOutOfTheDebugLogWhileTheVaultIsEncrypted) {
  // Takes a connection for each statement and releases it on return, so none is held while
  // vaultHidesNoteText reads the mode.
  auto exec = [&](std::string_view sql, auto... args) {
    Conn conn = db_->conn();
    ASSERT_TRUE(conn.exec(sql, args...).ok()) << sql;
  };
  // Before any vault_config row is written, note text is not hidden.
  EXPECT_FALSE(ai::vaultHidesNoteText(*db_));
  // Hiding starts at "cleaning", before the mode reaches "encrypted"; "preparing" still lets note
  // text through.
  for (const auto& [mode, hidden] : {std::pair{"preparing", false}, std::pair{"cleaning", true},
                                     std::pair{"encrypted", true}}) {
    // Each round inserts the row with id 1 again, so the previous one is removed first.
    exec("DELETE FROM vault_config");
    exec("INSERT INTO vault_config (id, mode, vault_id, kdf_salt, kdf_memory_kib, "
         "kdf_iterations, auth_hash, recovery_hash, wrapped_key, wrapped_recovery_key, epoch) "
         "VALUES (1, ?, 'v', 's', 65536, 3, zeroblob(32), zeroblob(32), '{}', '{}', 1)",
         mode);
    EXPECT_EQ(ai::vaultHidesNoteText(*db_), hidden) << mode;
  }
  // A mode that cannot be read hides the bodies too.
  exec("DELETE FROM vault_config");
  // Renaming the table makes the query itself fail. An empty table would not do: that case gave
  // false at the start of the test.
  exec("ALTER TABLE vault_config RENAME TO vault_config_away");
  EXPECT_TRUE(ai::vaultHidesNoteText(*db_));
}

}  // namespace
}  // namespace tarn::store
