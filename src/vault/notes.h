// Encrypted note writes and reads through the vault's file-operation journal
// (journal/journal.h, with the vault's naming policy of vault/storage.h).
//
// A body lives at ".tarn-vault/epoch-<n>/<ID>.md.enc", exactly the envelope bytes the
// browser sent. As for plaintext notes, the database decides: a save stages the body
// durably in the generation directory, commits the row together with a "replace"
// journal row, then renames the stage over the body file, flushes the directory and
// deletes the journal row; a delete commits the tombstone with a "delete" row, then
// removes the file. Until the commit the stage file is the save's and is removed on
// every way out; from the commit on it is the journal row's.
//
// Every function here runs under noteMu, taken by the caller.
//
// Tests inject disk failures through faultFails: "vault.stage" (ENOSPC while
// staging), "vault.rename" and "vault.sync" (EIO).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "journal/journal.h"
#include "store/vault_notes.h"

namespace tarn::vault {

// Stage, check and commit (row, change and journal row), complete. A conflict comes
// back as ErrRevisionConflict. A failure after the commit is returned although the
// new revision stands; recovery finishes the file.
// journal is the vault's (kVaultPolicy).
Result<store::VaultNote> saveVaultNote(journal::Journal journal, std::string_view id,
                                       std::string_view summary,
                                       std::string_view body, int64_t epoch,
                                       int64_t baseRevision);

// Check and commit the tombstone with a "delete" row, then remove the file. A note
// without a row is a conflict (its current revision is its tombstone's, or 0).
Status deleteVaultNote(journal::Journal journal, std::string_view id, int64_t baseRevision);

struct VaultNoteWithBody {
  store::VaultNote note;
  std::string body;  // the body envelope's JSON text, as stored
};

// The note with its body, called with noteMu held after the note's journal rows were
// finished (a caller refuses a still blocked note first). A missing row is NotFound;
// a missing body file or any envelope that does not check out is "encrypted note
// envelope is corrupt".
Result<VaultNoteWithBody> readVaultNote(store::DB& db, std::string_view notesDir,
                                        std::string_view id);

}  // namespace tarn::vault
