// The encrypted journal and the vault note writes in their durable order.
//
// Order of a save: stage in the generation directory (file fsynced, directory
// fsynced) -> one transaction with the revision check, the row, the change row and
// the journal row -> commit -> rename the stage over the body file, fsync the
// directory -> delete the row. Until the commit the stage file is the save's and is
// removed on every way out; from the commit on it is the journal row's.
//
// A journal row names its target and stage explicitly, so it is checked before any
// file is touched: both must lie in one generation directory under ".tarn-vault",
// the target must be the note's own body file and the stage a ".tarn-stage-" file.
// A row written by anything else can then neither rename nor remove any other file.
#include "server/vault_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/fault.h"
#include "base/log.h"
#include "httpx/json.h"
#include "note/files.h"
#include "note/ids.h"
#include "server/file_operations.h"
#include "vault/envelope.h"
#include "vault/private_tree.h"

namespace tarn::server {
namespace {

// Holds both the vault directory and the start of a generation's name, so one starts_with in
// checkTarget covers both levels. vaultFilename builds the same shape from kVaultDirName, and the
// two have to stay in step.
constexpr std::string_view kEpochPrefix = ".tarn-vault/epoch-";

const ReplaceFailureTexts kVaultReplaceTexts{"encrypted staging file hash mismatch",
                                             "encrypted replacement is unavailable",
                                             "encrypted replacement is unavailable"};

// Has the same type as the error of a real failed call, so an injected failure takes the same
// return paths, wrapping and failure counting.
Error injected(std::string_view op, std::string_view path, int err) {
  return note::SystemError(op, path, err);
}

// The directory part of a relative path ("" for a bare name).
std::string_view parentOf(std::string_view path) {
  // Cuts at the last slash: ".tarn-vault/epoch-3/N.md.enc" gives ".tarn-vault/epoch-3", without a
  // trailing slash.
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view lastElement(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Status checkTarget(const store::VaultFileOperation& op) {
  if (!note::ValidNoteID(op.noteID) || !op.targetName.starts_with(kEpochPrefix))
    return Error("invalid encrypted file operation target");
  // The ID was checked above, so this equality ties the file to the row's own note: a row for one
  // note cannot name another note's body.
  if (lastElement(op.targetName) != op.noteID + std::string(kVaultBodySuffix))
    return Error("invalid encrypted file operation target");
  // The generation directory sits right under ".tarn-vault": nothing nested, no "..".
  const std::string_view generation = parentOf(op.targetName).substr(kEpochPrefix.size());
  // For ".tarn-vault/epoch-12/N.md.enc" the parent is ".tarn-vault/epoch-12" and what is left
  // after the prefix is "12", which passes. An empty rest, "1/2" and "-1" are all refused.
  if (generation.empty() || generation.find('/') != std::string_view::npos ||
      generation.find_first_not_of("0123456789") != std::string_view::npos)
    return Error("invalid encrypted file operation target");
  return okStatus();
}

// Stage and target must share a directory, which also lets the single directory flush in
// completeVaultFileOperation cover both names the rename touches.
Status checkStage(const store::VaultFileOperation& op) {
  if (!lastElement(op.stageName).starts_with(note::kStagePrefix) ||
      parentOf(op.stageName) != parentOf(op.targetName))
    return Error("invalid encrypted staging file");
  return okStatus();
}

// The file step of a row, without the flush and the row's deletion.
Status performVaultFileAction(App& app, const store::VaultFileOperation& op,
                              const std::string& target) {
  // Handled before checkStage because a delete row carries no stage name. A result of false still
  // counts as success, so the caller goes on to flush the directory and drop the row.
  if (op.action == kFileActionDelete) {
    auto removed = removeJournalTarget(target);
    if (!removed.ok()) return removed.error();
    if (*removed) faultPoint("vault-journal.after-remove");
    return okStatus();
  }
  // An unknown action is refused before any stage path is resolved, and the error keeps the row in
  // the journal.
  if (op.action != kFileActionReplace) return Error("invalid encrypted file operation");
  TARN_TRY(checkStage(op));
  auto stage = note::SanitizePath(app.config.notesDir, op.stageName);
  if (!stage.ok()) return stage.error();
  if (faultFails("vault.rename")) return injected("rename", *stage, EIO);
  // The hash is the one saveVaultNote took from the body in memory, so the stage is held against
  // what was meant to be saved. As with a delete, false is no error: the flush and the row's
  // deletion still follow.
  auto renamed = replaceFromStage(*stage, target, op.expectedHash, kVaultReplaceTexts);
  if (!renamed.ok()) return renamed.error();
  if (*renamed) faultPoint("vault-journal.after-rename");
  return okStatus();
}

// The result tells whether the failure could be recorded, not whether the file step worked. An
// error here therefore ends the recovery loop, while the file error itself does not.
Status recordFailure(App& app, const store::VaultFileOperation& op, const Error& err) {
  logLine("encrypted file operation " + op.id + " (" + op.action + " note " + op.noteID +
          ") failed: " + err.message());
  auto conn = app.db->conn();
  TARN_TRY(store::RecordVaultFileOperationFailure(conn, op.id, journalFailureText(err)));
  // failureCount was read before this failure, hence the + 1: with a limit of three, a row read
  // with a count of 2 is reported here. This branch only writes the log line.
  if (op.failureCount + 1 >= store::kQuarantineFailures)
    logLine("encrypted file operation " + op.id + " quarantined; note " + op.noteID +
            " is blocked until it is resolved");
  return okStatus();
}

// Returns the rows as a vector, so this connection object is gone before the callers' loops let
// completeVaultFileOperation take its own.
Result<std::vector<store::VaultFileOperation>> pendingRows(App& app) {
  auto conn = app.db->conn();
  return store::ListPendingVaultFileOperations(conn);
}

// The ID and the target name are left for the caller to fill in before the row is recorded; a
// replace also needs the stage name and the hash.
store::VaultFileOperation newOperation(std::string_view action, std::string_view noteID) {
  store::VaultFileOperation op;
  op.action = action;
  op.noteID = noteID;
  return op;
}

// Removes the ".tarn-stage-" files of one generation directory that no row names.
Status sweepGeneration(const std::string& notes, const std::string& relativeDir,
                       const std::set<std::string, std::less<>>& named) {
  const std::string dir = notes + "/" + relativeDir;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return note::SystemError("open", dir, errno);
  Status status;
  bool removed = false;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    // Only stage names go further, so the body files in the same directory are never candidates
    // for removal.
    if (!name.starts_with(note::kStagePrefix)) continue;
    // Journal rows hold names relative to the notes directory, so the bare entry name is extended
    // to that form before the lookup. Comparing the bare name would match nothing and would remove
    // stages that pending rows still need.
    if (named.count(relativeDir + "/" + std::string(name)) > 0) continue;
    const std::string file = dir + "/" + std::string(name);
    // lstat does not follow links, so a symbolic link or a directory with a stage name is left
    // alone, as is an entry that cannot be inspected.
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // ENOENT means the file is already gone, which is the wanted outcome. Any other error leaves
    // the loop with break, not return, so that the listing is still closed.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      status = note::SystemError("remove", file, errno);
      break;
    }
    removed = true;
  }
  ::closedir(listing);
  // One flush covers all removals in this directory. It is skipped after a failed unlink, so the
  // first error is the one reported.
  if (status.ok() && removed) status = note::SyncDirectory(dir);
  return status;
}

// A crash between staging and the commit leaves a stage file no row names; saves
// that end normally remove their own. So the generation directories are swept only
// when this process may have left one (start-up, or a failed removal).
Status removeOrphanedVaultStageFiles(App& app) {
  // exchange reads and clears the flag in one step, so a call with no sweep due returns without
  // touching the disk.
  if (!app.vaultStageSweepDue.exchange(false)) return okStatus();
  const std::string& notes = app.config.notesDir;
  const std::string root = notes + "/" + std::string(kVaultDirName);
  auto real = vault::isRealDirectory(root);
  // A root that is not there yet is no error: there is nothing to sweep.
  if (!real.ok() || !*real) return real.ok() ? okStatus() : Status(real.error());
  std::set<std::string, std::less<>> named;
  {
    auto conn = app.db->conn();
    auto names = store::ListVaultFileOperationStageNames(conn);
    // Without the full list of named stages nothing may be removed: an unlisted file could be the
    // only copy of a committed body that still waits for its rename. The sweep is marked due again
    // instead.
    if (!names.ok()) {
      app.vaultStageSweepDue.store(true);
      return names.error();
    }
    named.insert(names->begin(), names->end());
  }
  DIR* listing = ::opendir(root.c_str());
  if (listing == nullptr) return note::SystemError("open", root, errno);
  std::vector<std::string> generations;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with("epoch-")) generations.emplace_back(name);
  }
  ::closedir(listing);
  Status status;
  for (const std::string& generation : generations) {
    const std::string relative = std::string(kVaultDirName) + "/" + generation;
    auto isDir = vault::isRealDirectory(notes + "/" + relative);
    if (!isDir.ok() || !*isDir) continue;
    // A failure in one generation does not keep the others from being swept. If several fail, the
    // last error is returned.
    if (Status swept = sweepGeneration(notes, relative, named); !swept.ok()) status = swept;
  }
  if (!status.ok()) app.vaultStageSweepDue.store(true);
  return status;
}

}  // namespace

