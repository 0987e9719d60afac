// Bringing a database up to date: finding the pending migrations, backing up a
// database that holds data, and applying each migration atomically with its record.
//
// Invariant: a version has a row in schema_migrations exactly when its migration's
// changes are committed; both are written in one transaction. A failure stops the run
// and leaves the earlier migrations applied; the next start retries from there.
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "store/backup.h"
#include "store/migrations.h"

namespace tarn::store {
namespace {

Status createMigrationTable(DB& db) {
  Conn conn = db.conn();
  return conn.execScript(
      "CREATE TABLE IF NOT EXISTS schema_migrations ("
      "version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL);");
}

std::string numbered(const char* what, int version) {
  return std::string(what) + " " + std::to_string(version);
}

Status applyOne(DB& db, const Migration& migration) {
  auto tx = db.begin();
  if (!tx.ok()) return tx.error().wrap(numbered("migration", migration.version));
  // Leaving this function without a commit rolls the transaction back.
  TARN_TRY_WRAP(migration.up(*tx), numbered("migration", migration.version));
  TARN_TRY_WRAP(tx->exec("INSERT INTO schema_migrations (version, applied_at) VALUES (?, ?)",
                         migration.version, nowTimestamp()),
                numbered("record migration", migration.version));
  TARN_TRY_WRAP(tx->commit(), numbered("commit migration", migration.version));
  return okStatus();
}

}  // namespace

Result<std::vector<Migration>> pendingMigrations(DB& db, std::span<const Migration> list) {
  Conn conn = db.conn();
  std::vector<Migration> pending;
  for (const Migration& migration : list) {
    auto applied = conn.prepare("SELECT 1 FROM schema_migrations WHERE version = ?")
                       .bind(migration.version)
                       .one([](const Stmt&) {});
    if (!applied.ok()) return applied.error().wrap(numbered("check migration", migration.version));
    if (!*applied) pending.push_back(migration);
  }
  return pending;
}

Result<std::vector<Migration>> pendingMigrations(DB& db) {
  return pendingMigrations(db, allMigrations());
}

Status applyMigrations(DB& db, const std::string& dbPath, std::span<const Migration> list) {
  TARN_TRY_WRAP(createMigrationTable(db), "create schema_migrations");
  auto pending = pendingMigrations(db, list);
  if (!pending.ok()) return pending.error();
  if (pending->empty()) return okStatus();

  const int first = pending->front().version;
  auto backup = backupBeforeMigration(db, dbPath, first);
  if (!backup.ok()) return backup.error().wrap(numbered("backup before migration", first));
  if (!backup->empty()) logLine("created pre-migration database backup: " + *backup);

  for (const Migration& migration : *pending) TARN_TRY(applyOne(db, migration));
  return okStatus();
}

Status initDB(DB& db, const std::string& dbPath) {
  return applyMigrations(db, dbPath, allMigrations());
}

}  // namespace tarn::store
