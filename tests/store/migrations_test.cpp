// Applying migrations: fresh databases, gaps, failures and rollback, the backfills
// that carry old data forward, and the constraints the final schema must enforce.
#include "store/migrations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "base/clock.h"
#include "store/instance.h"
#include "store/notes.h"
#include "store_fixture.h"

namespace tarn::store {
namespace {

using testing::appliedVersions;
using testing::execOrFail;
using testing::fileMode;
using testing::migrationsUpTo;
using testing::openDB;
using testing::queryInt;
using testing::queryTexts;
using testing::ScopedUmask;
using testing::ScratchDir;
using testing::versionRange;

// Lists every entry, with no filter, so that an unexpected backup or leftover file shows up in the
// comparison. Sorted because directory order is unspecified.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(MigrationList, HasVersionsOneToTwentyFourInOrder) {
  std::vector<int> versions;
  for (const Migration& m : allMigrations()) {
    versions.push_back(m.version);
    EXPECT_NE(m.up, nullptr) << m.version;
  }
  // Comparing the whole vector catches gaps, duplicates and wrong order at once. A new migration
  // must extend this range, and the other full-run expectations of 27 with it.
  EXPECT_EQ(versions, versionRange(1, 27));
  // Index 15 is version 16, as versions start at 1 and have no gaps. Pinning the function here
  // ties the direct call in the statistics test to the step that really runs.
  EXPECT_EQ(allMigrations()[15].up, &migrateRepairSyncOperationStats);
}

TEST(InitDB, FreshFileGetsEveryMigrationAndNoBackup) {
  ScopedUmask permissive(022);  // the 0600 modes below must not come from the umask
  ScratchDir dir;
  const std::string path = dir.file("tarn.db");
  auto db = openDB(path);
  ASSERT_TRUE(db);

  Status st = initDB(*db, path);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(appliedVersions(*db), versionRange(1, 27));
  // The -wal and -shm files belong to SQLite's write-ahead log and exist while the connection is
  // open. An exact list also proves that no backup was written.
  EXPECT_EQ(filesIn(dir.path()),
            (std::vector<std::string>{"tarn.db", "tarn.db-shm", "tarn.db-wal"}));
  // The side files can hold note data as well, so they need the same owner-only mode as the
  // database itself.
  for (const std::string& name : filesIn(dir.path()))
    EXPECT_EQ(fileMode(dir.file(name)), 0600u) << name;
  EXPECT_EQ(queryTexts(*db, "SELECT data FROM prefs WHERE id = 1"),
            std::vector<std::string>{R"({"autoSave":true})"});

  auto id = instanceID(*db);
  ASSERT_TRUE(id.ok()) << id.error().message();
  // Thirty-two lowercase hex digits, that is 16 bytes written as text.
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{32}"))) << *id;

  // Nothing pending: a second start changes nothing, takes no backup, keeps the identity.
  ASSERT_TRUE(initDB(*db, path).ok());
  auto again = instanceID(*db);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *id);
  // The database and its two side files; a backup taken on the second start would make it four.
  EXPECT_EQ(filesIn(dir.path()).size(), 3u);
  auto pending = pendingMigrations(*db);
  ASSERT_TRUE(pending.ok());
  EXPECT_TRUE(pending->empty());
}

TEST(InitDB, InMemoryDatabaseMigratesWithoutBackup) {
  auto db = openDB(":memory:");
  ASSERT_TRUE(db);
  execOrFail(*db, "CREATE TABLE leftover (x INTEGER)");  // holds data, yet no file to copy
  Status st = initDB(*db, ":memory:");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(appliedVersions(*db), versionRange(1, 27));
  // SQLite treats ":memory:" as a special name. Code that handled it as an ordinary path could
  // leave a file of that name in the working directory.
  EXPECT_FALSE(std::filesystem::exists(":memory:"));
}