// Epoch 3 and ID N give ".tarn-vault/epoch-3/N.md.enc". The result goes into both the note's row
// and the journal row, so it has to pass checkTarget; a negative epoch would not, because of its
// minus sign.
std::string vaultFilename(std::string_view noteID, int64_t epoch) {
  return std::string(kVaultDirName) + "/epoch-" + std::to_string(epoch) + "/" +
         std::string(noteID) + std::string(kVaultBodySuffix);
}

Result<std::string> ensureVaultGeneration(App& app, int64_t epoch) {
  const std::string& notes = app.config.notesDir;
  const std::string root = notes + "/" + std::string(kVaultDirName);
  const std::string generation = root + "/epoch-" + std::to_string(epoch);
  auto rootState = vault::isRealDirectory(root);
  if (!rootState.ok()) return rootState.error();
  if (!*rootState) {
    struct stat st {};
    // isRealDirectory gives false for a missing path and for one of another type. lstat tells them
    // apart: anything found here, even a dangling link, is refused rather than replaced.
    if (::lstat(root.c_str(), &st) == 0) return Error("vault storage directory is invalid");
    auto made = vault::makePrivateDirectory(root);
    if (!made.ok()) return made.error();
    // A new directory's name is durable only once its parent is flushed.
    if (*made) TARN_TRY(note::SyncDirectory(notes));
  }
  auto made = vault::makePrivateDirectory(generation);
  if (!made.ok()) return Error("vault generation directory is invalid");
  // Flushed before any body is staged inside, so a committed journal row cannot name a stage whose
  // directory entry a crash could still lose.
  if (*made) TARN_TRY(note::SyncDirectory(root));
  return generation;
}

