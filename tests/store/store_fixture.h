// Shared helpers for the store tests: a scratch directory, opening a database in it,
// building a database at an older schema version, and small query shorthands.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/migrations.h"
#include "support/temp_dir.h"

namespace tarn::store::testing {

using ScratchDir = tarn::testing::TempDir;

inline std::unique_ptr<DB> openDB(const std::string& path) {
  auto db = DB::open(path);
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().message());
  return db.ok() ? std::move(*db) : nullptr;
}

// The first `version` migrations: a database built with them is what an older build
// left behind.
inline std::span<const Migration> migrationsUpTo(int version) {
  return std::span<const Migration>(allMigrations()).first(static_cast<size_t>(version));
}

inline void execOrFail(DB& db, const std::string& sql) {
  Conn conn = db.conn();
  Status st = conn.execScript(sql);
  ASSERT_TRUE(st.ok()) << sql << ": " << st.error().message();
}

inline int64_t queryInt(DB& db, const std::string& sql) {
  Conn conn = db.conn();
  int64_t value = -1;
  auto row = conn.prepare(sql).one([&](const Stmt& r) { value = r.int64(0); });
  EXPECT_TRUE(row.ok()) << sql << ": " << (row.ok() ? "" : row.error().message());
  return value;
}

inline std::vector<std::string> queryTexts(DB& db, const std::string& sql) {
  Conn conn = db.conn();
  std::vector<std::string> values;
  Status st = conn.prepare(sql).each([&](const Stmt& r) { values.push_back(r.text(0)); });
  EXPECT_TRUE(st.ok()) << sql << ": " << (st.ok() ? "" : st.error().message());
  return values;
}

inline std::vector<int> appliedVersions(DB& db) {
  std::vector<int> versions;
  for (const std::string& v :
       queryTexts(db, "SELECT version FROM schema_migrations ORDER BY version"))
    versions.push_back(std::stoi(v));
  return versions;
}

inline std::vector<int> versionRange(int from, int to) {
  std::vector<int> versions;
  for (int v = from; v <= to; ++v) versions.push_back(v);
  return versions;
}

inline unsigned fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets the process umask for one scope, so a test can show that a mode is set
// explicitly rather than inherited.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

}  // namespace tarn::store::testing
