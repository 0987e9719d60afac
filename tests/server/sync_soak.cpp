// The sync fleet simulation over many seeds, for `make soak` (outside the suite): by
// default 1,000 seeds of 4 devices and 160 steps with spells of a failing disk, 3 runs
// of 16 devices and 2,000 steps, and 5 runs against a server killed again and again
// (some of its lives on a disk whose renames fail). The environment can
// change each figure:
//   TARN_SOAK_FIRST_SEED, TARN_SOAK_SEEDS, TARN_SOAK_DEVICES, TARN_SOAK_STEPS
//   TARN_SOAK_LARGE_SEEDS, TARN_SOAK_LARGE_DEVICES, TARN_SOAK_LARGE_STEPS
//   TARN_SOAK_CRASH_SEEDS
// It stops at the first failing seed and names it; otherwise it prints the totals.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/sync_fleet.h"

namespace tarn::server {
namespace {

using testing::FleetOptions;
using testing::FleetReport;

int setting(const char* name, int fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return std::atoi(value);
}

struct Group {
  const char* name;
  uint32_t firstSeed;
  int runs;
  int devices;
  int steps;
  bool crash;
};

// Runs the group's seeds; false at the first one that fails.
bool runGroup(const Group& group, FleetReport& total) {
  const auto start = std::chrono::steady_clock::now();
  FleetReport sum;
  for (int i = 0; i < group.runs; ++i) {
    const uint32_t seed = group.firstSeed + static_cast<uint32_t>(i);
    FleetOptions options;
    options.seed = seed;
    options.devices = group.devices;
    options.steps = group.steps;
    options.diskFaultPercent = 4;
    options.damagePercent = 25;
    FleetReport report;
    if (group.crash) {
      testing::KilledFleetServer server({"push.after-prepare", "push.after-commit",
                                         "journal.after-rename", "push.after-complete",
                                         "push.before-flush", "journal.after-remove", "",
                                         "fail:journal.rename", "", "", "fail:journal.rename",
                                         ""},
                                        seed);
      options.burstPercent = 15;
      report = testing::FleetSimulation(server, options).run();
    } else {
      testing::InProcessFleetServer server;
      report = testing::FleetSimulation(server, options).run();
    }
    sum += report;
    if (::testing::Test::HasFailure()) {
      std::printf("soak: %s seed %u (%d devices, %d steps) FAILED: %s\n", group.name, seed,
                  group.devices, group.steps, testing::describe(report).c_str());
      return false;
    }
    if (group.runs <= 10 || (i + 1) % 100 == 0)
      std::printf("soak: %s seeds %u..%u done\n", group.name, group.firstSeed, seed);
    std::fflush(stdout);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("soak: %s: %d runs of %d devices and %d steps (seeds %u..%u) in %.0f s: %s\n",
              group.name, group.runs, group.devices, group.steps, group.firstSeed,
              group.firstSeed + static_cast<uint32_t>(group.runs) - 1, seconds,
              testing::describe(sum).c_str());
  total += sum;
  return true;
}

TEST(SyncSoak, ManySeedsLoseNoAcknowledgedEdit) {
  const uint32_t first = static_cast<uint32_t>(setting("TARN_SOAK_FIRST_SEED", 1));
  const int seeds = setting("TARN_SOAK_SEEDS", 1000);
  const int large = setting("TARN_SOAK_LARGE_SEEDS", 3);
  const int crash = setting("TARN_SOAK_CRASH_SEEDS", 5);
  const Group groups[] = {
      {"fleet", first, seeds, setting("TARN_SOAK_DEVICES", 4), setting("TARN_SOAK_STEPS", 160),
       false},
      {"large fleet", first + static_cast<uint32_t>(seeds), large,
       setting("TARN_SOAK_LARGE_DEVICES", 16), setting("TARN_SOAK_LARGE_STEPS", 2000), false},
      {"killed server", first + static_cast<uint32_t>(seeds + large), crash, 3, 300, true},
  };
  FleetReport total;
  int runs = 0;
  for (const Group& group : groups) {
    if (group.runs <= 0) continue;
    if (!runGroup(group, total)) return;
    runs += group.runs;
  }
  std::printf(
      "soak total: %d runs, %d operations, %d conflicts reported, %d acknowledged edits "
      "checked, %d lost; %d operations blocked, %d rows resolved\n",
      runs, total.operations, total.conflicts, total.editsChecked, total.editsLost,
      total.blocked, total.resolutions);
  EXPECT_EQ(total.editsLost, 0);
}

}  // namespace
}  // namespace tarn::server
