// Backup, legacy-files rule and clean-up of the migration to the encrypted vault.
//
// The backup and the clean-up remove directory trees, so both check the stored
// backup path before touching anything: it must name a ".tarn-migration-backup-"
// directory beside the notes directory. A tampered row can then never point the
// removal at the notes, the database or anything else.
#include "server/vault_migration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/crypto.h"
#include "base/fault.h"
#include "base/log.h"
#include "note/files.h"
#include "note/ids.h"
#include "vault/storage.h"
#include "store/backup.h"
#include "store/vault_config.h"
#include "store/vault_migration.h"
#include "vault/private_tree.h"

namespace tarn::server {
namespace {

constexpr std::string_view kBackupDatabase = "vault.db";
constexpr std::string_view kBackupNotes = "notes";

// A file that is already gone counts as removed, so a clean-up that was cut short can run again
// from its start.
Status removeFileIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return okStatus();
  return note::SystemError("remove", path, errno);
}

// Goes by the staged IDs and not by a directory listing, so only "<id>.md" files are unlinked.
// Each ID is validated first because it becomes part of a path.
Status removePlaintextNotes(App& app) {
  auto ids = store::ListStagedIDs(*app.db);
  if (!ids.ok()) return ids.error();
  bool removedOne = false;
  for (const std::string& id : *ids) {
    if (!note::ValidNoteID(id)) return Error("invalid note id during plaintext cleanup");
    TARN_TRY(removeFileIfPresent(app.config.notesDir + "/" + id + ".md"));
    // The fault point fires once, after the first file, to stop the clean-up with some plaintext
    // files gone and others still there.
    if (!removedOne) {
      removedOne = true;
      faultPoint("cleanup.after-first-remove");
    }
  }
  return note::SyncDirectory(app.config.notesDir);
}

// An empty path means that no backup is recorded and is success. Any other path must pass
// validSiblingPath before removeTree sees it.
Status removeMigrationBackup(App& app, const std::string& backupPath) {
  if (backupPath.empty()) return okStatus();
  if (!vault::validSiblingPath(app.config.notesDir, backupPath, kMigrationBackupPrefix))
    return Error("invalid migration backup path during cleanup");
  Status removed = vault::removeTree(backupPath);
  if (!removed.ok()) return removed.error().wrap("remove migration backup");
  return note::SyncDirectory(parentDirectory(app.config.notesDir));
}

// The copies the schema upgrades took before migrating hold note titles, tags and
// pushed contents: they go with the rest of the plaintext.
Status removeDatabaseBackups(App& app) {
  auto backups = store::ListMigrationBackups(app.db->path());
  if (!backups.ok()) return backups.error().wrap("list database backups");
  if (backups->empty()) return okStatus();
  for (const std::string& path : *backups) {
    TARN_TRY_WRAP(removeFileIfPresent(path), "remove database backup");
    logLine("removed plaintext database backup " + path);
  }
  const std::string dir = std::filesystem::path(app.db->path()).parent_path().string();
  // A bare database file name has an empty parent path, which stands for the working directory.
  return note::SyncDirectory(dir.empty() ? std::string(".") : dir);
}

}  // namespace

