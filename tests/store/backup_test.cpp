// Pre-migration backups: when one is taken, what it holds, its name and mode, and
// which older backups pruning keeps.
#include "store/backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>

#include "store/migrations.h"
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

namespace fs = std::filesystem;

// The temporary stream is destroyed at the end of its statement, so the text is flushed and the
// file closed before the time is set. A later write would move the modification time back to now
// and spoil the age.
void touch(const std::string& path, std::chrono::seconds age) {
  std::ofstream(path) << "old";
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

// Returns plain names, not paths, of entries that start with the prefix. Directories count too,
// since the entry type is not checked. Sorting is needed because directory_iterator gives no fixed
// order and callers compare whole vectors.
std::vector<std::string> namesMatching(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A database left behind by a build that knew migrations 1 to 18, holding one note.
void buildVersion18(const std::string& path) {
  auto db = openDB(path);
  ASSERT_TRUE(db);
  Status st = applyMigrations(*db, path, migrationsUpTo(18));
  ASSERT_TRUE(st.ok()) << st.error().message();
  execOrFail(*db,
             "INSERT INTO notes (id, filename, created_at, updated_at) "
             "VALUES ('kept', 'kept.md', 't', 't')");
}

TEST(BackupBeforeMigration, Version18DatabaseIsCopiedOnceAndOldBackupsPruned) {
  ScopedUmask permissive(022);  // the 0600 modes below must not come from the umask
  ScratchDir dir;
  const std::string path = dir.file("tarn.db");
  buildVersion18(path);
  EXPECT_TRUE(namesMatching(dir.path(), "tarn.db.pre-migration-v").empty())
      << "a fresh file needs no backup";

  const std::string old = "tarn.db.pre-migration-v";
  // Ages run opposite to version numbers: v5 is oldest at 40 hours, v17 newest at 10. With the
  // backup this run adds, four real files compete for three places, so v9 and v5 have to go.
  touch(dir.file(old + "5-20250101T000000.000000001Z.db"), std::chrono::hours(40));
  touch(dir.file(old + "9-20250201T000000.000000001Z.db"), std::chrono::hours(30));
  touch(dir.file(old + "12-20250301T000000.000000001Z.db"), std::chrono::hours(20));
  touch(dir.file(old + "17-20250401T000000.000000001Z.db"), std::chrono::hours(10));
  // Not backups of this database: never pruned.
  touch(dir.file("other.db.pre-migration-v1-20240101T000000.000000001Z.db"),
        std::chrono::hours(90));
  // This entry and the directory below share the database's prefix but must survive: one does not
  // end in .db, the other is not a regular file. The .part file is the oldest match, so pruning by
  // prefix and age alone would delete it.
  touch(dir.file(old + "3-20240101T000000.000000001Z.db.part"), std::chrono::hours(90));
  fs::create_directory(dir.file(old + "2-directory.db"));

  // The handle inside buildVersion18 is gone by now, so this acts like the next start of a newer
  // build on an existing file, with migrations 19 to 27 pending.
  auto db = openDB(path);
  ASSERT_TRUE(db);
  Status st = initDB(*db, path);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(appliedVersions(*db), versionRange(1, 27));

  const auto backups = namesMatching(dir.path(), old);
  ASSERT_EQ(backups.size(), 5u);  // three files, the .part file and the directory
  std::vector<std::string> fresh;
  // The number in the name is the first pending migration, 19, not the last applied one, 18. The
  // time is UTC with nine fractional digits.
  for (const std::string& name : backups)
    if (std::regex_match(name,
                         std::regex(R"(tarn\.db\.pre-migration-v19-\d{8}T\d{6}\.\d{9}Z\.db)")))
      fresh.push_back(name);
  // Nine migrations were pending, yet one copy is made for the whole run.
  ASSERT_EQ(fresh.size(), 1u);
  std::vector<std::string> expected{
      old + "12-20250301T000000.000000001Z.db",
      old + "17-20250401T000000.000000001Z.db",
      old + "2-directory.db",
      fresh[0],
      old + "3-20240101T000000.000000001Z.db.part",
  };
  // The literal order above is not byte order: '1' sorts before '2', so the v19 name belongs ahead
  // of "2-directory.db".
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(backups, expected);
  EXPECT_TRUE(fs::exists(dir.file("other.db.pre-migration-v1-20240101T000000.000000001Z.db")));

  EXPECT_EQ(fileMode(path), 0600u);
  EXPECT_EQ(fileMode(dir.file(fresh[0])), 0600u);

  // The copy is the database as it was before migration 19.
  auto copy = openDB(dir.file(fresh[0]));
  ASSERT_TRUE(copy);
  // Versions stop at 18 while the live database is at 27, so the copy was taken before the first
  // pending step ran. The missing vault_config table, which migration 19 creates, confirms it.
  EXPECT_EQ(appliedVersions(*copy), versionRange(1, 18));
  EXPECT_EQ(queryTexts(*copy, "SELECT id FROM notes"), std::vector<std::string>{"kept"});
  EXPECT_EQ(queryInt(*copy, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'vault_config'"), 0);
}

TEST(BackupBeforeMigration, NoBackupWithoutAFileOrData) {
  ScratchDir dir;
  const std::string path = dir.file("tarn.db");
  auto db = openDB(path);
  ASSERT_TRUE(db);
  // The file exists and holds the bookkeeping table, but that table alone does not count as data
  // worth copying. This is what the "fresh file" case below relies on.
  execOrFail(
      *db,
      "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL)");

  struct Case {
    const char* name;
    std::string path;
  } cases[] = {{"no path", ""}, {"in memory", ":memory:"}, {"fresh file", path}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto backup = backupBeforeMigration(*db, c.path, 1);
    ASSERT_TRUE(backup.ok()) << backup.error().message();
    // Having nothing to back up is a success with an empty path, so callers must test the string
    // and not just ok().
    EXPECT_EQ(*backup, "");
  }
  EXPECT_TRUE(namesMatching(dir.path(), "tarn.db.pre-migration-v").empty());
}

TEST(BackupBeforeMigration, FailureStopsTheRunBeforeAnyMigration) {
  ScratchDir dir;
  const std::string path = dir.file("tarn.db");
  buildVersion18(path);
  auto db = openDB(path);
  ASSERT_TRUE(db);
  // The file to measure is not there: the backup step fails and nothing is migrated.
  const std::string missing = dir.file("gone/tarn.db");
  Status st = initDB(*db, missing);
  ASSERT_FALSE(st.ok());
  // rfind with position 0 is a starts-with test. The rest of the message is the system's own error
  // text, which differs between platforms.
  EXPECT_EQ(st.error().message().rfind("backup before migration 19: stat " + missing + ": ", 0), 0u)
      << st.error().message();
  EXPECT_EQ(appliedVersions(*db), versionRange(1, 18));
}

TEST(PruneMigrationBackups, KeepsThreeNewestWithTiesBrokenByNameDescending) {
  ScratchDir dir;
  const auto now = fs::file_time_type::clock::now();
  struct File {
    const char* name;
    int ageSeconds;
  } files[] = {
      {"a.db.pre-migration-v1-x.db", 100},    {"a.db.pre-migration-v2-x.db", 100},
      {"a.db.pre-migration-v3-x.db", 100},    {"a.db.pre-migration-v4-x.db", 100},
      {"a.db.pre-migration-v0-newest.db", 5},
  };
  // All times derive from one "now", so the four files aged 100 seconds tie exactly. The 5-second
  // file takes the first place despite its low name; the tie then goes to v4 and v3, and v2 and v1
  // are deleted.
  for (const File& f : files) {
    std::ofstream(dir.file(f.name)) << "x";
    fs::last_write_time(dir.file(f.name), now - std::chrono::seconds(f.ageSeconds));
  }
  Status st = pruneMigrationBackups(dir.path(), "a.db");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(namesMatching(dir.path(), "a.db."),
            (std::vector<std::string>{"a.db.pre-migration-v0-newest.db",
                                      "a.db.pre-migration-v3-x.db", "a.db.pre-migration-v4-x.db"}));
}

TEST(PruneMigrationBackups, UnreadableDirectoryIsAnError) {
  ScratchDir dir;
  // The directory was never created, so listing it fails. That has to surface as an error rather
  // than pass as "nothing to prune".
  EXPECT_FALSE(pruneMigrationBackups(dir.file("missing"), "a.db").ok());
}

}  // namespace
}  // namespace tarn::store
