// The leftover sweep.
#include "server/vault_leftovers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "base/log.h"
#include "vault/storage.h"
#include "note/files.h"
#include "server/app.h"
#include "server/journals.h"
#include "server/vault_migration.h"
#include "server/vault_reset.h"
#include "store/journal.h"
#include "store/vault_config.h"
#include "store/vault_notes.h"
#include "vault/private_tree.h"

namespace tarn::server {
namespace {

// The epochs whose generation directories something still needs.
Result<std::set<int64_t>> epochsInUse(App& app, const std::optional<store::VaultConfig>& vault) {
  // A failed read from any source fails the whole call: a set that lacks an epoch would make
  // removeUnusedGenerations delete a directory still in use.
  std::set<int64_t> epochs;
  if (vault) epochs.insert(vault->epoch);
  auto named = store::ListVaultNoteEpochs(*app.db);
  if (!named.ok()) return named.error();
  epochs.insert(named->begin(), named->end());
  auto conn = app.db->conn();
  // Journal rows count with both their target and their stage name, so a generation that only a
  // journal row refers to is kept as well.
  for (auto list : {store::ListJournalTargetNames, store::ListJournalStageNames}) {
    auto names = list(conn, store::JournalTable::Vault);
    if (!names.ok()) return names.error();
    for (const std::string& name : *names)
      if (auto epoch = vault::vaultEpochOf(name)) epochs.insert(*epoch);
  }
  return epochs;
}

Status removeUnusedGenerations(App& app, const std::optional<store::VaultConfig>& vault) {
  const std::string root = app.config.notesDir + "/" + std::string(vault::kVaultDirName);
  // With no real directory at the root there is nothing to remove, which is success; only a failed
  // check is an error.
  auto real = vault::isRealDirectory(root);
  if (!real.ok() || !*real) return real.ok() ? okStatus() : Status(real.error());
  auto used = epochsInUse(app, vault);
  if (!used.ok()) return used.error();
  auto names = vault::listDirectory(root);
  if (!names.ok()) return names.error();
  bool removed = false;
  for (const std::string& name : *names) {
    // vaultEpochOf reads the epoch from a path that starts with the vault directory, so the bare
    // entry name is put back behind it. Entries that give no epoch are left alone.
    auto epoch = vault::vaultEpochOf(std::string(vault::kVaultDirName) + "/" + name + "/");
    if (!epoch || used->contains(*epoch)) continue;
    const std::string dir = root + "/" + name;
    auto isDir = vault::isRealDirectory(dir);
    if (!isDir.ok() || !*isDir) continue;
    TARN_TRY_WRAP(vault::removeTree(dir), "remove unused vault generation");
    logLine("removed unused vault generation " + name);
    removed = true;
  }
  // One sync after the loop covers all removals; it is skipped when nothing was removed.
  return removed ? note::SyncDirectory(root) : okStatus();
}

Status removeUnrecordedBackups(App& app, const std::optional<store::VaultConfig>& vault) {
  const std::string parent = parentDirectory(app.config.notesDir);
  auto names = vault::listDirectory(parent);
  if (!names.ok()) return names.error();
  for (const std::string& name : *names) {
    const std::string path = parent + "/" + name;
    if (!vault::validSiblingPath(app.config.notesDir, path, kMigrationBackupPrefix)) continue;
    // The comparison is textual, so path has to be spelled exactly as the row stores it.
    if (vault && vault->backupPath == path) continue;
    // rmdir removes only an empty directory: anything with content stays.
    if (::rmdir(path.c_str()) == 0) {
      logLine("removed unused migration backup directory " + path);
      TARN_TRY(note::SyncDirectory(parent));
    } else if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR && errno != ENOENT) {
      // Tolerated above are a full directory, which POSIX lets report as ENOTEMPTY or EEXIST, an
      // entry that is no directory, and one already gone. Anything else, such as EACCES, ends the
      // sweep.
      return note::SystemError("remove", path, errno);
    }
  }
  return okStatus();
}

}  // namespace

// The first failure ends the sweep: a generation that cannot be removed also keeps the backup
// directories from being looked at until the next run.
Status sweepVaultLeftoversLocked(App& app) {
  for (journal::Journal journal : {plaintextJournal(app), vaultJournal(app)}) {
    journal.stageMayRemain();
    TARN_TRY(journal.sweep());
  }
  auto vault = store::GetVaultConfig(*app.db);
  if (!vault.ok()) return vault.error();
  TARN_TRY(removeUnusedGenerations(app, *vault));
  return removeUnrecordedBackups(app, *vault);
}

Status sweepVaultLeftovers(App& app) {
  std::lock_guard<std::mutex> lock(app.noteMu);
  return sweepVaultLeftoversLocked(app);
}

// The two jobs are independent: when the archive clean-up fails, the leftovers are still swept.
// Call it without noteMu, which sweepVaultLeftovers locks itself; std::mutex is not recursive.
void runDailySweep(App& app) {
  if (Status swept = cleanupVaultArchives(app, unixNow()); !swept.ok())
    logLine("clean expired vault archives: " + swept.error().message());
  if (Status swept = sweepVaultLeftovers(app); !swept.ok())
    logLine("sweep vault leftovers: " + swept.error().message());
}

}  // namespace tarn::server