// "/srv/notes" gives "/srv". For "/notes" the slash is at 0 and substr would return an empty
// string, hence the separate "/" case.
std::string parentDirectory(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// Compares rows and files in both directions: each directory entry must belong to a row, and each
// row must have its file. The vault directory is the one entry allowed besides the notes.
Status checkLegacyNoteFiles(App& app) {
  auto notes = store::ListLegacyNotes(*app.db);
  if (!notes.ok()) return notes.error();
  std::set<std::string, std::less<>> expected;
  for (const store::LegacyNote& n : *notes) {
    // The clean-up rebuilds each path as ID plus ".md" and never reads the stored filename, so a
    // note kept under another name would leave its plaintext behind.
    if (n.filename != n.id + ".md")
      return Error("unexpected legacy note path " + vault::quotedName(n.filename), ErrorKind::InvalidInput);
    expected.insert(n.filename);
  }
  auto names = vault::listDirectory(app.config.notesDir);
  if (!names.ok()) return names.error();
  std::set<std::string, std::less<>> present;
  for (const std::string& name : *names) {
    const std::string path = app.config.notesDir + "/" + name;
    struct stat st {};
    // lstat does not follow links, so a symbolic link named like a note fails the S_ISREG test
    // below instead of passing as its target.
    if (::lstat(path.c_str(), &st) != 0) return note::SystemError("lstat", path, errno);
    if (name == vault::kVaultDirName) {
      if (!S_ISDIR(st.st_mode)) return Error("vault storage directory is invalid", ErrorKind::InvalidInput);
      continue;
    }
    if (!expected.contains(name) || !S_ISREG(st.st_mode))
      return Error("unexpected file in notes directory: " + vault::quotedName(name), ErrorKind::InvalidInput);
    present.insert(name);
  }
  for (const std::string& name : expected)
    if (!present.contains(name)) return Error("legacy note file is missing: " + vault::quotedName(name), ErrorKind::InvalidInput);
  return okStatus();
}

// mkdir fails when the path exists, so a directory that is already there is never taken over. The
// caller has to record the returned path; until then the leftover sweep treats the empty directory
// as unused.
Result<std::string> reserveVaultBackup(App& app) {
  auto suffix = randID();
  if (!suffix.ok()) return suffix.error();
  const std::string path =
      parentDirectory(app.config.notesDir) + "/" + std::string(kMigrationBackupPrefix) + *suffix;
  if (::mkdir(path.c_str(), 0700) != 0) return note::SystemError("mkdir", path, errno);
  // The umask can take bits away from mkdir's mode; chmod sets exactly 0700.
  if (::chmod(path.c_str(), 0700) != 0) return note::SystemError("chmod", path, errno);
  return path;
}

// Can be repeated on the same path: whatever an earlier try left under the two names is removed
// before copying, so old and new files never mix.
Status createVaultBackup(App& app, const std::string& backupPath) {
  if (!vault::validSiblingPath(app.config.notesDir, backupPath, kMigrationBackupPrefix))
    return Error("invalid migration backup path");
  auto made = vault::makePrivateDirectory(backupPath);
  if (!made.ok()) return made.error();
  const std::string database = backupPath + "/" + std::string(kBackupDatabase);
  const std::string notes = backupPath + "/" + std::string(kBackupNotes);
  TARN_TRY_WRAP(vault::removeTree(notes), "remove partial backup");
  TARN_TRY_WRAP(removeFileIfPresent(database), "remove partial backup");
  Status copied = store::WriteDatabaseCopy(*app.db, database);
  if (!copied.ok()) return copied.error().wrap("create consistent database copy");
  copied = vault::copyPrivateTree(app.config.notesDir, notes, vault::kBackupCopyRules);
  if (!copied.ok()) return copied.error().wrap("copy notes directory");
  // The backup directory is synced first and its parent second, so the new entries are on disk
  // before success is reported.
  TARN_TRY(note::SyncDirectory(backupPath));
  return note::SyncDirectory(parentDirectory(backupPath));
}

// Runs under noteMu, as resumeVaultCleanup shows. The order matters: FinishVaultCleanup comes
// last, so a crash or error in an earlier step leaves the row in its cleaning mode and the next
// run repeats the removals, which accept files that are already gone.
Status finishVaultCleanup(App& app) {
  auto vault = store::GetVaultConfig(*app.db);
  if (!vault.ok()) return vault.error();
  TARN_TRY(removePlaintextNotes(app));
  faultPoint("cleanup.after-files");
  TARN_TRY_WRAP(store::CompactDatabase(*app.db), "compact database");
  faultPoint("cleanup.after-compact");
  // Without a vault row the path is empty and the step does nothing.
  TARN_TRY(removeMigrationBackup(app, *vault ? (*vault)->backupPath : std::string()));
  faultPoint("cleanup.after-backup");
  TARN_TRY(removeDatabaseBackups(app));
  faultPoint("cleanup.after-db-backups");
  return store::FinishVaultCleanup(*app.db);
}

Status resumeVaultCleanup(App& app) {
  auto vault = store::GetVaultConfig(*app.db);
  if (!vault.ok()) return vault.error();
  // Does nothing unless a cutover left the row in cleaning mode. This read happens before the
  // lock; finishVaultCleanup reads the row again under it.
  if (!*vault || (*vault)->mode != store::kVaultModeCleaning) return okStatus();
  std::lock_guard<std::mutex> notes(app.noteMu);
  return finishVaultCleanup(app);
}

}  // namespace tarn::server