TEST(InitDB, GapIsFilledAndNothingElseRuns) {
  auto db = openDB(":memory:");
  ASSERT_TRUE(db);
  // An empty path tells initDB there is no file to back up, which is how many tests here skip the
  // backup step.
  ASSERT_TRUE(initDB(*db, "").ok());
  execOrFail(*db,
             "DELETE FROM schema_migrations WHERE version = 11;"
             "UPDATE schema_migrations SET applied_at = 'before';"
             "INSERT INTO ip_bans (ip, reason, created_at) VALUES ('10.0.0.1', 'x', 'now');"
             "INSERT INTO rate_limits (ip, typ, updated_at) VALUES ('10.0.0.1', 'login', 'now');");

  auto pending = pendingMigrations(*db);
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending->size(), 1u);
  // Pending means "has no row in schema_migrations", not "above the highest recorded version".
  // Version 11 is reported even though 27 is recorded.
  EXPECT_EQ(pending->front().version, 11);

  Status st = initDB(*db, "");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(appliedVersions(*db), versionRange(1, 27));
  // Migration 11 leaves both tables empty, so the vanished seed rows show that its step really ran
  // and was not merely recorded.
  EXPECT_EQ(queryInt(*db, "SELECT COUNT(*) FROM ip_bans"), 0);
  EXPECT_EQ(queryInt(*db, "SELECT COUNT(*) FROM rate_limits"), 0);
  // The old rows were all stamped 'before', so any other value marks a migration recorded by this
  // run. Finding just 11 proves the rest were not repeated.
  EXPECT_EQ(queryTexts(*db, "SELECT version FROM schema_migrations WHERE applied_at <> 'before'"),
            std::vector<std::string>{"11"});
}

// Makes a real change before failing, so the rollback has something to undo. Without the table,
// the test would pass even if nothing was rolled back.
Status createThenFail(Conn& tx) {
  TARN_TRY(tx.execScript("CREATE TABLE half_done (x INTEGER);"));
  return Error("disk on fire");
}
// SQLite runs a script statement by statement, so the table is created before the parser reaches
// the misspelled word.
Status badSQL(Conn& tx) { return tx.execScript("CREATE TABLE half_done (x INTEGER); SELEC 1;"); }
// The step itself succeeds but inserts its own version row first. The runner's insert of version 2
// then breaks the key, which tests a failure after the step and before the commit.
Status recordsItself(Conn& tx) {
  TARN_TRY(tx.execScript("CREATE TABLE half_done (x INTEGER);"));
  return tx.exec("INSERT INTO schema_migrations (version, applied_at) VALUES (2, 'x')");
}
// Serves two purposes: as version 3 it must not run after a failure, and as version 2 it is the
// working replacement in the retry.
Status createsLater(Conn& tx) { return tx.execScript("CREATE TABLE later (x INTEGER);"); }

