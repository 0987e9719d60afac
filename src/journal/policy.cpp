// The plaintext naming policy and the rules every policy shares.
#include "journal/policy.h"

#include "journal/resolve.h"
#include "note/content.h"
#include "note/files.h"
#include "note/ids.h"

namespace tarn::journal {
namespace {

Result<RowPaths> plaintextPaths(std::string_view notesDir, const store::JournalRow& row) {
  // Checked before the ID becomes part of a file name. The same check in resolvePlaintextRow then
  // drops such a row.
  if (!note::validNoteID(row.noteID)) return damaged("invalid file operation note id");
  RowPaths paths;
  paths.directory = std::string(notesDir);
  auto target = pathInside(notesDir, note::noteFileName(row.noteID));
  if (!target.ok()) return target.error();
  paths.target = std::move(*target);
  // Other actions leave paths.stage empty, which readableStage in resolve.cpp takes as having no
  // stage to read.
  if (row.action != kActionReplace) return paths;
  const std::string_view stage = row.stageName;
  // The stage must be a bare name beside the note: ".tarn-stage-ab" passes, "sub/.tarn-stage-ab"
  // fails on the prefix and ".tarn-stage-a/b" on the slash.
  if (stage.size() < note::kStagePrefix.size() || !stage.starts_with(note::kStagePrefix) ||
      stage.find('/') != std::string_view::npos)
    return damaged("invalid staged file name");
  auto stagePath = pathInside(notesDir, stage);
  if (!stagePath.ok()) return stagePath.error();
  paths.stage = std::move(*stagePath);
  return paths;
}

Result<std::vector<std::string>> plaintextDirectories(std::string_view) {
  return std::vector<std::string>{""};
}

// The empty text needs its own test, since find_first_not_of finds nothing in it either. Uppercase
// digits are refused.
bool hexDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

Result<std::string> pathInside(std::string_view notesDir, std::string_view name) {
  auto path = note::sanitizePath(notesDir, name);
  // Keeps the message but sets the kind to Damaged, so the failure counts as one no retry can
  // mend.
  if (!path.ok()) return damaged(path.error().message());
  return path;
}

// Initialised by position, so the order must follow the fields of Policy; two neighbouring texts
// swapped by mistake would still compile.
const Policy kPlaintextPolicy{
    store::JournalTable::Notes,
    "file operation",
    {"staged replacement hash does not match", "staged replacement is missing",
     "staged replacement target hash does not match"},
    "unknown file operation",
    "note file recovery requires attention",
    {"journal.after-rename", "journal.after-remove", "", "", "journal.rename", "journal.sync"},
    false,
    plaintextPaths,
    plaintextDirectories,
    resolvePlaintextRow,
};

bool isWorkingFileName(std::string_view name) {
  // Tested first because a stage name also starts with the temporary prefix and would fail the
  // digit test below. For example, ".tarn-0123456789abcdef" counts as a working file, while
  // ".tarn-notes", with a suffix of 5 characters, does not.
  if (name.starts_with(note::kStagePrefix)) return name.size() > note::kStagePrefix.size();
  if (!name.starts_with(note::kTempPrefix)) return false;
  const std::string_view suffix = name.substr(note::kTempPrefix.size());
  return suffix.size() == 16 && hexDigits(suffix);
}

}  // namespace tarn::journal
