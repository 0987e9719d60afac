// What an interrupted step leaves of the vault's storage, and its removal:
//   - ".tarn-vault/epoch-<n>" directories that no row names and that are not the
//     vault's current epoch: the old epoch of a reset whose removal a crash cut short
//     after the commit (its archive holds a copy), or a cancelled migration's staging;
//   - an empty ".tarn-migration-backup-" directory beside the notes directory that the
//     vault row does not name: a crash between reserving it and recording it. Only an
//     empty one: a full one may belong to another instance sharing the parent
//     directory, and it is not this server's to judge.
// The working files inside the generation directories are the vault journal's sweep's
// (journal/journal.h).
#pragma once

#include "base/error.h"
#include "vault/storage.h"

namespace tarn::vault {

// Call with noteMu held.
Status sweepVaultLeftovers(const Storage& storage);

}  // namespace tarn::vault