TEST(InitDB, FailedMigrationRollsBackAloneAndStopsTheRun) {
  struct Case {
    const char* name;
    Status (*up)(Conn&);
    std::string messagePrefix;
  } cases[] = {
      {"error from the step", createThenFail, "migration 2: disk on fire"},
      {"SQL error", badSQL, "migration 2: near \"SELEC\""},
      {"record fails", recordsItself, "record migration 2: UNIQUE constraint failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = openDB(":memory:");
    ASSERT_TRUE(db);
    const std::vector<Migration> list{allMigrations()[0], {2, c.up}, {3, createsLater}};
    Status st = applyMigrations(*db, "", list);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message().rfind(c.messagePrefix, 0), 0u) << st.error().message();
    // Version 1 was committed in its own transaction, so the failure of version 2 does not take it
    // back.
    EXPECT_EQ(appliedVersions(*db), std::vector<int>{1});
    // Zero covers two rules: half_done was rolled back with the failed step, and later was not
    // created because the run stopped before version 3.
    EXPECT_EQ(queryInt(*db,
                       "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                       "('half_done', 'later')"),
              0);

    // The next start retries from the failed version.
    const std::vector<Migration> fixed{allMigrations()[0], {2, createsLater}};
    // Runs on the same database, so it also shows that the failed transaction was closed and left
    // no lock or partial row that would block another attempt.
    ASSERT_TRUE(applyMigrations(*db, "", fixed).ok());
    EXPECT_EQ(appliedVersions(*db), (std::vector<int>{1, 2}));
  }
}

TEST(Migration2, BackfillsTagRowsFromTagText) {
  // Rows are listed in sorted order to match the ORDER BY in the check. Empty pieces are dropped
  // and repeats collapse: ",a,,b" gives a and b, "dup,dup," gives a single row, and ",,," gives
  // none.
  struct Case {
    const char* tags;
    std::vector<std::string> rows;
  } cases[] = {
      {",a,,b", {"a", "b"}},
      {" x, y", {" x", " y"}},  // spaces are part of the tag
      {"dup,dup,", {"dup"}},
      {",,,", {}},
      {"", {}},
  };
  auto db = openDB(":memory:");
  ASSERT_TRUE(db);
  // Stops at version 1, before note_tags exists, so the notes below carry their tags only as text.
  // All cases share this one database and are migrated together.
  ASSERT_TRUE(applyMigrations(*db, "", migrationsUpTo(1)).ok());
  int n = 0;
  for (const Case& c : cases) {
    Conn conn = db->conn();
    const std::string id = "n" + std::to_string(n++);
    ASSERT_TRUE(conn.exec("INSERT INTO notes (id, filename, tags, created_at, updated_at) "
                          "VALUES (?, ?, ?, 't', 't')",
                          id, id + ".md", c.tags)
                    .ok());
  }
  // A note already indexed by an older build keeps its rows untouched.
  execOrFail(*db,
             "INSERT INTO notes (id, filename, tags, created_at, updated_at) "
             "VALUES ('kept', 'kept.md', 'p,q', 't', 't');"
             "CREATE TABLE note_tags (note_id TEXT NOT NULL REFERENCES notes(id) ON DELETE "
             "CASCADE, tag TEXT NOT NULL, PRIMARY KEY (note_id, tag));"
             "INSERT INTO note_tags VALUES ('kept', 'old');");

  // Version 1 is already recorded, so this call runs migration 2 alone.
  ASSERT_TRUE(applyMigrations(*db, "", migrationsUpTo(2)).ok());
  // Restarting the counter rebuilds the same IDs, n0 to n4, that the insert loop gave the cases in
  // the same order.
  n = 0;
  for (const Case& c : cases) {
    const std::string id = "n" + std::to_string(n++);
    SCOPED_TRACE(std::string("tags \"") + c.tags + "\"");
    EXPECT_EQ(
        queryTexts(*db, "SELECT tag FROM note_tags WHERE note_id = '" + id + "' ORDER BY tag"),
        c.rows);
  }
  // The text says "p,q" but the row says "old". Keeping "old" shows that the backfill skips notes
  // that already have tag rows, and that migration 2 accepts an existing table.
  EXPECT_EQ(queryTexts(*db, "SELECT tag FROM note_tags WHERE note_id = 'kept'"),
            std::vector<std::string>{"old"});
}

// Search rows written before were keyed by whatever rowid the table gave them; the
// rebuild keys each by its note's rowid and adds prefix indexes, and search finds
// every note by any prefix of its words.
TEST(Migrations, SearchRowsAreRebuiltKeyedByTheirNote) {
  auto db = openDB(":memory:");
  ASSERT_TRUE(db);
  // Stops just short of the rebuild, so the rows seeded below have the old kind of key. The notes
  // get rowids 1 and 2, while their search rows sit at 7 and 1: b's row occupies the key that
  // belongs to a.
  ASSERT_TRUE(applyMigrations(*db, "", migrationsUpTo(26)).ok());
  execOrFail(*db,
             "INSERT INTO notes (id, title, filename, tags, created_at, updated_at) VALUES "
             "('a', 'Tax return', 'a.md', 'money', 't', 't'), "
             "('b', 'Groceries', 'b.md', 'home', 't', 't');"
             "INSERT INTO note_metadata_fts (rowid, note_id, title, tags) VALUES "
             "(7, 'a', 'Tax return', 'money'), (1, 'b', 'Groceries', 'home');");
  ASSERT_TRUE(applyMigrations(*db, "", migrationsUpTo(27)).ok());
  // The join demands both the rowid and the note ID, so a row under another note's key is not
  // counted. Two means that both rows were moved to the right place.
  EXPECT_EQ(queryInt(*db, "SELECT COUNT(*) FROM note_metadata_fts f JOIN notes n "
                          "ON n.rowid = f.rowid AND n.id = f.note_id"),
            2);
  // The prefixes cover a first word, a later word ("retu" in "Tax return") and a tag ("mon" in
  // "money"). Each fits exactly one of the two notes.
  for (const char* prefix : {"t", "ta", "retu", "groc", "mon"}) {
    SCOPED_TRACE(prefix);
    auto found = searchNotes(*db, prefix, 10);
    ASSERT_TRUE(found.ok());
    // The result is nested: a status, then an optional, then the list. The optional must hold a
    // value before its size is read.
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->size(), 1u);
  }
}

