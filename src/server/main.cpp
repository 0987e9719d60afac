// Start-up, serving and shut-down, in the order the recovery steps need: every
// interrupted file operation is finished before the first request can arrive.
#include "server/main.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "server/browser.h"
#include "server/config.h"
#include "server/instance.h"

namespace tarn::server {

namespace {

bool versionRequested(const std::vector<std::string>& args) {
  for (const auto& arg : args)
    if (arg == "-v" || arg == "--version" || arg == "-version") return true;
  return false;
}

// SIGINT and SIGTERM are blocked in every thread and taken by one watcher thread
// with sigwait, so no handler code runs in signal context, from the first moment
// of the process to its exit.
//
// Until the server is serving, a stop signal ends the process at once: start-up may
// be waiting on a password file that is a pipe or on a slow disk, and everything it
// does (reading, migrating inside transactions, finishing journal rows) is left
// recoverable by an abrupt end, exactly as after a crash. Once serving, the signal
// is handed to Main for the graceful shut-down.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    // Detached: it may still be blocked in sigwait when the process returns.
    std::thread([this] { watch(); }).detach();
  }

  // From now on a stop signal starts the graceful shut-down instead of ending start-up.
  void serving() {
    std::lock_guard<std::mutex> lock(mu_);
    serving_ = true;
  }

  // Waits for a stop signal received while serving.
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return received_; });
  }

 private:
  void watch() {
    int signalNumber = 0;
    sigwait(&set_, &signalNumber);
    std::lock_guard<std::mutex> lock(mu_);
    if (!serving_) {
      logLine("shutting down...");
      std::fflush(nullptr);
      std::_Exit(0);
    }
    received_ = true;
    cv_.notify_all();
  }

  sigset_t set_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool serving_ = false;
  bool received_ = false;
};

// Each connection takes a descriptor, and the connection cap is derived from this
// limit: take the whole hard limit the system grants instead of the small default.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (versionRequested(args)) {
    std::printf("%s\n", kVersion);
    return 0;
  }
  // Nothing the server creates (database, backups, note files) is ever readable by
  // others, not even for a moment before a chmod.
  umask(077);
  raiseOpenFileLimit();
  signal(SIGPIPE, SIG_IGN);
  // Static: the detached watcher refers to it until the process ends.
  static StopSignals stops;

  auto env = processEnv();
  auto loaded = loadRuntimeConfig(args, env, [&](const std::string& name) { return readSecret(name, env); });
  if (!loaded.ok()) logFatal(loaded.error().message());
  RuntimeConfig config = std::move(loaded).value();

  auto started = Instance::start(config);
  if (!started.ok()) logFatal(started.error().message());
  std::unique_ptr<Instance> instance = std::move(started).value();
  stops.serving();
  logLine("tarn running on :" + std::to_string(instance->port()) + " (notes: " +
          instance->app().config.notesDir + ", db: " + config.dbPath + ")");

  if (config.openBrowser) {
    std::string url = "http://127.0.0.1:" + std::to_string(instance->port()) + "/";
    if (auto st = openBrowser(url); !st.ok())
      logLine("could not open browser at " + url + ": " + st.error().message());
  }

  stops.wait();
  logLine("shutting down...");
  bool drained = instance->stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (!drained) {
    // Requests are still running: closing the database under them is worse than
    // leaving; start-up recovery finishes any interrupted file step.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace tarn::server
