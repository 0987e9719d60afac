// A fleet of offline devices editing the same notes and preferences, syncing through
// the real server in a seeded order (tests/server/fleet_sim.h states what is
// checked). Each seed prints its operation counts.
#include <gtest/gtest.h>

#include <cstdio>

#include "server/fleet_sim.h"

namespace tarn::server {
namespace {

void printReport(uint32_t seed, const testing::FleetOptions& o, const testing::FleetReport& r) {
  std::printf(
      "fleet seed %u: %d devices, %d steps; edits: %d saves, %d creations, %d deletions, "
      "%d pins, %d preference patches; %d pushes (%d replies lost), %d pulls; "
      "acknowledged %d applied, %d conflicts, %d replays, %d conflict copies; "
      "converged in %d rounds\n",
      seed, o.devices, o.steps, r.saves, r.creations, r.deletions, r.pins, r.prefPatches,
      r.pushes, r.lostReplies, r.pulls, r.applied, r.conflicts, r.replays, r.conflictCopies,
      r.convergenceRounds);
}

TEST(FleetSimulation, DevicesEditingOfflineConvergeWithEveryConflictReported) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    testing::TestServer server;
    testing::FleetOptions options;
    options.seed = seed;
    options.devices = 4;
    options.steps = 160;
    testing::FleetSimulation fleet(server, options);
    const testing::FleetReport report = fleet.run();
    printReport(seed, options, report);
    EXPECT_GT(report.conflicts, 0) << "seed " << seed << " exercised no conflict";
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace tarn::server