Status recordVaultFileOperation(store::Tx& tx, const store::VaultFileOperation& op) {
  return store::InsertVaultFileOperationTx(tx, op, nowTimestamp());
}

Status completeVaultFileOperation(App& app, const store::VaultFileOperation& op) {
  TARN_TRY(checkTarget(op));
  auto target = note::SanitizePath(app.config.notesDir, op.targetName);
  if (!target.ok()) return target.error();
  // The generation directory must still be a real one: a link swapped in would send
  // the rename or removal somewhere else.
  const std::string dir(parentOf(*target));
  auto real = vault::isRealDirectory(dir);
  if (!real.ok()) return real.error();
  if (!*real) return Error("vault generation directory is invalid");
  TARN_TRY(performVaultFileAction(app, op, *target));
  // Always, even when an earlier attempt already did the step: its flush may not have
  // happened before that attempt was cut short.
  if (faultFails("vault.sync")) return injected("sync", dir, EIO);
  TARN_TRY(note::SyncDirectory(dir));
  faultPoint("vault-journal.after-sync");
  auto conn = app.db->conn();
  // The deletion comes last because the row is the only record of unfinished work. A crash before
  // it merely makes recovery repeat the steps; deleting the row before the flush could lose the
  // rename with nothing left to redo it.
  return store::DeleteVaultFileOperation(conn, op.id);
}

Status recoverVaultFileOperations(App& app) {
  auto pending = pendingRows(app);
  if (!pending.ok()) return pending.error();
  for (const store::VaultFileOperation& op : *pending) {
    Status done = completeVaultFileOperation(app, op);
    // TARN_TRY looks at the recording of the failure, not at the failure itself, so a damaged row
    // is counted and the loop moves on. Only a count that cannot be written stops recovery.
    if (!done.ok()) TARN_TRY(recordFailure(app, op, done.error()));
  }
  // Stray stage files waste space but harm nothing: a failed sweep is only logged.
  if (Status swept = removeOrphanedVaultStageFiles(app); !swept.ok())
    logLine("remove orphaned encrypted stage files: " + swept.error().message());
  return okStatus();
}

