// The protected archives of replaced vaults: where they live, how they are named and
// when they expire.
//
// An archive is ".tarn-vault-archives/archive-<T>-<R>" under the notes directory,
// T the creation time in whole seconds since the epoch and R 32 hex digits. Its age is
// read from T alone. A sweep removes the archives at least 30 days old and never
// touches anything it did not make: plain files, links, names without a numeric T.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vault/storage.h"

namespace tarn::vault {

inline constexpr std::string_view kArchivesDirName = ".tarn-vault-archives";
inline constexpr std::string_view kArchivePrefix = "archive-";
inline constexpr int64_t kArchiveRetentionSeconds = 30 * 24 * 60 * 60;

// "archive-<createdAt>-<random>".
std::string archiveName(int64_t createdAt, std::string_view random);

// T of an archive's name; nothing when the name does not begin with "archive-" or its
// time part is not a signed decimal 64-bit integer.
std::optional<int64_t> archiveCreatedAt(std::string_view name);

// Whether an archive made at createdAt is due for removal at now (30 days or more).
bool archiveExpired(int64_t createdAt, int64_t now);

// Removes the expired archive directories under archivesDir. An absent archivesDir is
// nothing to do; one that is not a real directory is "vault archive directory is
// invalid".
Status removeExpiredArchives(const std::string& archivesDir, int64_t now);

// Archives the live vault of storage under ".tarn-vault-archives": a copy of the
// database without sign-in state, and a copy of the ciphertext tree; call with noteMu
// held. The archive's path; on failure nothing of the archive remains.
Result<std::string> archiveEncryptedVault(const Storage& storage, int64_t now);

// Copies the ciphertext tree into destination (created with its parents, 0700). A
// missing source gives an empty destination.
Status copyVaultCiphertextTree(const std::string& source, const std::string& destination);

// Removes the archives of storage at least 30 days older than now (seconds since the
// epoch); call with noteMu held.
Status cleanupVaultArchives(const Storage& storage, int64_t now);

}  // namespace tarn::vault