TEST(Migrations, CarryExistingNotesIntoSearchAndChangeFeed) {
  auto db = openDB(":memory:");
  ASSERT_TRUE(db);
  // Version 4 comes before both the search table and the change feed, so whatever they contain
  // after version 6 was carried over by migrations. Note b is inserted first but changed last,
  // which separates insertion order from change order.
  ASSERT_TRUE(applyMigrations(*db, "", migrationsUpTo(4)).ok());
  execOrFail(*db,
             "INSERT INTO notes (id, title, filename, tags, created_at, updated_at) VALUES "
             "('b', 'Groceries', 'b.md', 'home', '2026-01-01T00:00:00Z', '2026-01-03T00:00:00Z'),"
             "('a', 'Tax return', 'a.md', 'money,home', '2026-01-01T00:00:00Z', "
             "'2026-01-02T00:00:00Z');");
  ASSERT_TRUE(applyMigrations(*db, "", migrationsUpTo(6)).ok());

  EXPECT_EQ(queryTexts(*db,
                       "SELECT note_id FROM note_metadata_fts WHERE note_metadata_fts "
                       "MATCH 'tax'"),
            std::vector<std::string>{"a"});
  // The match above finds one note; this count makes sure the other was indexed as well, and
  // neither of them twice.
  EXPECT_EQ(queryInt(*db, "SELECT COUNT(*) FROM note_metadata_fts"), 2);
  // One change per note, in the order the notes were last changed.
  EXPECT_EQ(queryTexts(*db,
                       "SELECT note_id || ':' || revision || ':' || deleted || ':' || "
                       "changed_at FROM sync_changes ORDER BY sequence"),
            (std::vector<std::string>{"a:1:0:2026-01-02T00:00:00Z", "b:1:0:2026-01-03T00:00:00Z"}));
}

TEST(Migrations, SyncOperationStatsCountUTF8BytesAndRepair) {
  auto db = openDB(":memory:");
  ASSERT_TRUE(db);
  // Version 13 has the operations but not yet the counters, so migration 14 must compute them from
  // existing rows.
  ASSERT_TRUE(applyMigrations(*db, "", migrationsUpTo(13)).ok());
  execOrFail(
      *db,
      "INSERT INTO sync_operations (device_id, client_sequence, op_id, op_type, result, "
      "applied_at, operation) VALUES "
      "('d', 1, 'o1', 'note.save', 'applied', 't', '{\"t\":\"é\"}'),"  // 10 bytes, 9 characters
      "('d', 2, 'o2', 'note.save', 'applied', 't', '{}');");
  ASSERT_TRUE(applyMigrations(*db, "", migrationsUpTo(14)).ok());
  const std::string stats =
      "SELECT operation_count || '/' || payload_bytes FROM sync_operation_stats WHERE id = 1";
  // Two operations, 10 + 2 = 12 bytes. Counting characters instead would give 9 + 2 = 11, which is
  // why the payload contains a two-byte letter.
  EXPECT_EQ(queryTexts(*db, stats), std::vector<std::string>{"2/12"});

  // Drifted counters are recomputed; a lost row is recreated.
  for (const char* damage : {"UPDATE sync_operation_stats SET operation_count = 7, "
                             "payload_bytes = 1",
                             "DELETE FROM sync_operation_stats"}) {
    SCOPED_TRACE(damage);
    execOrFail(*db, damage);
    {
      // The step is called directly, outside the runner, as this database stops at version 14. The
      // block ends the connection's use before the counters are read back.
      Conn conn = db->conn();
      ASSERT_TRUE(migrateRepairSyncOperationStats(conn).ok());
    }
    // Starting at -1 means a callback that never ran cannot be mistaken for a real count.
    int64_t count = -1, bytes = -1;
    Conn conn = db->conn();
    ASSERT_TRUE(conn.prepare("SELECT operation_count, payload_bytes FROM sync_operation_stats")
                    .one([&](const Stmt& r) {
                      count = r.int64(0);
                      bytes = r.int64(1);
                    })
                    .ok());
    EXPECT_EQ(count, 2);
    EXPECT_EQ(bytes, 12);
  }
}

