// The plaintext and vault naming policies, and the vault's generation directories.
#include "journal/policy.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "journal/resolve.h"
#include "note/content.h"
#include "note/files.h"
#include "note/ids.h"
#include "vault/private_tree.h"

namespace tarn::journal {
namespace {

constexpr std::string_view kEpochPrefix = ".tarn-vault/epoch-";

Error damaged(std::string_view text) { return Error(std::string(text), ErrorKind::Damaged); }

// A failed SanitizePath is a row naming somewhere outside the notes directory.
Result<std::string> inside(std::string_view notesDir, std::string_view name) {
  auto path = note::SanitizePath(notesDir, name);
  if (!path.ok()) return damaged(path.error().message());
  return path;
}

Result<RowPaths> plaintextPaths(std::string_view notesDir, const store::JournalRow& row) {
  if (!note::ValidNoteID(row.noteID)) return damaged("invalid file operation note id");
  RowPaths paths;
  paths.directory = std::string(notesDir);
  auto target = inside(notesDir, note::NoteFileName(row.noteID));
  if (!target.ok()) return target.error();
  paths.target = std::move(*target);
  if (row.action != "replace") return paths;
  const std::string_view stage = row.stageName;
  if (stage.size() < note::kStagePrefix.size() || !stage.starts_with(note::kStagePrefix) ||
      stage.find('/') != std::string_view::npos)
    return damaged("invalid staged file name");
  auto stagePath = inside(notesDir, stage);
  if (!stagePath.ok()) return stagePath.error();
  paths.stage = std::move(*stagePath);
  return paths;
}

// Both the target and the stage must lie in one generation directory right under
// ".tarn-vault" (nothing nested, no ".."), the target being the note's own body file.
Result<RowPaths> vaultPaths(std::string_view notesDir, const store::JournalRow& row) {
  const std::string_view target = row.targetName;
  if (!note::ValidNoteID(row.noteID) || !target.starts_with(kEpochPrefix) ||
      lastElement(target) != row.noteID + std::string(kVaultBodySuffix) ||
      !vaultEpochOf(target))
    return damaged("invalid encrypted file operation target");
  RowPaths paths;
  auto targetPath = inside(notesDir, target);
  if (!targetPath.ok()) return targetPath.error();
  paths.target = std::move(*targetPath);
  paths.directory = std::string(parentOf(paths.target));
  // The generation directory must still be a real one: a link swapped in would send the
  // rename or removal somewhere else. Not a damage of the row: it can be repaired.
  auto real = vault::isRealDirectory(paths.directory);
  if (!real.ok()) return real.error();
  if (!*real) return Error("vault generation directory is invalid");
  if (row.action != "replace") return paths;
  if (!lastElement(row.stageName).starts_with(note::kStagePrefix) ||
      parentOf(row.stageName) != parentOf(target))
    return damaged("invalid encrypted staging file");
  auto stage = inside(notesDir, row.stageName);
  if (!stage.ok()) return stage.error();
  paths.stage = std::move(*stage);
  return paths;
}

Result<std::vector<std::string>> plaintextDirectories(std::string_view) {
  return std::vector<std::string>{""};
}

Result<std::vector<std::string>> vaultDirectories(std::string_view notesDir) {
  const std::string root = std::string(notesDir) + "/" + std::string(kVaultDirName);
  auto real = vault::isRealDirectory(root);
  if (!real.ok()) return real.error();
  if (!*real) return std::vector<std::string>{};
  auto names = vault::listDirectory(root);
  if (!names.ok()) return names.error();
  std::vector<std::string> dirs;
  for (const std::string& name : *names) {
    const std::string relative = std::string(kVaultDirName) + "/" + name;
    if (!vaultEpochOf(relative + "/x")) continue;
    auto isDir = vault::isRealDirectory(std::string(notesDir) + "/" + relative);
    if (isDir.ok() && *isDir) dirs.push_back(relative);
  }
  return dirs;
}

bool hexDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

const Policy kPlaintextPolicy{
    store::JournalTable::Notes,
    "file operation",
    {"staged replacement hash does not match", "staged replacement is missing",
     "staged replacement target hash does not match"},
    "unknown file operation",
    {"journal.after-rename", "journal.after-remove", "", "", "journal.rename", "journal.sync"},
    false,
    plaintextPaths,
    plaintextDirectories,
    resolvePlaintextRow,
};

const Policy kVaultPolicy{
    store::JournalTable::Vault,
    "encrypted file operation",
    {"encrypted staging file hash mismatch", "encrypted replacement is unavailable",
     "encrypted replacement is unavailable"},
    "invalid encrypted file operation",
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
  if (digits.empty() || digits.size() > 18 || digits[0] == '0' ||
      digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  return std::stoll(std::string(digits));
}

Result<std::string> ensureVaultGeneration(std::string_view notesDir, int64_t epoch) {
  const std::string notes(notesDir);
  const std::string root = notes + "/" + std::string(kVaultDirName);
  const std::string generation = notes + "/" + vaultGenerationName(epoch);
  auto rootState = vault::isRealDirectory(root);
  if (!rootState.ok()) return rootState.error();
  if (!*rootState) {
    struct stat st {};
    if (::lstat(root.c_str(), &st) == 0) return Error("vault storage directory is invalid");
    auto made = vault::makePrivateDirectory(root);
    if (!made.ok()) return made.error();
    // A new directory's name is durable only once its parent is flushed.
    if (*made) TARN_TRY(note::SyncDirectory(notes));
  }
  auto made = vault::makePrivateDirectory(generation);
  if (!made.ok()) return Error("vault generation directory is invalid");
  if (*made) TARN_TRY(note::SyncDirectory(root));
  return generation;
}

bool isWorkingFileName(std::string_view name) {
  if (name.starts_with(note::kStagePrefix)) return name.size() > note::kStagePrefix.size();
  if (!name.starts_with(note::kTempPrefix)) return false;
  const std::string_view suffix = name.substr(note::kTempPrefix.size());
  return suffix.size() == 16 && hexDigits(suffix);
}

}  // namespace tarn::journal
