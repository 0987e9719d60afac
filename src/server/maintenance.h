// The server's upkeep between requests: the leftovers of interrupted steps swept at
// start-up and once a day, the expired vault archives removed, and the quarantined
// journal rows retried (server/journals.h).
#pragma once

#include <chrono>

#include "base/error.h"

namespace tarn::server {

struct App;

inline constexpr std::chrono::hours kDailySweepInterval{24};

// Both journals' working files no row names, then the vault's leftovers
// (vault/leftovers.h). Takes noteMu itself.
Status sweepLeftovers(App& app);

// The vault archives at least 30 days old. Takes noteMu itself.
Status cleanupVaultArchives(App& app);

// The daily sweep: expired archives and leftovers; failures are logged.
void runDailySweep(App& app);

}  // namespace tarn::server