void finishVaultFileOperationsForRead(App& app, const std::vector<std::string>& noteIDs) {
  auto pending = pendingRows(app);
  if (!pending.ok()) {
    logLine("read pending encrypted file operations: " + pending.error().message());
    return;
  }
  // Holds views into noteIDs, which the caller keeps alive for the whole call; no ID is copied.
  const std::set<std::string_view> wanted(noteIDs.begin(), noteIDs.end());
  for (const store::VaultFileOperation& op : *pending) {
    if (wanted.count(op.noteID) == 0) continue;
    Status done = completeVaultFileOperation(app, op);
    // Nothing is returned, so a caller learns that a note is still blocked only by asking
    // refuseBlockedVaultNote or vaultNoteBlocked afterwards.
    if (!done.ok())
      logLine("encrypted file operation " + op.id + " (note " + op.noteID +
              ") could not be finished for a read: " + done.error().message());
  }
}

Result<bool> vaultNoteBlocked(App& app, std::string_view noteID) {
  auto conn = app.db->conn();
  auto count = store::CountVaultFileOperationsForNote(conn, noteID);
  if (!count.ok()) return count.error();
  return *count > 0;
}

bool refuseBlockedVaultNote(App& app, httpx::ResponseWriter& w, std::string_view noteID) {
  auto blocked = vaultNoteBlocked(app, noteID);
  if (!blocked.ok()) {
    logLine("inspect pending encrypted file operations: " + blocked.error().message());
    httpx::WriteAPIError(w, 500, "inspect_file_operations_failed",
                         "could not inspect pending file operations");
    return false;
  }
  // True means that nothing has been sent and the caller may go on; after false the reply is
  // already written.
  if (!*blocked) return true;
  httpx::WriteAPIErrorWith(w, 503, "note_file_recovery_blocked",
                           "encrypted file recovery is pending",
                           httpx::Json{{"note_id", std::string(noteID)}});
  return false;
}

bool prepareVaultNoteWrite(App& app, httpx::ResponseWriter& w, std::string_view noteID) {
  if (Status recovered = recoverVaultFileOperations(app); !recovered.ok()) {
    logLine("recover encrypted file operations: " + recovered.error().message());
    httpx::WriteAPIErrorWith(w, 503, "note_file_recovery_blocked",
                             "encrypted file recovery is pending",
                             httpx::Json{{"note_id", std::string(noteID)}});
    return false;
  }
  // Recovery succeeds even when single rows fail, so this note's own rows have to be looked up
  // separately. Without this, a new save could be journalled beside an older unfinished one.
  return refuseBlockedVaultNote(app, w, noteID);
}

Result<std::string> stageVaultBody(App& app, int64_t epoch, std::string_view body) {
  auto dir = ensureVaultGeneration(app, epoch);
  if (!dir.ok()) return dir.error().wrap("prepare vault generation");
  if (faultFails("vault.stage")) return injected("write", *dir, ENOSPC).wrap("stage body");
  auto staged = note::StageFile(*dir, body);
  if (!staged.ok()) return staged.error().wrap("stage body");
  // Relative to the notes directory, like vaultFilename's result, because checkStage compares the
  // parents of the two names as text.
  return std::string(kVaultDirName) + "/epoch-" + std::to_string(epoch) + "/" + *staged;
}

void discardVaultStage(App& app, std::string_view stageName) {
  const std::string_view dir = parentOf(stageName);
  auto absolute = note::SanitizePath(app.config.notesDir, dir);
  if (!absolute.ok()) {
    app.vaultStageSweepDue.store(true);
    return;
  }
  // This also runs from VaultStageGuard's destructor, where no error can be returned. A failure is
  // logged and the flag set, so the sweep in the next recovery tries again.
  Status removed = note::RemoveAndSync(*absolute, lastElement(stageName));
  if (removed.ok()) return;
  logLine("remove encrypted stage file: " + removed.error().message());
  app.vaultStageSweepDue.store(true);
}

