// What an interrupted step leaves of the vault's storage, and its removal. Runs at
// start-up (after recovery) and with the daily sweep, under noteMu:
//   - the working files of every generation directory that no journal row names
//     (stage and temporary files, a migration's included), through both journals'
//     sweeps, so that nothing stray is ever copied into an archive;
//   - ".tarn-vault/epoch-<n>" directories that no row names and that are not the
//     vault's current epoch: the old epoch of a reset whose removal a crash cut short
//     after the commit (its archive holds a copy), or a cancelled migration's staging;
//   - an empty ".tarn-migration-backup-" directory beside the notes directory that the
//     vault row does not name: a crash between reserving it and recording it. Only an
//     empty one: a full one may belong to another instance sharing the parent
//     directory, and it is not this server's to judge.
#pragma once

#include "base/error.h"

namespace tarn::server {

struct App;

// Takes noteMu itself; the Locked form expects it held.
Status sweepVaultLeftovers(App& app);
Status sweepVaultLeftoversLocked(App& app);

// The daily sweep: expired archives and leftovers; failures are logged.
void runDailySweep(App& app);

}  // namespace tarn::server
