// The real `tarn` executable as a child process, for start-up, shut-down and crash
// tests. Standard error is collected; the bound port is read from the start-up line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarn::testing {

class TarnProcess {
 public:
  // Starts the binary with exactly these environment variables (plus PATH).
  // beforeExec runs in the child just before the binary starts (to set resource
  // limits or drop privileges); it must only make system calls.
  TarnProcess(std::map<std::string, std::string> env, std::vector<std::string> args = {},
              std::function<void()> beforeExec = {});
  ~TarnProcess();

  // Waits for "tarn running on :PORT"; nothing if the process ended or timed out.
  std::optional<int> waitForPort(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the process to end; its exit status, or -signal when killed, or nothing
  // on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void signal(int sig);
  void kill9();
  bool running();
  // Standard output and error read so far.
  std::string output();

  pid_t pid() const { return pid_; }

 private:
  void pump(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int errFd_ = -1;
  std::string stderr_;
  std::optional<int> status_;
};

}  // namespace tarn::testing