Result<store::VaultNote> saveVaultNote(App& app, std::string_view id, std::string_view summary,
                                       std::string_view body, int64_t epoch,
                                       int64_t baseRevision) {
  auto staged = stageVaultBody(app, epoch, body);
  if (!staged.ok()) return staged.error().wrap("save encrypted note");
  const std::string stageName = std::move(*staged);
  faultPoint("vault-save.after-stage");

  store::VaultFileOperation op = newOperation(kFileActionReplace, id);
  {
    // Declared before the transaction and so destroyed after it: on an early return the
    // transaction object is gone before the stage file is removed. The guard keeps a reference to
    // stageName, which lives in the outer scope for that reason.
    VaultStageGuard guard{app, stageName};
    auto tx = app.db->begin();
    if (!tx.ok()) return tx.error().wrap("save encrypted note");
    int64_t current = 0;
    // Runs before any write in the transaction and returns its error unwrapped, so a stale
    // baseRevision leaves the note's row untouched and discards the stage.
    TARN_TRY(store::CheckVaultRevisionTx(*tx, id, baseRevision, current));
    const std::string target = vaultFilename(id, epoch);
    auto revision = store::UpsertVaultNoteTx(*tx, id, summary, target, epoch, nowTimestamp());
    if (!revision.ok()) return revision.error().wrap("save encrypted note");
    auto opID = randID();
    if (!opID.ok()) return opID.error().wrap("save encrypted note");
    op.id = *opID;
    op.stageName = stageName;
    op.targetName = target;
    op.expectedHash = note::ContentHash(body);
    TARN_TRY_WRAP(recordVaultFileOperation(*tx, op), "save encrypted note");
    TARN_TRY_WRAP(tx->commit(), "save encrypted note: commit");
    // Set only once the commit has succeeded. Were it left false, the guard would delete the stage
    // that the committed row names, and recovery would have no body to put in place.
    guard.committed = true;
  }
  faultPoint("vault-save.after-commit");
  // Called after the block has closed, so the transaction object no longer exists when this takes
  // a connection to delete the row. An error here leaves the journal row for recovery.
  TARN_TRY_WRAP(completeVaultFileOperation(app, op), "save encrypted note: complete file");
  faultPoint("vault-save.after-complete");
  // Read back from the database so that the caller gets the row as stored, including the revision
  // and timestamp this save gave it.
  auto saved = store::GetVaultNote(*app.db, id);
  if (!saved.ok()) return saved.error().wrap("save encrypted note: read back");
  return saved;
}

Status deleteVaultNote(App& app, std::string_view id, int64_t baseRevision) {
  store::VaultFileOperation op = newOperation(kFileActionDelete, id);
  {
    auto tx = app.db->begin();
    if (!tx.ok()) return tx.error().wrap("delete encrypted note");
    int64_t current = 0;
    TARN_TRY(store::CheckVaultRevisionTx(*tx, id, baseRevision, current));
    // Read before the tombstone is written, and in the same transaction, because the filename is
    // needed for the journal row below.
    auto existing = store::GetVaultNote(*tx, id);
    if (!existing.ok()) return existing.error();
    auto tombstone = store::DeleteVaultNoteTx(*tx, id, nowTimestamp());
    if (!tombstone.ok()) return tombstone.error().wrap("delete encrypted note");
    auto opID = randID();
    if (!opID.ok()) return opID.error().wrap("delete encrypted note");
    op.id = *opID;
    // Taken from the note's row rather than built from an epoch, so the removal aims at the
    // generation the body was actually saved in. checkTarget still examines it before the file is
    // touched.
    op.targetName = existing->filename;
    TARN_TRY_WRAP(recordVaultFileOperation(*tx, op), "delete encrypted note");
    TARN_TRY_WRAP(tx->commit(), "delete encrypted note: commit");
  }
  faultPoint("vault-delete.after-commit");
  TARN_TRY_WRAP(completeVaultFileOperation(app, op), "delete encrypted note: complete file");
  return okStatus();
}

Result<VaultNoteWithBody> readVaultNote(App& app, std::string_view id) {
  auto row = store::GetVaultNote(*app.db, id);
  if (!row.ok()) return row.error();
  auto path = note::SanitizePath(app.config.notesDir, row->filename);
  if (!path.ok()) return path.error();
  auto body = note::ReadFile(*path);
  // A missing file is let through to the next check, which reports it as a corrupt envelope. Other
  // read errors are returned as they are, so a passing disk fault is not mistaken for damage.
  if (!body.ok() && !body.error().is(ErrorKind::NotFound)) return body.error();
  // The test for a failed read has to come first: the short circuit keeps *body from being used
  // when there is no body.
  if (!body.ok() || !vault::validVaultSummary(row->summary) || !vault::validVaultEnvelope(*body))
    return Error("encrypted note envelope is corrupt");
  return VaultNoteWithBody{std::move(*row), std::move(*body)};
}

}  // namespace tarn::server
