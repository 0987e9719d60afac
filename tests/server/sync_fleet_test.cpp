// A fleet of offline devices editing the same notes and preferences, syncing through
// the real server in a seeded order, with lost replies, abandoned and concurrent
// pushes, spells of a failing disk (renames failing, stages damaged), and the real
// binary killed in the middle of pushes and recovery. tests/server/sync_fleet.h states what is checked. Each run prints its
// counts.
#include <gtest/gtest.h>

#include <cstdio>

#include "server/sync_fleet.h"

namespace tarn::server {
namespace {

using testing::FleetOptions;
using testing::FleetReport;

TEST(SyncFleet, DevicesEditingOfflineConvergeWithEveryConflictReported) {
  FleetReport total;
  for (uint32_t seed : {1u, 2u, 3u}) {
    testing::InProcessFleetServer server;
    FleetOptions options;
    options.seed = seed;
    options.devices = 4;
    options.steps = 160;
    const FleetReport report = testing::FleetSimulation(server, options).run();
    std::printf("fleet seed %u, %d devices, %d steps: %s\n", seed, options.devices,
                options.steps, testing::describe(report).c_str());
    EXPECT_GT(report.conflicts, 0) << "seed " << seed << " exercised no conflict";
    total += report;
    if (HasFailure()) return;
  }
  // The seeds keep meeting every kind of trouble the simulation can make.
  EXPECT_GT(total.lostReplies, 0);
  EXPECT_GT(total.abandoned, 0);
  EXPECT_GT(total.bursts, 0);
  EXPECT_GT(total.replays, 0);
  EXPECT_GT(total.conflictCopies, 0);
}

// Renames fail for spells of a few steps and pending stage files get damaged: rows are
// quarantined, notes blocked, operations held back and sent again, reads answered per
// note, damaged rows resolved. Every device still converges and no acknowledged text
// is lost.
TEST(SyncFleet, AFailingDiskBlocksOnlyItsNotesAndLosesNothing) {
  FleetReport total;
  for (uint32_t seed : {11u, 12u, 13u}) {
    testing::InProcessFleetServer server;
    FleetOptions options;
    options.seed = seed;
    options.devices = 4;
    options.steps = 200;
    options.diskFaultPercent = 6;
    options.damagePercent = 30;
    const FleetReport report = testing::FleetSimulation(server, options).run();
    std::printf("disk seed %u, %d devices, %d steps: %s\n", seed, options.devices,
                options.steps, testing::describe(report).c_str());
    total += report;
    if (HasFailure()) return;
  }
  EXPECT_GT(total.blocked, 0);
  EXPECT_GT(total.heldReleases, 0);
  EXPECT_GT(total.unavailable, 0);
  EXPECT_GT(total.resolutions, 0);
}

TEST(SyncFleet, ServerKilledDuringPushesLosesNothingAndAppliesNothingTwice) {
  const uint32_t seed = 303;
  // The crash points of the push and of the note journal beneath it, then random
  // moments, two of them in lives whose every rename fails (quarantined rows are
  // retried by the next start-up).
  const std::vector<std::string> lives{"push.after-prepare",   "push.after-commit",
                                       "journal.after-rename", "push.after-complete",
                                       "push.before-flush",    "journal.after-remove",
                                       "", "fail:journal.rename", "", "", "fail:journal.rename",
                                       "", "", ""};
  testing::KilledFleetServer server(lives, seed);
  FleetOptions options;
  options.seed = seed;
  options.devices = 3;
  options.steps = 300;
  options.burstPercent = 15;
  const FleetReport report = testing::FleetSimulation(server, options).run();
  std::printf("crash seed %u, %d devices, %d steps: %s\n", seed, options.devices, options.steps,
              testing::describe(report).c_str());
  EXPECT_GE(report.serverDeaths, 10) << "too few pushes met a crash";
  EXPECT_GT(report.unanswered, 0);
}

}  // namespace
}  // namespace tarn::server
