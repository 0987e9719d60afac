/*
 * Runs the server binary in a forked child whose standard output and error share one pipe, and
 * lets a test wait for its port or its end. No thread reads the pipe: pump() moves what has
 * arrived into stderr_, and waitForPort(), wait() and output() call it. running() reaps the child
 * when it has ended and keeps its status, which wait() hands out.
 */
#include "support/tarn_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <thread>

namespace tarn::testing {

TarnProcess::TarnProcess(std::map<std::string, std::string> env, std::vector<std::string> args,
                         std::function<void()> beforeExec) {
  int fds[2];
  // O_CLOEXEC closes both ends at the exec. The copies made by dup2 do not carry the flag, so the
  // binary keeps just its descriptors 1 and 2.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (!env.count("PATH")) env["PATH"] = "/usr/bin:/bin";
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<std::string> argStrings{TARN_BINARY};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(fds[1], 2);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(fds[1], 1);
    std::vector<char*> argv, envp;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (beforeExec) beforeExec();
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  errFd_ = fds[0];
}

TarnProcess::~TarnProcess() {
  if (running()) kill9();
  wait(std::chrono::seconds(5));
  if (errFd_ >= 0) ::close(errFd_);
}

void TarnProcess::pump(std::chrono::milliseconds timeout) {
  if (errFd_ < 0) return;
  pollfd p{errFd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return;
  char buf[4096];
  ssize_t n = ::read(errFd_, buf, sizeof buf);
  if (n > 0) {
    stderr_.append(buf, static_cast<size_t>(n));
  } else if (n == 0) {
    ::close(errFd_);
    errFd_ = -1;
  }
}

std::optional<int> TarnProcess::waitForPort(std::chrono::milliseconds timeout) {
  static const std::regex running("tarn running on :([0-9]+)");
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::smatch m;
    if (std::regex_search(stderr_, m, running)) return std::stoi(m[1]);
    // An ended process may have left text in the pipe, so giving up early also needs end of file.
    if (!this->running() && errFd_ < 0) return std::nullopt;
    pump(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

bool TarnProcess::running() {
  if (status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // Exit code 3 gives 3, death by SIGKILL gives -9. A child can be reaped just once, so later
    // calls answer from status_.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    return false;
  }
  return true;
}

std::optional<int> TarnProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Reading while waiting keeps the pipe from filling up, which would block the child in a
    // write.
    pump(std::chrono::milliseconds(20));
  }
  while (errFd_ >= 0) pump(std::chrono::milliseconds(100));
  return status_;
}

void TarnProcess::signal(int sig) {
  // The system may reuse a pid after the child is reaped, so an ended process gets no signal.
  if (running()) ::kill(pid_, sig);
}

void TarnProcess::kill9() { signal(SIGKILL); }

std::string TarnProcess::output() {
  pump(std::chrono::milliseconds(0));
  return stderr_;
}

}  // namespace tarn::testing
