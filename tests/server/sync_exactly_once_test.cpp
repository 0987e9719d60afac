// Exactly-once application of pushed operations, proven under abuse: two devices
// push their queues at the same time, re-sending batches and dropping replies at
// random (sockets closed before the reply, or mid-request); then the real binary is
// killed with SIGKILL in the middle of pushes, at the journal's crash points and at
// random moments, restarted, and every operation re-sent. Each run prints its seeds
// and counts.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "server/sync_workload.h"
#include "store/db.h"
#include "support/tarn_process.h"
#include "support/temp_dir.h"

namespace tarn::server {
namespace {

using testing::AcknowledgementLog;
using testing::HttpClient;
using testing::PlannedOperation;
using testing::PushCounts;

const std::vector<std::string> kSharedNotes{"shared-a", "shared-b", "shared-c"};
constexpr int kOperationsPerDevice = 60;
// Enough that random kills, tens of milliseconds apart, land in the middle of pushes.
constexpr int kCrashOperationsPerDevice = 150;

std::map<std::string, std::vector<PlannedOperation>> planFleet(
    uint32_t seed, const std::vector<std::string>& devices, int operations) {
  std::map<std::string, std::vector<PlannedOperation>> plans;
  for (size_t i = 0; i < devices.size(); ++i)
    plans[devices[i]] = testing::planDeviceOperations(devices[i], seed + static_cast<uint32_t>(i),
                                                      operations, kSharedNotes);
  return plans;
}

TEST(SyncExactlyOnce, DroppedRepliesAndResendsFromTwoDevicesApplyEachOperationOnce) {
  for (uint32_t seed : {101u, 202u}) {
    testing::TestServer server;
    const HttpClient client = testing::signedInClient(server);
    const std::vector<std::string> devices{"laptop", "phone"};
    const auto plans = planFleet(seed, devices, kOperationsPerDevice);
    AcknowledgementLog log;
    std::vector<PushCounts> counts(devices.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < devices.size(); ++i) {
      threads.emplace_back([&, i] {
        size_t acknowledged = 0;
        EXPECT_TRUE(testing::pushUntilAcknowledged(client, devices[i], plans.at(devices[i]),
                                                   seed * 7 + static_cast<uint32_t>(i), log,
                                                   counts[i], acknowledged));
      });
    }
    for (auto& t : threads) t.join();
    // Let abandoned pushes still running on the server finish before looking.
    { std::lock_guard<std::mutex> quiet(server.app().noteMu); }
    testing::expectAppliedExactlyOnce(*server.app().db, server.notesDir(), plans, log);
    std::printf(
        "exactly-once seed %u: %d operations per device, pushes %d+%d (abandoned %d+%d), "
        "%d acknowledgements compared\n",
        seed, kOperationsPerDevice, counts[0].pushes, counts[1].pushes, counts[0].abandoned,
        counts[1].abandoned, log.sightings());
  }
}

// One server process over a fixed directory, restarted after every kill.
class KilledServer {
 public:
  explicit KilledServer(const tarn::testing::TempDir& dir) : dir_(dir) {}

  // Starts the binary; with a fault point it kills itself there.
  bool start(const std::string& faultPoint = "") {
    crashedStarting_ = false;
    std::map<std::string, std::string> env{{"TARN_DIR", dir_.file("notes")},
                                           {"TARN_DB", dir_.file("tarn.db")},
                                           {"TARN_PASSWORD", "correct horse battery staple"},
                                           {"PORT", "0"}};
    if (!faultPoint.empty()) env["TARN_FAULT_POINT"] = faultPoint;
    process_ =
        std::make_unique<tarn::testing::TarnProcess>(env, std::vector<std::string>{"--no-browser"});
    auto port = process_->waitForPort();
    if (!port) {
      // Start-up recovery finishing a crashed push may itself be the crash point.
      if (process_->output().find("fault point reached") != std::string::npos) {
        crashedStarting_ = true;
        return false;
      }
      const auto status = process_->wait(std::chrono::seconds(5));
      ADD_FAILURE() << "server did not start (status " << (status ? *status : 999)
                    << ", fault point '" << faultPoint << "'): " << process_->output();
      return false;
    }
    client_ = std::make_unique<HttpClient>(*port);
    auto r = client_->post("/api/login", R"({"password":"correct horse battery staple"})",
                           {{"Content-Type", "application/json"}});
    if (r.status != 200) {
      ADD_FAILURE() << "login: " << r.status << " " << r.body;
      return false;
    }
    client_->cookies = "session=" + tarn::testing::cookieFrom(r, "session");
    return true;
  }
  const HttpClient& client() const { return *client_; }
  tarn::testing::TarnProcess& process() { return *process_; }
  bool crashedStarting() const { return crashedStarting_; }
  // Kills (if still alive) and reaps the process.
  void finish() {
    if (process_->running()) process_->kill9();
    process_->wait();
  }