TEST(Migration20, GivesEachExistingSessionItsOwnDevice) {
  auto db = openDB(":memory:");
  ASSERT_TRUE(db);
  ASSERT_TRUE(applyMigrations(*db, "", migrationsUpTo(19)).ok());
  execOrFail(*db,
             "INSERT INTO sessions (token_hash, expires_at) VALUES "
             "('h1', '2026-02-01T00:00:00Z'), ('h2', '2026-02-01T00:00:00Z'), "
             "('h3', '2026-02-01T00:00:00Z');");
  ASSERT_TRUE(initDB(*db, "").ok());

  const auto devices = queryTexts(*db, "SELECT device_id FROM sessions");
  ASSERT_EQ(devices.size(), 3u);
  // A set drops duplicates, so three entries mean three different IDs. A constant default, or one
  // random value shared by the whole update, would leave one.
  EXPECT_EQ(std::set<std::string>(devices.begin(), devices.end()).size(), 3u);
  for (const std::string& d : devices)
    EXPECT_TRUE(std::regex_match(d, std::regex("[0-9a-f]{32}"))) << d;

  for (const std::string& t : queryTexts(*db, "SELECT created_at FROM sessions"))
    EXPECT_TRUE(parseTimestamp(t).has_value()) << t;
  // Old rows had no login time or device name, so migration 20 gives them one shared time for
  // creation and last use, a placeholder name, and an empty revoked_at, which keeps them from
  // counting as revoked.
  EXPECT_EQ(queryInt(*db,
                     "SELECT COUNT(*) FROM sessions WHERE created_at = last_seen_at AND "
                     "device_name = 'Unknown browser' AND revoked_at = ''"),
            3);
}

// The final schema must enforce what the other modules rely on.
TEST(Schema, EnforcesDeclaredConstraints) {
  auto db = openDB(":memory:");
  ASSERT_TRUE(db);
  ASSERT_TRUE(initDB(*db, "").ok());
  execOrFail(*db,
             "INSERT INTO notes (id, filename, tags, created_at, updated_at) "
             "VALUES ('n', 'n.md', 'a', 't', 't');"
             "INSERT INTO note_tags VALUES ('n', 'a');"
             "INSERT INTO ai_configurations (id, name, api_url, api_key, is_default) "
             "VALUES ('c1', 'x', 'u', 'k', 1), ('c2', 'y', 'u', 'k', 0);"
             "INSERT INTO ai_models (configuration_id, model_id) VALUES ('c1', 'm');");

  // Among the cases are a filename already in use, a second default configuration, a second row in
  // tables meant to hold one, and a tag for a note that does not exist. The valid rows above are
  // what the duplicates collide with.
  const char* refused[] = {
      "INSERT INTO notes (id, filename, created_at, updated_at) VALUES ('m', 'n.md', 't', 't')",
      "UPDATE ai_configurations SET is_default = 1 WHERE id = 'c2'",
      "INSERT INTO vault_config (id, mode, vault_id, kdf_salt, kdf_memory_kib, kdf_iterations, "
      "auth_hash, recovery_hash, wrapped_key, wrapped_recovery_key, epoch) "
      "VALUES (1, 'legacy', 'v', 's', 1, 1, x'00', x'00', 'w', 'r', 1)",
      "INSERT INTO instance_metadata (id, instance_id) VALUES (2, 'x')",
      "INSERT INTO sync_operation_stats (id) VALUES (2)",
      "INSERT INTO note_tags VALUES ('missing', 'a')",
  };
  for (const char* sql : refused) {
    Conn conn = db->conn();
    EXPECT_FALSE(conn.execScript(sql).ok()) << sql;
  }

  // Cascades: deleting a note or a configuration takes its dependent rows along.
  execOrFail(*db,
             "DELETE FROM notes WHERE id = 'n'; DELETE FROM ai_configurations WHERE id = 'c1';");
  // SQLite applies foreign keys only on connections that switch them on, so this checks the
  // connection setup as well as the ON DELETE CASCADE clauses.
  EXPECT_EQ(queryInt(*db, "SELECT COUNT(*) FROM note_tags"), 0);
  EXPECT_EQ(queryInt(*db, "SELECT COUNT(*) FROM ai_models"), 0);

  // Change sequences are never reused, even after the newest row is deleted.
  execOrFail(*db,
             "INSERT INTO sync_changes (note_id, revision, changed_at) VALUES ('a', 1, 't'), "
             "('b', 1, 't'); DELETE FROM sync_changes WHERE sequence = 2;"
             "INSERT INTO sync_changes (note_id, revision, changed_at) VALUES ('c', 1, 't');");
  // Sequences 1 and 2 are handed out and 2 is deleted. A plain integer key would give 2 again, so
  // a client that had already read up to 2 would miss the new change.
  EXPECT_EQ(queryInt(*db, "SELECT MAX(sequence) FROM sync_changes"), 3);
}

