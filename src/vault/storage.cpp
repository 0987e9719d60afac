// The vault's generation directories, its journal policy and its resolution rule.
#include "vault/storage.h"

#include <sys/stat.h>

#include "base/clock.h"
#include "base/log.h"
#include "journal/journal.h"
#include "note/files.h"
#include "note/ids.h"
#include "store/lost_revisions.h"
#include "store/notes.h"
#include "store/vault_notes.h"
#include "vault/private_tree.h"

namespace tarn::vault {
namespace {

// Must agree with what vaultGenerationName builds, because vaultEpochOf parses those names back.
constexpr std::string_view kEpochPrefix = ".tarn-vault/epoch-";

using journal::damaged;
using journal::lastElement;
using journal::parentOf;

// Both the target and the stage must lie in one generation directory right under
// ".tarn-vault" (nothing nested, no ".."), the target being the note's own body file.
Result<journal::RowPaths> vaultPaths(std::string_view notesDir, const store::JournalRow& row) {
  const std::string_view target = row.targetName;
  // The file name must be built from the row's own note ID, so a row for one note cannot name
  // another note's body.
  if (!note::validNoteID(row.noteID) || !target.starts_with(kEpochPrefix) ||
      lastElement(target) != row.noteID + std::string(kVaultBodySuffix) || !vaultEpochOf(target))
    return damaged("invalid encrypted file operation target");
  journal::RowPaths paths;
  auto targetPath = journal::pathInside(notesDir, target);
  if (!targetPath.ok()) return targetPath.error();
  paths.target = std::move(*targetPath);
  paths.directory = std::string(parentOf(paths.target));
  // The generation directory must still be a real one: a link swapped in would send the
  // rename or removal somewhere else. Not a damage of the row: it can be repaired.
  auto real = isRealDirectory(paths.directory);
  if (!real.ok()) return real.error();
  if (!*real) return Error("vault generation directory is invalid");
  // Other actions have no stage: paths.stage stays empty, which resolveVaultRow takes as nothing
  // to remove.
  if (row.action != journal::kActionReplace) return paths;
  // A stage beside its target keeps the rename within one directory, so flushing that directory
  // covers both names.
  if (!lastElement(row.stageName).starts_with(note::kStagePrefix) ||
      parentOf(row.stageName) != parentOf(target))
    return damaged("invalid encrypted staging file");
  auto stage = journal::pathInside(notesDir, row.stageName);
  if (!stage.ok()) return stage.error();
  paths.stage = std::move(*stage);
  return paths;
}

Result<std::vector<std::string>> vaultDirectories(std::string_view notesDir) {
  const std::string root = std::string(notesDir) + "/" + std::string(kVaultDirName);
  auto real = isRealDirectory(root);
  if (!real.ok()) return real.error();
  // No vault directory yet means an empty list, not an error.
  if (!*real) return std::vector<std::string>{};
  auto names = listDirectory(root);
  if (!names.ok()) return names.error();
  std::vector<std::string> dirs;
  for (const std::string& name : *names) {
    const std::string relative = std::string(kVaultDirName) + "/" + name;
    // vaultEpochOf wants a slash after the digits, hence the made-up "/x": "epoch-3" is tested as
    // ".tarn-vault/epoch-3/x" and kept, while "epoch-03" or "epoch-old" is passed over.
    if (!vaultEpochOf(relative + "/x")) continue;
    auto isDir = isRealDirectory(std::string(notesDir) + "/" + relative);
    if (isDir.ok() && *isDir) dirs.push_back(relative);
  }
  return dirs;
}

}  // namespace

// Ties the shared journal code to this file's path check, directory listing and resolution rule.
// The values are given by position, so their order must follow the fields of journal::Policy.
const journal::Policy kVaultPolicy{
    store::JournalTable::Vault,
    "encrypted file operation",
    {"encrypted staging file hash mismatch", "encrypted replacement is unavailable",
     "encrypted replacement is unavailable"},
    "invalid encrypted file operation",
    "encrypted file recovery is pending",
    {"vault-journal.after-rename", "vault-journal.after-remove", "vault-journal.after-sync",
     "vault.stage", "vault.rename", "vault.sync"},
    true,
    vaultPaths,
    vaultDirectories,
    resolveVaultRow,
};

std::string vaultGenerationName(int64_t epoch) {
  return std::string(kVaultDirName) + "/epoch-" + std::to_string(epoch);
}

std::string vaultFilename(std::string_view noteID, int64_t epoch) {
  return vaultGenerationName(epoch) + "/" + std::string(noteID) + std::string(kVaultBodySuffix);
}

std::optional<int64_t> vaultEpochOf(std::string_view relativePath) {
  if (!relativePath.starts_with(kEpochPrefix)) return std::nullopt;
  std::string_view rest = relativePath.substr(kEpochPrefix.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view digits = rest.substr(0, slash);
  // At most 18 digits keeps stoll within int64_t, whose largest value has 19. Refusing a leading
  // zero gives each epoch a single spelling and rules out epoch 0.
  if (digits.empty() || digits.size() > 18 || digits[0] == '0' ||
      digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  return std::stoll(std::string(digits));
}

Result<std::string> ensureVaultGeneration(std::string_view notesDir, int64_t epoch) {
  const std::string notes(notesDir);
  const std::string root = notes + "/" + std::string(kVaultDirName);
  const std::string generation = notes + "/" + vaultGenerationName(epoch);
  auto rootState = isRealDirectory(root);
  if (!rootState.ok()) return rootState.error();
  if (!*rootState) {
    struct stat st {};
    // isRealDirectory says false both for a missing path and for something that is no directory;
    // this second lstat tells them apart, so that only a missing one is created.
    if (::lstat(root.c_str(), &st) == 0) return Error("vault storage directory is invalid");
    auto made = makePrivateDirectory(root);
    if (!made.ok()) return made.error();
    // A new directory's name is durable only once its parent is flushed.
    if (*made) TARN_TRY(note::syncDirectory(notes));
  }
  auto made = makePrivateDirectory(generation);
  // Every failure here, whatever its cause, is reported under this one message.
  if (!made.ok()) return Error("vault generation directory is invalid");
  if (*made) TARN_TRY(note::syncDirectory(root));
  return generation;
}

Status resolveVaultRow(journal::Journal& journal, const store::JournalRow& row) {
  // Without a valid ID there is no note to move forward, so dropping the row is all that can be
  // done.
  if (!note::validNoteID(row.noteID)) {
    logLine("encrypted file operation " + row.id + " names no note and was removed");
    return journal.deleteRow(row.id);
  }
  // Only a stage the row may name is ever removed.
  auto where = journal.paths(row);
  // A row whose paths are refused is still resolved below; its stage file is then left untouched,
  // since the name cannot be relied on.
  const bool removeStage = where.ok() && !where->stage.empty();
  int64_t lost = 0;
  int64_t revision = 0;
  {
    // The new revision, the record of the lost one and the removal of the journal row commit
    // together. Separately, a crash between them could lose the record or resolve the same row
    // twice.
    auto tx = journal.db().begin();
    if (!tx.ok()) return tx.error();
    auto note = store::getVaultNote(*tx, row.noteID);
    // A missing note is an expected case and goes on to the row's removal; any other error ends
    // here and leaves the row for a later try.
    if (!note.ok() && !store::isNoRows(note.error())) return note.error();
    if (note.ok()) {
      // The revision now in the note's row is the one whose body never reached its file. The
      // upsert repeats the stored summary, filename and epoch, so only revision and time move on.
      lost = note->revision;
      const std::string now = nowTimestamp();
      auto moved =
          store::upsertVaultNoteTx(*tx, row.noteID, note->summary, note->filename, note->epoch, now);
      if (!moved.ok()) return moved.error();
      revision = *moved;
      TARN_TRY(store::recordLostRevisionTx(*tx, row.noteID, lost, now));
    }
    // Outside the branch above, so the row also goes when its note no longer exists.
    TARN_TRY(store::deleteJournalRow(*tx, journal.policy().table, row.id));
    TARN_TRY(tx->commit());
  }
  // After the commit, because a failed commit keeps the row, and the row would then name a stage
  // that is gone.
  if (removeStage) journal.discardStage(row.stageName);
  // Still at its initial 0 when no note row was found.
  if (revision == 0) {
    logLine("encrypted file operation " + row.id + " of a note that no longer exists was removed");
    return okStatus();
  }
  logLine("encrypted note " + row.noteID + ": the body of revision " + std::to_string(lost) +
          " could not be written; the note keeps its previous body at revision " +
          std::to_string(revision));
  return okStatus();
}

}  // namespace tarn::vault
