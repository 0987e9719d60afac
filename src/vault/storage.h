// Where the encrypted vault keeps its bodies, and the naming policy of its
// file-operation journal (journal/policy.h).
//
// A body lives at ".tarn-vault/epoch-<n>/<ID>.md.enc" below the notes directory,
// exactly the envelope bytes the browser sent, in the generation directory of the key
// epoch it was encrypted under. A journal row names its target explicitly and must
// name the note's own body file; its stage must lie in the same generation directory;
// the expected hash is always there and always checked. The row is checked before any
// file is touched, so a row written by anything else can neither rename nor remove
// any other file.
//
// A row that can never complete is resolved without loss (resolveVaultRow): the note
// moves on to a new revision that keeps its previous body, and the revision whose body
// was lost is recorded for the device that still holds its text. The damaged stage is
// removed: AES-GCM authenticates every byte, so bytes that differ from what the device
// sent cannot be opened by anyone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "journal/policy.h"
#include "store/db.h"

namespace tarn::vault {

// The database and the notes directory (absolute) the vault's rows and files live in.
struct Storage {
  store::DB& db;
  std::string notesDir;
};

extern const journal::Policy kVaultPolicy;

inline constexpr std::string_view kVaultDirName = ".tarn-vault";
inline constexpr std::string_view kVaultBodySuffix = ".md.enc";

// ".tarn-vault/epoch-<n>/<ID>.md.enc", relative to the notes directory.
std::string vaultFilename(std::string_view noteID, int64_t epoch);

// ".tarn-vault/epoch-<n>", relative to the notes directory.
std::string vaultGenerationName(int64_t epoch);

// The generation directory of the epoch, created (0700, its parent flushed) when
// missing. Refuses a ".tarn-vault" or generation directory that is anything but a real
// directory.
Result<std::string> ensureVaultGeneration(std::string_view notesDir, int64_t epoch);

// The epoch a ".tarn-vault/epoch-<n>/..." path lies in, if it does.
std::optional<int64_t> vaultEpochOf(std::string_view relativePath);

Status resolveVaultRow(journal::Journal& journal, const store::JournalRow& row);

}  // namespace tarn::vault