// ---- migration 19: adopting or refusing existing vault tables ----

const char* const kVaultObjectNames[] = {"vault_config", "vault_notes", "idx_vault_notes_updated",
                                         "vault_staged_notes", "vault_file_operations"};

// The creation statements as a fully migrated database stores them.
std::vector<std::string> referenceVaultSQL() {
  auto db = openDB(":memory:");
  EXPECT_TRUE(initDB(*db, "").ok());
  std::vector<std::string> sql;
  // The result keeps the order of the name list, and the tests index into it: reference[0] is
  // vault_config. Tables also come before the index built on them, so the statements can be run in
  // this order.
  for (const char* name : kVaultObjectNames) {
    auto rows =
        queryTexts(*db, std::string("SELECT sql FROM sqlite_master WHERE name = '") + name + "'");
    EXPECT_EQ(rows.size(), 1u) << name;
    // The empty string keeps later entries at their expected index when a lookup fails.
    sql.push_back(rows.empty() ? "" : rows[0]);
  }
  return sql;
}

// Replaces each space or newline with a longer mix of white space, so "id INTEGER" becomes "id
// \n\t  INTEGER". Places with no white space get none, so the tokens stay as they were.
std::string reflowWhitespace(const std::string& sql) {
  std::string out;
  for (char c : sql) {
    if (c == ' ' || c == '\n')
      out += " \n\t  ";
    else
      out.push_back(c);
  }
  return out;
}

TEST(Migration19, AdoptsVaultTablesThatDifferOnlyInWhiteSpace) {
  const std::vector<std::string> reference = referenceVaultSQL();
  auto db = openDB(":memory:");
  ASSERT_TRUE(db);
  // Version 18 is the last one before the vault tables, so the test can put its own in place for
  // migration 19 to find.
  ASSERT_TRUE(applyMigrations(*db, "", migrationsUpTo(18)).ok());
  auto id = instanceID(*db);
  ASSERT_TRUE(id.ok());
  for (const std::string& sql : reference) execOrFail(*db, reflowWhitespace(sql));
  execOrFail(*db,
             "INSERT INTO vault_notes (id, summary, filename, created_at, updated_at, revision, "
             "epoch) VALUES ('n', '{}', 'f', 't', 't', 1, 1)");

  Status st = initDB(*db, "");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(appliedVersions(*db), versionRange(1, 27));
  // Adopted as they were: nothing recreated, rows and identity kept. (SQLite rewrites
  // the "CREATE TABLE name" head of a stored statement but keeps the rest verbatim.)
  const auto stored = queryTexts(*db, "SELECT sql FROM sqlite_master WHERE name = 'vault_config'");
  ASSERT_EQ(stored.size(), 1u);
  // The stored text still has the altered spacing. Had migration 19 dropped and recreated the
  // table, it would equal the reference.
  EXPECT_NE(stored[0], reference[0]);
  EXPECT_NE(stored[0].find("\n\t  id \n\t  INTEGER"), std::string::npos) << stored[0];
  EXPECT_EQ(queryInt(*db, "SELECT COUNT(*) FROM vault_notes"), 1);
  auto after = instanceID(*db);
  ASSERT_TRUE(after.ok());
  // The ID was read at version 18, before the adoption, so equality shows that migration 19 reused
  // the existing identity instead of making a new one.
  EXPECT_EQ(*after, *id);
}

