// The server side of the migration from plaintext notes to the encrypted vault,
// apart from its HTTP handlers: the rule that the notes directory holds exactly the
// plaintext note files, the backup taken before anything is encrypted, and the
// clean-up that removes every plaintext trace after the cutover.
//
// The clean-up runs in mode "cleaning" and every step of it can be repeated: a crash
// anywhere leaves the mode as it was, and start-up (resumeVaultCleanup) runs the whole
// clean-up again before the first request.
//
// Crash points for the durability tests: "migration.before-insert",
// "cleanup.after-first-remove", "cleanup.after-files", "cleanup.after-compact",
// "cleanup.after-backup", "cleanup.after-db-backups"; the tree copy has its own
// (vault/private_tree.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vault/storage.h"

namespace tarn::vault {

inline constexpr std::string_view kMigrationBackupPrefix = ".tarn-migration-backup-";


// The directory that holds path ("/" for a top-level path): the migration backup lies
// beside the notes directory, in its parent.
std::string parentDirectory(const std::string& path);

// The legacy-files rule; the error's message is the rule's reply text.
Status checkPlaintextNoteFiles(const Storage& storage);

// Creates a new, empty backup directory beside the notes directory (mode 0700).
Result<std::string> reserveVaultBackup(const Storage& storage);

// Builds the backup at backupPath from scratch: a partial earlier copy is removed
// first, then the database copy and the copy of the notes tree, then the directory
// is flushed.
Status createVaultBackup(const Storage& storage, const std::string& backupPath);

// The clean-up after the cutover. Call with noteMu held.
Status finishVaultCleanup(const Storage& storage);

// At start-up: runs the clean-up when the vault row is in mode "cleaning". Call with
// noteMu held.
Status resumeVaultCleanup(const Storage& storage);

// IDs of the plaintext notes that could not be saved once encrypted (vault/envelope.h
// sizes); an error when a note's file cannot be examined.
Result<std::vector<std::string>> notesTooLargeToEncrypt(const Storage& storage);

// A migrated note's body, written to its final place in the epoch's generation
// directory and made durable; returns the body file's name relative to the notes
// directory. The fault "migration.stage-write" makes the write fail (ENOSPC).
Result<std::string> writeMigratedBody(const Storage& storage, std::string_view id,
                                      std::string_view body, int64_t epoch);

// Whether every staged body still holds the bytes whose hash was verified: false for a
// missing or changed file, an error when one cannot be checked at all.
Result<bool> stagedBodiesIntact(const Storage& storage);

}  // namespace tarn::vault
