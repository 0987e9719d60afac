// Backup, legacy-files rule and clean-up of the migration to the encrypted vault.
//
// The backup and the clean-up remove directory trees, so both check the stored
// backup path before touching anything: it must name a ".tarn-migration-backup-"
// directory beside the notes directory. A tampered row can then never point the
// removal at the notes, the database or anything else.
#include "vault/migration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "base/crypto.h"
#include "base/fault.h"
#include "base/log.h"
#include "note/files.h"
#include "note/ids.h"
#include "store/backup.h"
#include "store/vault_config.h"
#include "store/vault_migration.h"
#include "vault/envelope.h"
#include "vault/new_vault.h"
#include "vault/private_tree.h"
#include "vault/storage.h"

namespace tarn::vault {
namespace {

constexpr std::string_view kBackupDatabase = "vault.db";
constexpr std::string_view kBackupNotes = "notes";

Status removeFileIfPresent(const std::string& path) {
  // A file already gone counts as removed, which lets a clean-up or backup interrupted halfway run
  // again from its start.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return okStatus();
  return note::systemError("remove", path, errno);
}

Status removePlaintextNotes(const Storage& storage) {
  auto ids = store::listStagedIDs(storage.db);
  if (!ids.ok()) return ids.error();
  bool removedOne = false;
  for (const std::string& id : *ids) {
    // The ID becomes part of a path given to unlink, so an invalid one stops the clean-up here.
    // Files of the IDs before it are already removed by then.
    if (!note::validNoteID(id)) return Error("invalid note id during plaintext cleanup");
    TARN_TRY(removeFileIfPresent(storage.notesDir + "/" + id + ".md"));
    if (!removedOne) {
      removedOne = true;
      faultPoint("cleanup.after-first-remove");
    }
  }
  return note::syncDirectory(storage.notesDir);
}

Status removeMigrationBackup(const Storage& storage, const std::string& backupPath) {
  if (backupPath.empty()) return okStatus();
  // The path comes from the vault row and is about to be removed with everything in it, so it is
  // checked again here and not only when the backup was made.
  if (!validSiblingPath(storage.notesDir, backupPath, kMigrationBackupPrefix))
    return Error("invalid migration backup path during cleanup");
  Status removed = removeTree(backupPath);
  if (!removed.ok()) return removed.error().wrap("remove migration backup");
  // The backup's entry lies in the parent of the notes directory, so that is the directory to
  // flush.
  return note::syncDirectory(parentDirectory(storage.notesDir));
}

// The copies the schema upgrades took before migrating hold note titles, tags and
// pushed contents: they go with the rest of the plaintext.
Status removeDatabaseBackups(const Storage& storage) {
  auto backups = store::listMigrationBackups(storage.db.path());
  if (!backups.ok()) return backups.error().wrap("list database backups");
  if (backups->empty()) return okStatus();
  for (const std::string& path : *backups) {
    TARN_TRY_WRAP(removeFileIfPresent(path), "remove database backup");
    logLine("removed plaintext database backup " + path);
  }
  const std::string dir = std::filesystem::path(storage.db.path()).parent_path().string();
  // A database path without a directory part has an empty parent, which stands for the current
  // directory.
  return note::syncDirectory(dir.empty() ? std::string(".") : dir);
}

}  // namespace

std::string parentDirectory(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "/srv/notes" gives "/srv", and "/notes" gives "/" because cutting at slash 0 would leave an
  // empty string.
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// Compares both ways: the expected names come from the note rows, the directory loop refuses
// whatever is not among them, and the last loop finds rows whose file was not seen. It changes
// nothing on disk.
Status checkPlaintextNoteFiles(const Storage& storage) {
  auto notes = store::listPlaintextNotes(storage.db);
  if (!notes.ok()) return notes.error();
  std::set<std::string, std::less<>> expected;
  for (const store::PlaintextNote& n : *notes) {
    // removePlaintextNotes rebuilds each file name as the ID plus ".md", so a row with another
    // file name would leave its plaintext behind after the cutover.
    if (n.filename != n.id + ".md")
      return Error("unexpected legacy note path " + quotedName(n.filename), ErrorKind::InvalidInput);
    expected.insert(n.filename);
  }
  auto names = listDirectory(storage.notesDir);
  if (!names.ok()) return names.error();
  std::set<std::string, std::less<>> present;
  for (const std::string& name : *names) {
    const std::string path = storage.notesDir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return note::systemError("lstat", path, errno);
    // The vault's own directory is the one entry allowed besides the notes; its contents are not
    // examined here.
    if (name == kVaultDirName) {
      if (!S_ISDIR(st.st_mode)) return Error("vault storage directory is invalid", ErrorKind::InvalidInput);
      continue;
    }
    // The type comes from lstat, so a link or directory with a note's name is refused too.
    if (!expected.contains(name) || !S_ISREG(st.st_mode))
      return Error("unexpected file in notes directory: " + quotedName(name), ErrorKind::InvalidInput);
    present.insert(name);
  }
  for (const std::string& name : expected)
    if (!present.contains(name)) return Error("legacy note file is missing: " + quotedName(name), ErrorKind::InvalidInput);
  return okStatus();
}

Result<std::string> reserveVaultBackup(const Storage& storage) {
  auto suffix = randID();
  if (!suffix.ok()) return suffix.error();
  const std::string path =
      parentDirectory(storage.notesDir) + "/" + std::string(kMigrationBackupPrefix) + *suffix;
  // An existing name makes mkdir fail, so the path returned is a new and empty directory. Until
  // the vault row records it, the leftover sweep may remove it.
  if (::mkdir(path.c_str(), 0700) != 0) return note::systemError("mkdir", path, errno);
  // The umask can take bits away from mkdir's mode; chmod sets exactly 0700.
  if (::chmod(path.c_str(), 0700) != 0) return note::systemError("chmod", path, errno);
  return path;
}

Status createVaultBackup(const Storage& storage, const std::string& backupPath) {
  if (!validSiblingPath(storage.notesDir, backupPath, kMigrationBackupPrefix))
    return Error("invalid migration backup path");
  // The directory normally exists already from reserveVaultBackup.
  auto made = makePrivateDirectory(backupPath);
  if (!made.ok()) return made.error();
  const std::string database = backupPath + "/" + std::string(kBackupDatabase);
  const std::string notes = backupPath + "/" + std::string(kBackupNotes);
  // Both parts of an earlier attempt go first, so the new backup cannot mix old note files with a
  // new database copy.
  TARN_TRY_WRAP(removeTree(notes), "remove partial backup");
  TARN_TRY_WRAP(removeFileIfPresent(database), "remove partial backup");
  Status copied = store::writeDatabaseCopy(storage.db, database);
  if (!copied.ok()) return copied.error().wrap("create consistent database copy");
  copied = copyPrivateTree(storage.notesDir, notes, kBackupCopyRules);
  if (!copied.ok()) return copied.error().wrap("copy notes directory");
  // The backup's entries are flushed before the parent that names it; success is reported only
  // after both.
  TARN_TRY(note::syncDirectory(backupPath));
  return note::syncDirectory(parentDirectory(backupPath));
}

Status finishVaultCleanup(const Storage& storage) {
  auto vault = store::getVaultConfig(storage.db);
  if (!vault.ok()) return vault.error();
  TARN_TRY(removePlaintextNotes(storage));
  faultPoint("cleanup.after-files");
  TARN_TRY_WRAP(store::compactDatabase(storage.db), "compact database");
  faultPoint("cleanup.after-compact");
  // Without a vault row the path is empty, and removeMigrationBackup then does nothing.
  TARN_TRY(removeMigrationBackup(storage, *vault ? (*vault)->backupPath : std::string()));
  faultPoint("cleanup.after-backup");
  TARN_TRY(removeDatabaseBackups(storage));
  faultPoint("cleanup.after-db-backups");
  // This has to stay last: resumeVaultCleanup acts only on mode "cleaning", so ending that mode
  // earlier would leave the remaining steps undone after a crash.
  return store::finishVaultCleanup(storage.db);
}

Status resumeVaultCleanup(const Storage& storage) {
  auto vault = store::getVaultConfig(storage.db);
  if (!vault.ok()) return vault.error();
  // No vault row, or one in another mode, means there is nothing to resume. This check guards the
  // plaintext files, since finishVaultCleanup does not look at the mode itself.
  if (!*vault || (*vault)->mode != store::kVaultModeCleaning) return okStatus();
  return finishVaultCleanup(storage);
}

Result<std::vector<std::string>> notesTooLargeToEncrypt(const Storage& storage) {
  auto notes = store::listPlaintextNotes(storage.db);
  if (!notes.ok()) return notes.error();
  std::vector<std::string> ids;
  for (const store::PlaintextNote& n : *notes) {
    const std::string path = storage.notesDir + "/" + n.filename;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return note::systemError("lstat", path, errno);
    // Only the file's size is needed, not its content. Encryption makes the text longer: 1000
    // bytes become an envelope of 34 + 16 + 1355 = 1405 bytes, and the summary, the ID and the
    // request frame are added before comparing with the limit.
    if (!fitsEncryptedNote(n.id, n.title, n.tags, static_cast<uint64_t>(st.st_size)))
      ids.push_back(n.id);
  }
  return ids;
}

Result<std::string> writeMigratedBody(const Storage& storage, std::string_view id,
                                      std::string_view body, int64_t epoch) {
  auto dir = ensureVaultGeneration(storage.notesDir, epoch);
  if (!dir.ok()) return dir.error().wrap("prepare encrypted storage");
  const std::string filename = vaultFilename(id, epoch);
  const std::string target = storage.notesDir + "/" + filename;
  // The simulated fault skips the write and takes the same error path as a full disk.
  Status written = faultFails("migration.stage-write")
                       ? Status(note::systemError("write", target, ENOSPC))
                       : note::writeFile(target, body);
  if (!written.ok()) return written.error().wrap("store encrypted note");
  faultPoint("migration.after-stage-write");
  // The generation directory is flushed before the name is returned, so a caller that records the
  // name does not point at an entry a crash could lose.
  TARN_TRY_WRAP(note::syncDirectory(*dir), "sync encrypted note");
  return filename;
}

Result<bool> stagedBodiesIntact(const Storage& storage) {
  auto staged = store::listStagedNotes(storage.db);
  if (!staged.ok()) return staged.error();
  for (const store::StagedNote& s : *staged) {
    auto path = note::sanitizePath(storage.notesDir, s.filename);
    if (!path.ok()) return path.error().wrap("invalid encrypted file path");
    // A body whose hash cannot be computed counts as not intact, just like a mismatch; only a
    // failed listing or a rejected path is an error. With no staged notes the result is true.
    auto matches = note::matchesHash(*path, s.bodyHash);
    if (!matches.ok() || !*matches) return false;
  }
  return true;
}

}  // namespace tarn::vault
