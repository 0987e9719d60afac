// Pre-migration backups of the database file.
//
// Before the first pending migration runs on a database that already holds data, a
// consistent copy is written beside it as
//   <base>.pre-migration-v<version>-<YYYYMMDDTHHMMSS.nnnnnnnnn>Z.db
// with mode 0600, flushed to disk, and only the three newest such copies are kept.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "store/db.h"

namespace tarn::store {

// Writes the backup for `firstPendingVersion` and prunes older ones. Returns the
// backup's path, or "" when none was needed: no path, ":memory:", or a fresh database
// holding nothing but `schema_migrations` and `sqlite_sequence`.
Result<std::string> backupBeforeMigration(DB& db, const std::string& dbPath,
                                          int firstPendingVersion);

// A consistent copy of the whole database at target (which must not exist), written
// through the live connection with VACUUM INTO into a file created with mode 0600 and
// flushed to disk; a failed copy is removed. The directory is not flushed.
Status writeDatabaseCopy(DB& db, const std::string& target);

// The paths of every pre-migration backup of the database at dbPath (files beside it
// named "<base>.pre-migration-v*.db"), in name order.
Result<std::vector<std::string>> listMigrationBackups(const std::string& dbPath);

// Keeps the three newest backups of `baseName` in `dir` (newest by modification time,
// ties broken by name, descending) and deletes the older ones; the first deletion
// that fails ends the pruning with its error.
Status pruneMigrationBackups(const std::string& dir, const std::string& baseName);

}  // namespace tarn::store
