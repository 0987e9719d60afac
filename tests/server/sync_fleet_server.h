// The server a simulated fleet syncs through: the real server in this process (whose
// disk the simulation may make fail for a while), or the real binary as a child
// process that is killed again and again (at the crash points of the push and of the
// note journal, at random moments, and in lives whose every rename fails) and
// restarted over the same files, until it is told to calm down.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/journals.h"
#include "support/tarn_process.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace tarn::testing {

class FleetServer {
 public:
  virtual ~FleetServer() = default;
  virtual int port() = 0;
  virtual std::string password() = 0;
  virtual std::string dbPath() = 0;
  virtual std::string notesDir() = 0;
  // A request found the server gone: brings it back over the same files. False when
  // it cannot, or when this server should never have gone away.
  virtual bool revive() { return false; }
  // Which life of the server this is: a request that failed in an earlier life
  // says nothing about the current one.
  virtual int life() const { return 0; }
  // A device heard a reply (a random kill waits for one, so every life makes progress).
  virtual void replyHeard() {}
  // No more kills: from now on the server stays up.
  virtual void calm() {}
  // Times the server died (killed, or killed itself at a crash point).
  virtual int deaths() const { return 0; }
  // Whether the simulation may fail this server's disk at will (setDiskFailing).
  virtual bool injectsDiskFaults() const { return false; }
  // Makes every rename of a note file fail (EIO) from now on, or stop failing.
  virtual void setDiskFailing(bool) {}
  // Whether the server's disk failed or may fail (then a file step may fail after its
  // commit, and a note may be blocked for a while).
  virtual bool disksMayFail() const { return false; }
  // Retries every quarantined journal row now, as the server's own loop does once
  // their back-off has passed (a restarted server retries them at start-up).
  virtual void retryQuarantined() {}
};

// The real server in this process; it never goes away.
class InProcessFleetServer final : public FleetServer {
 public:
  int port() override { return server_.port(); }
  std::string password() override { return server_.options().password; }
  std::string dbPath() override { return server_.dbPath(); }
  std::string notesDir() override { return server_.notesDir(); }
  bool injectsDiskFaults() const override { return true; }

  // The variable is set once before the server's threads read it and only ever
  // overwritten afterwards, which never moves the environment under a reader.
  void setDiskFailing(bool failing) override {
    ::setenv("TARN_FAULT_FAIL", failing ? "journal.rename" : "", 1);
    failed_ = failed_ || failing;
  }
  bool disksMayFail() const override { return failed_; }
  // Each call is two hours later than the last, so every back-off has passed.
  void retryQuarantined() override {
    later_ += std::chrono::hours(2);
    server::retryQuarantinedRows(server_.app(), std::chrono::system_clock::now() + later_,
                                 /*all=*/false);
  }

 private:
  struct FaultsOff {
    FaultsOff() { ::setenv("TARN_FAULT_FAIL", "", 1); }
  } faultsOff_;
  TestServer server_;
  bool failed_ = false;
  std::chrono::hours later_{0};
};

// The real binary, one life after another. Each entry of `lives` is a crash point the
// process is started with (it kills itself on reaching it), "" for a life ended by
// SIGKILL at a random moment after its first reply, or "fail:" and an injected failure
// (TARN_FAULT_FAIL) for a life like the last whose disk fails that way throughout. Once
// the lives are spent, or after calm(), the process runs without any of them.
class KilledFleetServer final : public FleetServer {
 public:
  KilledFleetServer(std::vector<std::string> lives, uint32_t seed)
      : lives_(std::move(lives)), rng_(seed) {
    EXPECT_TRUE(startNextLife()) << "the server did not start";
  }
  ~KilledFleetServer() override { stopKiller(); }

  int port() override { return port_; }
  std::string password() override { return kPassword; }
  std::string dbPath() override { return dir_.file("tarn.db"); }
  std::string notesDir() override { return dir_.file("notes"); }
  int deaths() const override { return deaths_; }
  int life() const override { return life_; }
  bool disksMayFail() const override {
    for (const std::string& life : lives_)
      if (life.rfind("fail:", 0) == 0) return true;
    return false;
  }

  bool revive() override {
    stopKiller();
    // A reset connection may be seen a moment before the killed process is gone.
    if (!process_->wait(std::chrono::seconds(3))) {
      ADD_FAILURE() << "the server stopped answering but is still running: "
                    << process_->output();
      return false;
    }
    ++deaths_;
    return startNextLife();
  }

  void replyHeard() override { ++replies_; }

  void calm() override {
    calm_ = true;
    if (!armed_) return;
    stopKiller();
    process_->kill9();
    process_->wait();
    ++deaths_;
    EXPECT_TRUE(startNextLife()) << "the server did not start";
  }

 private:
  static constexpr const char* kPassword = "correct horse battery staple";

  // Starts the next life; a life whose start-up recovery reaches its crash point ends
  // there, and the one after it starts.
  bool startNextLife() {
    stopKiller();
    for (;;) {
      std::string point;
      armed_ = !calm_ && next_ < lives_.size();
      if (armed_) point = lives_[next_++];
      std::map<std::string, std::string> env{{"TARN_DIR", notesDir()},
                                             {"TARN_DB", dbPath()},
                                             {"TARN_PASSWORD", kPassword},
                                             {"PORT", "0"}};
      if (point.rfind("fail:", 0) == 0) {
        env["TARN_FAULT_FAIL"] = point.substr(5);
        point.clear();
      }
      if (!point.empty()) env["TARN_FAULT_POINT"] = point;
      process_ = std::make_unique<TarnProcess>(env, std::vector<std::string>{"--no-browser"});
      ++life_;
      if (auto port = process_->waitForPort()) {
        port_ = *port;
        if (armed_ && point.empty()) startKiller();
        return true;
      }
      if (process_->output().find("fault point reached") == std::string::npos) {
        ADD_FAILURE() << "the server did not start (crash point '" << point
                      << "'): " << process_->output();
        return false;
      }
      process_->wait();
      ++deaths_;
    }
  }

  // Kills the process some time after the life's first reply, in the middle of
  // whatever it is doing then; gives up waiting for a reply after five seconds.
  void startKiller() {
    const auto delay = std::chrono::milliseconds(rng_() % 100);
    const pid_t pid = process_->pid();
    const int before = replies_.load();
    stopKilling_ = false;
    killer_ = std::thread([this, delay, pid, before] {
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!stopKilling_ && replies_.load() == before &&
             std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const auto until = std::chrono::steady_clock::now() + delay;
      while (!stopKilling_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!stopKilling_) ::kill(pid, SIGKILL);
    });
  }

  void stopKiller() {
    stopKilling_ = true;
    if (killer_.joinable()) killer_.join();
  }

  TempDir dir_;
  std::vector<std::string> lives_;
  size_t next_ = 0;
  bool armed_ = false;
  bool calm_ = false;
  std::mt19937 rng_;
  std::unique_ptr<TarnProcess> process_;
  int port_ = 0;
  int deaths_ = 0;
  int life_ = 0;
  std::atomic<int> replies_{0};
  std::atomic<bool> stopKilling_{false};
  std::thread killer_;
};

}  // namespace tarn::testing
