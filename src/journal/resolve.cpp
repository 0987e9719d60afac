// The two resolution rules. Each runs one transaction: the note's new revision, the
// lost revision's record, any new file steps (journaled like every write), and the
// failed row's deletion; the new steps are completed after the commit, and a failure
// there leaves them to recovery like any other row.
#include "journal/resolve.h"

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/fault.h"
#include "base/log.h"
#include "base/text.h"
#include "journal/journal.h"
#include "journal/policy.h"
#include "note/content.h"
#include "note/files.h"
#include "note/ids.h"
#include "store/lost_revisions.h"
#include "store/notes.h"

namespace tarn::journal {
namespace {

constexpr size_t kMaxTitleBytes = 512;
constexpr std::string_view kCopySuffix = " (conflict copy)";

Status dropRow(Journal& journal, const store::JournalRow& row) {
  logLine(std::string(journal.policy().label) + " " + row.id + " names no note it could write" +
          " and was removed");
  return journal.deleteRow(row.id);
}

// The file's bytes, nothing when it does not exist.
Result<std::optional<std::string>> readIfPresent(const std::string& path) {
  auto bytes = note::readFile(path);
  if (bytes.ok()) return std::optional<std::string>(std::move(*bytes));
  if (bytes.error().is(ErrorKind::NotFound)) return std::optional<std::string>();
  return bytes.error();
}

// The row's stage, when the row names one that may be read: a row naming anything else
// never makes the server read or remove a file.
std::optional<std::string> readableStage(const Journal& journal, const store::JournalRow& row) {
  if (row.action != kActionReplace) return std::nullopt;
  auto paths = journal.paths(row);
  if (!paths.ok() || paths->stage.empty()) return std::nullopt;
  return paths->stage;
}

std::string copyTitle(std::string_view title) {
  const std::string base = trimASCIISpace(title).empty() ? "Untitled" : std::string(title);
  return std::string(cutUTF8(base, kMaxTitleBytes - kCopySuffix.size())) +
         std::string(kCopySuffix);
}

// A new file step for a note of the resolution, recorded in its transaction.
Status recordReplace(Journal& journal, store::Tx& tx, std::string_view noteID,
                     const StagedWrite& staged, std::string_view bytes,
                     std::vector<store::JournalRow>& rows) {
  store::JournalRow row;
  row.action = kActionReplace;
  row.noteID = noteID;
  row.stageName = staged.stageName();
  row.expectedHash = note::contentHash(bytes);
  TARN_TRY(journal.record(tx, row));
  rows.push_back(std::move(row));
  return okStatus();
}

void completeAll(Journal& journal, const std::vector<store::JournalRow>& rows) {
  for (const store::JournalRow& row : rows) {
    if (Status done = journal.complete(row); !done.ok())
      logLine("complete " + std::string(journal.policy().label) + " " + row.id +
              " after a resolution: " + done.error().message());
  }
}

}  // namespace

Status resolvePlaintextRow(Journal& journal, const store::JournalRow& row) {
  if (!note::validNoteID(row.noteID)) return dropRow(journal, row);
  auto existing = store::getNote(journal.db(), row.noteID);
  if (!existing.ok()) return store::isNoRows(existing.error()) ? dropRow(journal, row)
                                                               : Status(existing.error());

  auto target = note::sanitizePath(journal.notesDir(), note::noteFileName(row.noteID));
  if (!target.ok()) return target.error();
  auto targetText = readIfPresent(*target);
  if (!targetText.ok()) return targetText.error();
  const std::optional<std::string> stagePath = readableStage(journal, row);
  std::optional<std::string> stageText;
  if (stagePath) {
    auto read = readIfPresent(*stagePath);
    if (!read.ok()) return read.error();
    stageText = std::move(*read);
  }

  // A note that never had a file gets an empty one; a stage that holds words the file
  // does not becomes a note of its own.
  StagedWrite emptyFile(journal);
  if (!*targetText) TARN_TRY(emptyFile.stage(note::noteFileName(row.noteID), ""));
  std::string copyID;
  std::string copyText;
  StagedWrite copyFile(journal);
  if (stageText && stageText != *targetText) {
    auto id = randID();
    if (!id.ok()) return id.error();
    copyID = *id;
    copyText = withValidUTF8(*stageText);
    TARN_TRY(copyFile.stage(note::noteFileName(copyID), copyText));
  }

  faultPoint("resolve.after-stage");

  std::vector<store::JournalRow> rows;
  int64_t lost = 0;
  int64_t revision = 0;
  {
    auto tx = journal.db().begin();
    if (!tx.ok()) return tx.error();
    auto note = store::getNote(*tx, row.noteID);
    if (!note.ok()) return note.error();
    lost = note->revision;
    const std::string now = nowTimestamp();
    auto moved = store::upsertNoteTx(*tx, row.noteID, note->title, note->filename, note->tags, now);
    if (!moved.ok()) return moved.error();
    revision = *moved;
    TARN_TRY(store::recordLostRevisionTx(*tx, row.noteID, lost, now));
    if (!*targetText) TARN_TRY(recordReplace(journal, *tx, row.noteID, emptyFile, "", rows));
    if (!copyID.empty()) {
      auto copied = store::upsertNoteTx(*tx, copyID, copyTitle(note->title),
                                        note::noteFileName(copyID), note->tags, now);
      if (!copied.ok()) return copied.error();
      TARN_TRY(recordReplace(journal, *tx, copyID, copyFile, copyText, rows));
    }
    TARN_TRY(store::deleteJournalRow(*tx, journal.policy().table, row.id));
    TARN_TRY(tx->commit());
  }
  emptyFile.handOver();
  copyFile.handOver();
  faultPoint("resolve.after-commit");
  completeAll(journal, rows);
  if (stageText) journal.discardStage(row.stageName);
  logLine("note " + row.noteID + ": the text of revision " + std::to_string(lost) +
          " could not be written; the note holds its file's text at" +
          " revision " + std::to_string(revision) +
          (copyID.empty() ? std::string() : ", the staged text is kept as note " + copyID));
  return okStatus();
}

}  // namespace tarn::journal
