// The queries of the migration from plaintext notes to the encrypted vault: the new
// vault row, the staged copies of the notes, the cutover transaction that makes the
// encrypted notes authoritative, and the final clean-up transaction.
//
// A note counts as done when its staged row is verified for the note's current
// revision; every count and listing below joins on exactly that condition, so a note
// edited before the migration froze writes is never taken for done.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/db.h"
#include "store/vault_config.h"

namespace tarn::store {

// Inserts row 1 in mode "preparing" (epoch 1, backup not ready) from the config's
// identity, KDF settings, hashes, wrapped keys and backup path.
Status insertPreparingVault(DB& db, const VaultConfig& config);

Status setVaultBackupReady(DB& db);


struct PlaintextNote {
  std::string id;
  std::string filename;
  std::string title;
  std::string tags;
  int64_t revision = 0;
};

// Every plaintext note, by ID.
Result<std::vector<PlaintextNote>> listPlaintextNotes(DB& db);

struct MigrationProgress {
  int64_t sourceNotes = 0;
  int64_t stagedNotes = 0;
  int64_t verifiedNotes = 0;
};
Result<MigrationProgress> getMigrationProgress(DB& db);

struct RemainingNote {
  std::string id;
  int64_t revision = 0;
};

// Plaintext notes after `after` (text order) without a staged row verified for their
// current revision, by ID, at most limit.
Result<std::vector<RemainingNote>> listRemainingNotes(DB& db, std::string_view after, int64_t limit);

// The revision of a plaintext note; nothing when there is none.
Result<std::optional<int64_t>> getPlaintextRevision(DB& db, std::string_view id);

struct StagedNote {
  std::string id;
  std::string summary;
  std::string filename;
  std::string bodyHash;
  int64_t sourceRevision = 0;
  int64_t epoch = 0;
};

// Inserts or overwrites the note's staged row, unverified.
Status upsertStagedNote(DB& db, const StagedNote& staged);

Result<std::optional<StagedNote>> getStagedNote(DB& db, std::string_view id);

// Marks the staged row verified when its hash is bodyHash and its source revision is
// the note's current one, in one statement; whether a row changed.
Result<bool> verifyStagedNote(DB& db, std::string_view id, std::string_view bodyHash);

// Whether every plaintext note has a verified staged row for its revision at epoch.
Result<bool> allNotesVerified(DB& db, int64_t epoch);

Result<std::vector<StagedNote>> listStagedNotes(DB& db);

// Overwrites freed pages from now on, on this connection.
Status enableSecureDelete(DB& db);

// The cutover inside the caller's transaction: the encrypted rows from the staged
// ones, every plaintext trace in the database dropped, mode "cleaning".
Status cutoverToVaultTx(Tx& tx);

// IDs of the staged rows, for removing their plaintext files.
Result<std::vector<std::string>> listStagedIDs(DB& db);

// Truncates the write-ahead log, rebuilds the database file and truncates the log
// again, so that no freed page and no old log frame keeps deleted content.
Status compactDatabase(DB& db);

// The last clean-up step: staged rows gone, mode "encrypted", no backup path.
Status finishVaultCleanup(DB& db);

}  // namespace tarn::store