 private:
  const tarn::testing::TempDir& dir_;
  std::unique_ptr<tarn::testing::TarnProcess> process_;
  std::unique_ptr<HttpClient> client_;
  bool crashedStarting_ = false;
};

TEST(SyncExactlyOnce, SigkillDuringPushesLosesNothingAndAppliesNothingTwice) {
  const uint32_t seed = 303;
  tarn::testing::TempDir dir;
  const std::vector<std::string> devices{"desktop", "tablet"};
  const auto plans = planFleet(seed, devices, kCrashOperationsPerDevice);
  AcknowledgementLog log;
  std::vector<PushCounts> counts(devices.size());
  std::vector<size_t> acknowledged(devices.size(), 0);
  KilledServer server(dir);

  // Crash points of the push and of the journal beneath it, then random moments.
  const std::vector<std::string> points{"push.after-prepare",
                                        "push.after-commit",
                                        "journal.after-rename",
                                        "push.after-complete",
                                        "push.before-flush",
                                        "journal.after-remove",
                                        "",
                                        "",
                                        "",
                                        "",
                                        "",
                                        "",
                                        "",
                                        ""};
  std::mt19937 rng(seed);
  int kills = 0;
  for (size_t round = 0; round < points.size(); ++round) {
    if (!server.start(points[round])) {
      ASSERT_TRUE(server.crashedStarting());
      ++kills;
      server.finish();
      continue;
    }
    std::atomic<bool> done{false};
    std::thread killer;
    if (points[round].empty()) {
      // Some time after the round's first reply (so every round makes progress, however
      // slow the machine), in the middle of whatever push is running then.
      const auto delay = std::chrono::milliseconds(rng() % 100);
      const pid_t pid = server.process().pid();
      const int seenBefore = log.sightings();
      killer = std::thread([&done, &log, delay, pid, seenBefore] {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done && log.sightings() == seenBefore && std::chrono::steady_clock::now() < giveUp)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto until = std::chrono::steady_clock::now() + delay;
        while (!done && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!done) ::kill(pid, SIGKILL);
      });
    }
    std::vector<std::thread> threads;
    for (size_t i = 0; i < devices.size(); ++i) {
      threads.emplace_back([&, i] {
        (void)testing::pushUntilAcknowledged(server.client(), devices[i], plans.at(devices[i]),
                                             seed * 13 + static_cast<uint32_t>(round * 2 + i), log,
                                             counts[i], acknowledged[i]);
      });
    }
    for (auto& t : threads) t.join();
    done = true;
    if (killer.joinable()) killer.join();
    // A reset connection may be seen a moment before the killed process is gone.
    if (server.process().wait(std::chrono::seconds(1))) ++kills;
    server.finish();
  }

  // What the server had applied when it was killed the last time (the devices heard
  // of less: replies were cut off by the kills).
  std::vector<int64_t> appliedBeforeClean;
  {
    auto db = store::DB::open(dir.file("tarn.db"));
    ASSERT_TRUE(db.ok());
    for (const std::string& device : devices)
      appliedBeforeClean.push_back(testing::dbInt(
          **db, "SELECT last_sequence FROM sync_device_state WHERE device_id = '" + device + "'"));
  }
  // A clean start re-sends every operation from the first; all are replays now, or
  // applied for the first time if no reply ever reached the device.
  ASSERT_TRUE(server.start());
  for (size_t i = 0; i < devices.size(); ++i) {
    size_t fromStart = 0;
    PushCounts resend;
    ASSERT_TRUE(testing::pushUntilAcknowledged(server.client(), devices[i], plans.at(devices[i]),
                                               seed + 99 + static_cast<uint32_t>(i), log, resend,
                                               fromStart));
    counts[i].pushes += resend.pushes;
  }
  server.finish();

  auto db = store::DB::open(dir.file("tarn.db"));
  ASSERT_TRUE(db.ok());
  testing::expectAppliedExactlyOnce(**db, dir.file("notes"), plans, log);
  std::printf(
      "crash seed %u: %d operations per device, %zu rounds, %d killed mid-push or "
      "mid-recovery, %lld+%lld applied before the clean restart, pushes %d+%d, "
      "%d acknowledgements compared\n",
      seed, kCrashOperationsPerDevice, points.size(), kills,
      static_cast<long long>(appliedBeforeClean[0]), static_cast<long long>(appliedBeforeClean[1]),
      counts[0].pushes, counts[1].pushes, log.sightings());
}

}  // namespace
}  // namespace tarn::server
