// The file-operation journal: crash-safe note writes across the database and the
// notes directory.
//
// A note lives in two places, its row and its file, and no transaction spans both.
// The database decides; a journal row committed together with the note change says which file
// action must follow ("replace" a note file with a durable stage file, or "delete"
// it), and the row is deleted only once that action is done. Whatever the moment of
// a crash, recovery (at start-up and before every note write) finishes the action:
//
//   the crash came                  row of note   journal     recovery does
//   while staging, uncommitted      old revision  nothing     removes the orphaned stage
//   committed, file not renamed     new revision  "replace"   checks the hash, renames, flushes
//   renamed, journal row still there new revision "replace"   sees the file in place, drops the row
//   stage file damaged              new revision  "replace"   counts a failure (3 quarantine it)
//
// On its third failure a row is quarantined: recovery skips it from then on, the
// server never deletes it, and its note refuses writes (503) until an operator repairs
// it by hand.
//
// Every function here runs under app.noteMu (taken by the caller: handlers, sync
// push, start-up), so one writer at a time touches the notes directory and the
// journal, and a row's completion never races its recovery. None of them holds a
// database lease while another is requested.
//
// The content cache never serves text older than the file: a note's entry is dropped
// when its write commits and whenever a journal row of it completes, fails or is
// quarantined; a save puts its content back only after its file was replaced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpx/http.h"
#include "server/app.h"
#include "store/db.h"
#include "store/notes.h"
#include "store/notes_journal.h"

namespace tarn::server {

inline constexpr std::string_view kFileActionReplace = "replace";
inline constexpr std::string_view kFileActionDelete = "delete";

// The file steps both journals (this one and the encrypted one, vault_files.h) share.
// Each is idempotent; neither flushes the directory, which is the caller's decision.
//
// Removes a journal's target: true when a file was removed, false when none was there.
Result<bool> removeJournalTarget(const std::string& target);

// The errors of replaceFromStage, which each journal words its own way.
struct ReplaceFailureTexts {
  const char* stageMismatch;   // the staged bytes are not the expected ones
  const char* missing;         // no stage and no readable target (": cause" appended)
  const char* targetMismatch;  // no stage, and the target holds other bytes
};

// Renames the stage over the target after checking the stage's hash (when one is
// expected). Without a stage file, an earlier attempt may already have renamed it:
// the target must then hold the expected hash. True when it renamed, false when the
// replacement was already in place.
Result<bool> replaceFromStage(const std::string& stagePath, const std::string& target,
                              std::string_view expectedHash, const ReplaceFailureTexts& texts);

// A failure's text as a journal row keeps it: trimmed, at most 1024 bytes, never
// splitting a UTF-8 sequence.
std::string journalFailureText(const Error& err);

// Inserts a journal row inside the note write's transaction (created_at = now).
Status recordFileOperation(store::Tx& tx, std::string_view id, std::string_view action,
                           std::string_view noteID, std::string_view stageName,
                           std::string_view expectedHash);

// Performs the file action the row names; the row goes only once that succeeded.
Status completeFileOperation(App& app, const store::FileOperation& op);

// For a writer that completes several rows in a row (the sync push): carries out the
// row's file action without flushing the notes directory and without deleting the
// row. The caller flushes the directory once (note::SyncDirectory) and deletes the
// rows only after that, so no row can disappear before its file action is durable;
// until then a crash leaves the row for recovery, which finds the action done.
Status performFileOperationUnflushed(App& app, const store::FileOperation& op);

// Counts a failed attempt (trimmed text, at most 1024 bytes); the third quarantines.
Status recordFileOperationFailure(App& app, const Error& err, const store::FileOperation& op);

// Replays every row not quarantined, oldest first; a row's failure is recorded, never
// returned. Then sweeps orphaned stage files when this process may have left one.
Status recoverFileOperations(App& app);

// Removes every ".tarn-stage-" file of the notes directory that no journal row names,
// then flushes the directory.
Status removeOrphanedStageFiles(App& app);

// Whether the note has a journal row at all (pending or quarantined).
Result<bool> fileOperationBlocked(App& app, std::string_view noteID);

// For content reads: tries once to finish the pending rows of these notes only, and
// never counts a failure. A read is no write: it must not push anyone's row toward
// quarantine because of a passing disk error, nor pay for a whole recovery.
// Only start-up and write-path recovery count failures.
void finishFileOperationsForRead(App& app, const std::vector<std::string>& noteIDs);

// Replies 503 "note_file_recovery_blocked" (500 when the journal cannot be read) and
// returns false while any journal row names the note: until its file is written the
// index may carry a revision the file does not hold yet.
bool refuseBlockedNote(App& app, httpx::ResponseWriter& w, std::string_view noteID);

// The first step of each plaintext note write: recovery, then a refusal if the note
// still has a journal row. When it returns false it has written the error reply.
bool prepareNoteFileOperation(App& app, httpx::ResponseWriter& w, std::string_view noteID);

// Stage, check and commit (with the journal row), replace the file, cache the
// content. A conflict comes back as ErrRevisionConflict. A failure after the commit
// is returned although the new revision stands; recovery finishes the file.
Result<store::Note> saveNoteWithFileOperation(App& app, std::string_view id, std::string_view title,
                                              std::string_view tags, std::string_view content,
                                              std::optional<int64_t> baseRevision);

// Check and commit the tombstone (with the journal row), remove the file, drop the
// cache entry. A missing note is NotFound (or a conflict when a base was given).
Status deleteNoteWithFileOperation(App& app, std::string_view id,
                                   std::optional<int64_t> baseRevision);

// For writers outside this file (the sync push) whose stage file could not be
// removed: makes the next recovery sweep the notes directory.
void noteStageFileMayRemain(App& app);

// StageFile into the notes directory. A failure may leave a partly written stage
// file behind (its removal can fail too), so it makes the next recovery sweep.
Result<std::string> stageNoteContent(App& app, std::string_view content);

}  // namespace tarn::server
