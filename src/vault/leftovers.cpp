// The leftover sweep of the vault's storage.
#include "vault/leftovers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/log.h"
#include "note/files.h"
#include "store/journal.h"
#include "store/vault_config.h"
#include "store/vault_notes.h"
#include "vault/migration.h"
#include "vault/private_tree.h"

namespace tarn::vault {
namespace {

// The epochs whose generation directories something still needs.
Result<std::set<int64_t>> epochsInUse(const Storage& storage,
                                      const std::optional<store::VaultConfig>& vault) {
  // The union of three sources: the vault row's current epoch, the epochs of the note rows, and
  // those in the journal's target and stage names. Leaving one out would let
  // removeUnusedGenerations delete a directory that is still referred to.
  std::set<int64_t> epochs;
  if (vault) epochs.insert(vault->epoch);
  auto named = store::listVaultNoteEpochs(storage.db);
  if (!named.ok()) return named.error();
  epochs.insert(named->begin(), named->end());
  auto conn = storage.db.conn();
  for (auto list : {store::listJournalTargetNames, store::listJournalStageNames}) {
    auto names = list(conn, store::JournalTable::Vault);
    if (!names.ok()) return names.error();
    for (const std::string& name : *names)
      if (auto epoch = vaultEpochOf(name)) epochs.insert(*epoch);
  }
  return epochs;
}

Status removeUnusedGenerations(const Storage& storage,
                               const std::optional<store::VaultConfig>& vault) {
  const std::string root = storage.notesDir + "/" + std::string(kVaultDirName);
  auto real = isRealDirectory(root);
  if (!real.ok() || !*real) return real.ok() ? okStatus() : Status(real.error());
  // A failed lookup returns before anything is removed; going on with a partial set would delete
  // generations in use.
  auto used = epochsInUse(storage, vault);
  if (!used.ok()) return used.error();
  auto names = listDirectory(root);
  if (!names.ok()) return names.error();
  bool removed = false;
  for (const std::string& name : *names) {
    // vaultEpochOf reads names relative to the notes directory, so the bare entry is put back into
    // that form: "epoch-3" becomes ".tarn-vault/epoch-3/". An entry that gives no epoch is left
    // alone.
    auto epoch = vaultEpochOf(std::string(kVaultDirName) + "/" + name + "/");
    if (!epoch || used->contains(*epoch)) continue;
    const std::string dir = root + "/" + name;
    auto isDir = isRealDirectory(dir);
    if (!isDir.ok() || !*isDir) continue;
    TARN_TRY_WRAP(removeTree(dir), "remove unused vault generation");
    logLine("removed unused vault generation " + name);
    removed = true;
  }
  // One flush after the loop covers all removals, and none is needed when nothing was removed.
  return removed ? note::syncDirectory(root) : okStatus();
}

Status removeUnrecordedBackups(const Storage& storage,
                               const std::optional<store::VaultConfig>& vault) {
  const std::string parent = parentDirectory(storage.notesDir);
  auto names = listDirectory(parent);
  if (!names.ok()) return names.error();
  for (const std::string& name : *names) {
    const std::string path = parent + "/" + name;
    if (!validSiblingPath(storage.notesDir, path, kMigrationBackupPrefix)) continue;
    // The recorded backup stays even while empty: reserveVaultBackup creates it that way and
    // createVaultBackup fills it later.
    if (vault && vault->backupPath == path) continue;
    // rmdir removes only an empty directory: anything with content stays.
    if (::rmdir(path.c_str()) == 0) {
      logLine("removed unused migration backup directory " + path);
      TARN_TRY(note::syncDirectory(parent));
    } else if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR && errno != ENOENT) {
      // A directory with content (reported as ENOTEMPTY or EEXIST), a non-directory and an entry
      // already gone are passed over; other errors, such as missing permission, end the sweep.
      return note::systemError("remove", path, errno);
    }
  }
  return okStatus();
}

}  // namespace

Status sweepVaultLeftovers(const Storage& storage) {
  auto vault = store::getVaultConfig(storage.db);
  if (!vault.ok()) return vault.error();
  // Both sweeps judge by the one row read above, so noteMu must keep it from changing between
  // them.
  TARN_TRY(removeUnusedGenerations(storage, *vault));
  return removeUnrecordedBackups(storage, *vault);
}

}  // namespace tarn::vault
