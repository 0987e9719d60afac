// The plaintext note journal: saves and deletes in their durable order, completion
// of journal rows, failure counting with quarantine, recovery and the stage sweep.
//
// Order of a save: stage (file fsynced, directory fsynced) -> one transaction with the
// revision check, the index rows, the change row and the journal row -> commit ->
// rename the stage over the note file, fsync the directory -> delete the row. A delete
// commits its tombstone with a "delete" row, then removes the file.
//
// The orphan sweep lists the whole notes directory, so it runs only when this process
// may have left a stage file behind (app.stageSweepDue: at start-up, and after a
// failed clean-up), keeping the cost of a save independent of the number of notes.
#include "server/file_operations.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/fault.h"
#include "base/log.h"
#include "base/text.h"
#include "httpx/json.h"
#include "note/cache.h"
#include "note/content.h"
#include "note/files.h"
#include "note/ids.h"
#include "note/tags.h"

namespace tarn::server {
namespace {

void dropCachedContent(App& app, std::string_view noteID) {
  if (app.noteCache) app.noteCache->Delete(noteID);
}

bool validStageName(std::string_view name) {
  return name.size() >= note::kStagePrefix.size() &&
         name.substr(0, note::kStagePrefix.size()) == note::kStagePrefix &&
         name.find('/') == std::string_view::npos;
}

// "delete": remove the note file; a file already gone is done and needs no flush.
Status completeDelete(const std::string& dir, const std::string& target, bool flush) {
  auto removed = removeJournalTarget(target);
  if (!removed.ok()) return removed.error();
  if (!*removed) return okStatus();
  faultPoint("journal.after-remove");
  return flush ? note::SyncDirectory(dir) : okStatus();
}

const ReplaceFailureTexts kPlainReplaceTexts{
    "staged replacement hash does not match", "staged replacement is missing",
    "staged replacement target hash does not match"};

// "replace": rename the verified stage file over the note file.
Status completeReplace(const std::string& dir, const std::string& target,
                       const store::FileOperation& op, bool flush) {
  if (!validStageName(op.stageName)) return Error("invalid staged file name");
  auto stagePath = note::SanitizePath(dir, op.stageName);
  if (!stagePath.ok()) return stagePath.error();
  auto renamed = replaceFromStage(*stagePath, target, op.expectedHash, kPlainReplaceTexts);
  if (!renamed.ok()) return renamed.error();
  if (!*renamed) return okStatus();
  faultPoint("journal.after-rename");
  return flush ? note::SyncDirectory(dir) : okStatus();
}

// Trimmed and cut to at most 1024 bytes without splitting a UTF-8 sequence.
std::string failureText(const Error& err) {
  std::string_view text = trimASCIISpace(err.message());
  if (text.size() > store::kMaxFileOperationError) {
    size_t cut = store::kMaxFileOperationError;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  return std::string(text);
}

bool isDirectoryEntry(const std::string& dir, const dirent* entry) {
  if (entry->d_type == DT_DIR) return true;
  if (entry->d_type != DT_UNKNOWN) return false;
  struct stat st {};
  const std::string path = dir + "/" + entry->d_name;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Removes the stage file of a write that did not commit. A failure leaves an orphan
// for the next sweep to find.
void discardStage(App& app, const std::string& stageName) {
  if (!note::RemoveAndSync(app.config.notesDir, stageName).ok()) noteStageFileMayRemain(app);
}

}  // namespace

Result<bool> removeJournalTarget(const std::string& target) {
  if (::unlink(target.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return note::SystemError("remove", target, errno);
}

Result<bool> replaceFromStage(const std::string& stagePath, const std::string& target,
                              std::string_view expectedHash, const ReplaceFailureTexts& texts) {
  if (!expectedHash.empty()) {
    auto matches = note::MatchesHash(stagePath, expectedHash);
    if (!matches.ok() && !matches.error().is(ErrorKind::NotFound)) return matches.error();
    if (matches.ok() && !*matches) return Error(texts.stageMismatch);
  }
  if (::rename(stagePath.c_str(), target.c_str()) == 0) return true;
  const int err = errno;
  if (err != ENOENT) return note::SystemError("rename", stagePath + " " + target, err);

  // The stage is gone: an earlier attempt may have renamed it before an interruption;
  // the target's hash tells a finished replacement from a lost one.
  if (expectedHash.empty()) return Error(std::string(texts.missing) + " and has no expected hash");
  auto matches = note::MatchesHash(target, expectedHash);
  if (!matches.ok())
    return Error(std::string(texts.missing) + ": " + matches.error().message(),
                 matches.error().kind());
  if (!*matches) return Error(texts.targetMismatch);
  return false;
}

std::string journalFailureText(const Error& err) { return failureText(err); }

void noteStageFileMayRemain(App& app) { app.stageSweepDue.store(true); }

Result<std::string> stageNoteContent(App& app, std::string_view content) {
  auto staged = note::StageFile(app.config.notesDir, content);
  if (staged.ok()) return staged;
  noteStageFileMayRemain(app);
  return staged.error().wrap("stage note");
}

Status recordFileOperation(store::Tx& tx, std::string_view id, std::string_view action,
                           std::string_view noteID, std::string_view stageName,
                           std::string_view expectedHash) {
  store::FileOperation op;
  op.id = id;
  op.action = action;
  op.noteID = noteID;
  op.stageName = stageName;
  op.expectedHash = expectedHash;
  return store::InsertFileOperationTx(tx, op, nowTimestamp());
}

namespace {

// The row's file action; the directory is flushed only when asked.
Status performFileOperation(App& app, const store::FileOperation& op, bool flush) {
  if (!note::ValidNoteID(op.noteID)) return Error("invalid file operation note id");
  // Whatever happens below, the file may change: a cached copy must be re-read.
  struct DropCache {
    App& app;
    const std::string& id;
    ~DropCache() { dropCachedContent(app, id); }
  } dropCache{app, op.noteID};

  const std::string& dir = app.config.notesDir;
  auto target = note::SanitizePath(dir, note::NoteFileName(op.noteID));
  if (!target.ok()) return target.error();

  if (op.action == kFileActionDelete) return completeDelete(dir, *target, flush);
  if (op.action == kFileActionReplace) return completeReplace(dir, *target, op, flush);
  return Error("unknown file operation");
}

}  // namespace

Status completeFileOperation(App& app, const store::FileOperation& op) {
  TARN_TRY(performFileOperation(app, op, /*flush=*/true));
  auto conn = app.db->conn();
  return store::DeleteFileOperation(conn, op.id);
}

Status performFileOperationUnflushed(App& app, const store::FileOperation& op) {
  return performFileOperation(app, op, /*flush=*/false);
}

Status recordFileOperationFailure(App& app, const Error& err, const store::FileOperation& op) {
  dropCachedContent(app, op.noteID);
  auto conn = app.db->conn();
  return store::RecordFileOperationFailure(conn, op.id, journalFailureText(err));
}

Status recoverFileOperations(App& app) {
  std::vector<store::FileOperation> pending;
  {
    auto conn = app.db->conn();
    auto rows = store::ListPendingFileOperations(conn);
    if (!rows.ok()) return rows.error();
    pending = std::move(*rows);
  }
  for (const store::FileOperation& op : pending) {
    Status done = completeFileOperation(app, op);
    if (done.ok()) continue;
    logLine("file operation " + op.id + " (" + op.action + " note " + op.noteID +
            ") failed: " + done.error().message());
    TARN_TRY(recordFileOperationFailure(app, done.error(), op));
    if (op.failureCount + 1 >= store::kQuarantineFailures)
      logLine("file operation " + op.id + " quarantined; note " + op.noteID +
              " is blocked for writes until it is resolved");
  }
  if (!app.stageSweepDue.load()) return okStatus();
  return removeOrphanedStageFiles(app);
}

Status removeOrphanedStageFiles(App& app) {
  std::set<std::string, std::less<>> named;
  {
    auto conn = app.db->conn();
    auto names = store::ListFileOperationStageNames(conn);
    if (!names.ok()) return names.error();
    named.insert(names->begin(), names->end());
  }
  // Cleared before listing: a stage file left behind from here on sets it again.
  app.stageSweepDue.store(false);

  const std::string& dir = app.config.notesDir;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) {
    app.stageSweepDue.store(true);
    return note::SystemError("open", dir, errno);
  }
  Status status;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name.size() <= 11 || name.substr(0, note::kStagePrefix.size()) != note::kStagePrefix)
      continue;
    if (named.count(name) > 0 || isDirectoryEntry(dir, entry)) continue;
    const std::string path = dir + "/" + std::string(name);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      status = note::SystemError("remove", path, errno);
      break;
    }
  }
  ::closedir(listing);
  if (status.ok()) status = note::SyncDirectory(dir);
  if (!status.ok()) app.stageSweepDue.store(true);
  return status;
}

Result<bool> fileOperationBlocked(App& app, std::string_view noteID) {
  auto conn = app.db->conn();
  auto count = store::CountFileOperationsForNote(conn, noteID);
  if (!count.ok()) return count.error();
  return *count > 0;
}

void finishFileOperationsForRead(App& app, const std::vector<std::string>& noteIDs) {
  std::vector<store::FileOperation> pending;
  {
    auto conn = app.db->conn();
    auto rows = store::ListPendingFileOperations(conn);
    if (!rows.ok()) {
      logLine("read pending file operations: " + rows.error().message());
      return;
    }
    pending = std::move(*rows);
  }
  const std::set<std::string_view> wanted(noteIDs.begin(), noteIDs.end());
  for (const store::FileOperation& op : pending) {
    if (wanted.count(op.noteID) == 0) continue;
    Status done = completeFileOperation(app, op);
    if (!done.ok())
      logLine("file operation " + op.id + " (" + op.action + " note " + op.noteID +
              ") could not be finished for a read: " + done.error().message());
  }
}

bool refuseBlockedNote(App& app, httpx::ResponseWriter& w, std::string_view noteID) {
  auto blocked = fileOperationBlocked(app, noteID);
  if (!blocked.ok()) {
    logLine("inspect pending file operations: " + blocked.error().message());
    httpx::WriteAPIError(w, 500, "inspect_file_operations_failed",
                         "could not inspect pending file operations");
    return false;
  }
  if (*blocked) {
    httpx::WriteAPIErrorWith(w, 503, "note_file_recovery_blocked",
                             "note file recovery requires attention",
                             httpx::Json{{"note_id", std::string(noteID)}});
    return false;
  }
  return true;
}

bool prepareNoteFileOperation(App& app, httpx::ResponseWriter& w, std::string_view noteID) {
  if (Status recovered = recoverFileOperations(app); !recovered.ok()) {
    logLine("recover pending file operations: " + recovered.error().message());
    httpx::WriteAPIError(w, 500, "recover_file_operations_failed",
                         "could not recover pending file operations");
    return false;
  }
  return refuseBlockedNote(app, w, noteID);
}

Result<store::Note> saveNoteWithFileOperation(App& app, std::string_view id, std::string_view title,
                                              std::string_view tags, std::string_view content,
                                              std::optional<int64_t> baseRevision) {
  // The content is durable under its stage name before the database hears of it.
  auto staged = stageNoteContent(app, content);
  if (!staged.ok()) return staged.error();
  const std::string stageName = std::move(*staged);
  faultPoint("save.after-stage");

  store::FileOperation op;
  {
    // Until the commit the stage file is ours to remove; after it, the row's.
    bool committed = false;
    struct DiscardUnlessCommitted {
      App& app;
      const std::string& stageName;
      const bool& committed;
      ~DiscardUnlessCommitted() {
        if (!committed) discardStage(app, stageName);
      }
    } discard{app, stageName, committed};

    auto tx = app.db->begin();
    if (!tx.ok()) return tx.error().wrap("save note");
    if (baseRevision) {
      int64_t current = 0;
      TARN_TRY(store::CheckNoteRevisionTx(*tx, id, *baseRevision, current));
    }
    const std::string now = nowTimestamp();
    const std::string normalized = note::NormalizeTags(tags);
    auto revision = store::UpsertNoteTx(*tx, id, title, note::NoteFileName(id), normalized, now);
    if (!revision.ok()) return revision.error().wrap("save note");

    auto opID = randID();
    if (!opID.ok()) return opID.error().wrap("save note");
    op.id = *opID;
    op.action = kFileActionReplace;
    op.noteID = id;
    op.stageName = stageName;
    op.expectedHash = note::ContentHash(content);
    TARN_TRY_WRAP(
        recordFileOperation(*tx, op.id, op.action, op.noteID, op.stageName, op.expectedHash),
        "save note");
    TARN_TRY_WRAP(tx->commit(), "save note: commit");
    committed = true;
  }
  dropCachedContent(app, id);
  faultPoint("save.after-commit");

  TARN_TRY_WRAP(completeFileOperation(app, op), "save note: complete file operation");
  faultPoint("save.after-complete");
  if (app.noteCache) app.noteCache->Set(id, std::string(content));

  auto saved = store::getNote(*app.db, id);
  if (!saved.ok()) return saved.error().wrap("save note: read back");
  return saved;
}

Status deleteNoteWithFileOperation(App& app, std::string_view id,
                                   std::optional<int64_t> baseRevision) {
  store::FileOperation op;
  {
    auto tx = app.db->begin();
    if (!tx.ok()) return tx.error().wrap("delete note");
    if (baseRevision) {
      int64_t current = 0;
      TARN_TRY(store::CheckNoteRevisionTx(*tx, id, *baseRevision, current));
    }
    auto existing = store::getNote(*tx, id);
    if (!existing.ok()) return existing.error();
    auto tombstone = store::DeleteNoteTx(*tx, id, nowTimestamp());
    if (!tombstone.ok()) return tombstone.error().wrap("delete note");

    auto opID = randID();
    if (!opID.ok()) return opID.error().wrap("delete note");
    op.id = *opID;
    op.action = kFileActionDelete;
    op.noteID = id;
    TARN_TRY_WRAP(recordFileOperation(*tx, op.id, op.action, op.noteID, "", ""), "delete note");
    TARN_TRY_WRAP(tx->commit(), "delete note: commit");
  }
  dropCachedContent(app, id);
  faultPoint("delete.after-commit");

  TARN_TRY_WRAP(completeFileOperation(app, op), "delete note: complete file operation");
  faultPoint("delete.after-complete");
  dropCachedContent(app, id);
  return okStatus();
}

}  // namespace tarn::server