// The statements migration 19 expects must be the ones SQLite stores for the tables it
// creates itself, or a re-run over its own tables would be refused.
TEST(Migration19, ReRunAdoptsTheTablesItCreated) {
  auto db = openDB(":memory:");
  ASSERT_TRUE(db);
  ASSERT_TRUE(initDB(*db, "").ok());
  // Removes just the record, not the tables, so the next start sees 19 as pending while all five
  // objects are present.
  execOrFail(*db, "DELETE FROM schema_migrations WHERE version = 19");
  Status st = initDB(*db, "");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(appliedVersions(*db), versionRange(1, 27));
}

TEST(Migration19, RefusesSchemasItCannotAdopt) {
  const std::vector<std::string> reference = referenceVaultSQL();
  // The third case has one object out of five, yet its expected message names the object and not
  // the count: a wrong definition is reported ahead of an incomplete set. The last two break the
  // identity and leave the vault tables absent.
  struct Case {
    const char* name;
    std::string setup;
    std::string message;  // whole message, or its prefix when it ends in ": "
  } cases[] = {
      {"only vault_config", reference[0],
       "migration 19: incomplete vault schema: found 1 of 5 objects"},
      {"four of five", reference[0] + ";" + reference[1] + ";" + reference[2] + ";" + reference[3],
       "migration 19: incomplete vault schema: found 4 of 5 objects"},
      {"different column", "CREATE TABLE vault_notes (id TEXT PRIMARY KEY, summary TEXT NOT NULL)",
       "migration 19: incompatible vault schema object vault_notes"},
      {"empty identity", "UPDATE instance_metadata SET instance_id = ''",
       "migration 19: instance metadata is incomplete: empty instance ID"},
      {"missing identity row", "DELETE FROM instance_metadata",
       "migration 19: instance metadata is incomplete: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = openDB(":memory:");
    ASSERT_TRUE(db);
    ASSERT_TRUE(applyMigrations(*db, "", migrationsUpTo(18)).ok());
    execOrFail(*db, c.setup);
    Status st = initDB(*db, "");
    ASSERT_FALSE(st.ok());
    // A trailing space marks a message whose end comes from a lower layer, so only its start is
    // compared. The others must match in full.
    if (c.message.back() == ' ')
      EXPECT_EQ(st.error().message().rfind(c.message, 0), 0u) << st.error().message();
    else
      EXPECT_EQ(st.error().message(), c.message);
    // Refusal stops the run: 19 is not recorded, and neither are the later versions, which could
    // have been applied on their own.
    EXPECT_EQ(appliedVersions(*db), versionRange(1, 18));
  }
}

TEST(Migration19, CreatesInstanceIdentityWhenTableIsMissing) {
  auto db = openDB(":memory:");
  ASSERT_TRUE(db);
  ASSERT_TRUE(applyMigrations(*db, "", migrationsUpTo(18)).ok());
  execOrFail(*db, "DROP TABLE instance_metadata");
  // With the table gone there is no identity to keep, so migration 19 has to create both the table
  // and a new ID. Compare the missing-row case above, where the table exists but is empty and the
  // migration refuses.
  ASSERT_TRUE(initDB(*db, "").ok());
  auto id = instanceID(*db);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(id->size(), 32u);
}

TEST(InstanceID, MissingRowIsNotFound) {
  auto db = openDB(":memory:");
  ASSERT_TRUE(db);
  ASSERT_TRUE(initDB(*db, "").ok());
  execOrFail(*db, "DELETE FROM instance_metadata");
  auto id = instanceID(*db);
  ASSERT_FALSE(id.ok());
  // The kind is checked, not just the failure, so callers can tell an absent identity from a
  // database error.
  EXPECT_TRUE(id.error().is(ErrorKind::NotFound));
}

}  // namespace
}  // namespace tarn::store
