// The encrypted notes' body files and their journal: crash-safe vault writes across
// the database and the notes directory.
//
// A body lives at ".tarn-vault/epoch-<n>/<ID>.md.enc", exactly the envelope bytes
// the browser sent. As in the plaintext journal (file_operations.h), the database
// decides: a save stages the body durably in the generation directory, commits the
// row together with a "replace" journal row, then renames the stage over the body
// file, flushes the directory and deletes the journal row; a delete commits the
// tombstone with a "delete" row, then removes the file. Recovery (at start-up, and
// before every vault write, read and push) finishes whatever a crash interrupted.
//
// A row that cannot complete is counted; the third failure quarantines it. Recovery
// goes on with the next row, and only the note of a pending or quarantined row is
// refused (503 "note_file_recovery_blocked"): one damaged file never blocks the vault.
//
// Every function here runs under app.noteMu, taken by the caller (start-up recovery
// runs before any request and needs none).
//
// Tests inject disk failures through faultFails: "vault.stage" (ENOSPC while
// staging), "vault.rename" and "vault.sync" (EIO).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpx/http.h"
#include "server/app.h"
#include "store/db.h"
#include "store/vault_journal.h"
#include "store/vault_notes.h"

namespace tarn::server {

inline constexpr std::string_view kVaultDirName = ".tarn-vault";
inline constexpr std::string_view kVaultBodySuffix = ".md.enc";

// ".tarn-vault/epoch-<n>/<ID>.md.enc", relative to the notes directory.
std::string vaultFilename(std::string_view noteID, int64_t epoch);

// The generation directory of the epoch, created (0700) when missing. Refuses a
// ".tarn-vault" or generation directory that is anything but a real directory.
Result<std::string> ensureVaultGeneration(App& app, int64_t epoch);

// Inserts a journal row inside the vault write's transaction (created_at = now).
Status recordVaultFileOperation(store::Tx& tx, const store::VaultFileOperation& op);

// Checks the row, carries its file action out, flushes the target's directory and
// deletes the row. A failure leaves the row in place.
Status completeVaultFileOperation(App& app, const store::VaultFileOperation& op);

// Completes every row not quarantined, oldest first; a row's failure is counted and
// logged, and recovery goes on. Only a journal that cannot be read is an error.
Status recoverVaultFileOperations(App& app);

// Whether the note has a journal row at all (pending or quarantined).
Result<bool> vaultNoteBlocked(App& app, std::string_view noteID);

// Replies 503 "note_file_recovery_blocked" with the note's ID (500 when the journal
// cannot be read) and returns false while any row names the note.
bool refuseBlockedVaultNote(App& app, httpx::ResponseWriter& w, std::string_view noteID);

// Recovery, then refuseBlockedVaultNote: the first step of each vault note write.
bool prepareVaultNoteWrite(App& app, httpx::ResponseWriter& w, std::string_view noteID);

// Stages the body in the generation directory of the epoch and returns the stage's
// relative name; the caller owns the file until a committed journal row names it.
Result<std::string> stageVaultBody(App& app, int64_t epoch, std::string_view body);

// Removes a stage file that no committed journal row took over.
void discardVaultStage(App& app, std::string_view stageName);

// Removes a write's stage file on the way out unless a committed row took it over.
struct VaultStageGuard {
  App& app;
  const std::string& stageName;
  bool committed = false;
  ~VaultStageGuard() {
    if (!committed && !stageName.empty()) discardVaultStage(app, stageName);
  }
};

// Stage, check and commit (row, change and journal row), complete. A conflict comes
// back as ErrRevisionConflict. A failure after the commit is returned although the
// new revision stands; recovery finishes the file.
Result<store::VaultNote> saveVaultNote(App& app, std::string_view id, std::string_view summary,
                                       std::string_view body, int64_t epoch,
                                       int64_t baseRevision);

// Check and commit the tombstone with a "delete" row, then remove the file. A note
// without a row is a conflict (its current revision is its tombstone's, or 0).
Status deleteVaultNote(App& app, std::string_view id, int64_t baseRevision);

struct VaultNoteWithBody {
  store::VaultNote note;
  std::string body;  // the body envelope's JSON text, as stored
};

// Tries once to finish the notes' own journal rows, never counting a failure: a read
// is no write, and must not push a row toward quarantine for a passing disk error.
void finishVaultFileOperationsForRead(App& app, const std::vector<std::string>& noteIDs);

// The note with its body, called with noteMu held after the note's journal rows were
// finished (a caller refuses a still blocked note first). A missing row is NotFound;
// a missing body file or any envelope that does not check out is "encrypted note
// envelope is corrupt".
Result<VaultNoteWithBody> readVaultNote(App& app, std::string_view id);

}  // namespace tarn::server
