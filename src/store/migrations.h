// The schema of the one database and the numbered migrations that build it.
//
// Migrations run in list order, each in its own transaction together with its row in
// `schema_migrations`, so a version is either fully applied and recorded or not at
// all. Versions are looked up one by one, so a gap in the applied set is filled. A
// database that already holds data is copied (VACUUM INTO, see backup.h) before the
// first pending migration runs; the list never changes once shipped, only grows.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/db.h"

namespace tarn::store {

// One step of the schema. `up` runs inside the transaction that also records the
// version; Tx is a Conn, so migrations take the connection type.
struct Migration {
  int version = 0;
  Status (*up)(Conn&) = nullptr;
};

// All migrations, versions 1 to 26, in the order they are applied.
const std::vector<Migration>& allMigrations();

// Creates `schema_migrations` if needed, backs up a database that holds data (only when
// dbPath is non-empty and not ":memory:") and applies every pending migration.
Status initDB(DB& db, const std::string& dbPath);

// InitDB over an arbitrary list (tests build older databases from a prefix of
// allMigrations()).
Status applyMigrations(DB& db, const std::string& dbPath, std::span<const Migration> list);

// The migrations of allMigrations() (or of `list`) not yet recorded in
// `schema_migrations`, in the order the list gives them. The table must exist.
Result<std::vector<Migration>> pendingMigrations(DB& db);
Result<std::vector<Migration>> pendingMigrations(DB& db, std::span<const Migration> list);

// Migration 16: recomputes row 1 of `sync_operation_stats` (row count and total UTF-8
// byte size of `operation`) from `sync_operations`. Safe to run again at any time.
Status migrateRepairSyncOperationStats(Conn& tx);

}  // namespace tarn::store
