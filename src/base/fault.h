// Crash points and injected failures for the durability tests.
//
// faultPoint("save.after-commit") marks a moment between two durable steps. In a
// build with TARN_FAULT_INJECTION defined (the test builds of the server), a process
// started with the environment variable TARN_FAULT_POINT equal to that name writes
// "fault point reached: NAME" to standard error and kills itself with SIGKILL right
// there, exactly as a power cut or an OOM kill would end it: no destructor, no flush,
// no rollback. Everywhere else the call compiles to nothing.
//
// faultFails("stage.cleanup") marks a step that a test may make fail, as a disk error
// would: in those builds it is true while TARN_FAULT_FAIL (a comma-separated list of
// names, read on every call) names the point. Everywhere else it is false.
//
// The functions are `static inline` so that translation units built with and without
// the definition never share (and never mix up) one out-of-line copy.
#pragma once

#include <string_view>

#ifdef TARN_FAULT_INJECTION
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#endif

namespace tarn {

#ifdef TARN_FAULT_INJECTION
static inline void faultPoint(std::string_view name) {
  // Read on every call (a few hundred nanoseconds) so that a test can arm a point in
  // a forked child after the parent has already passed it.
  const char* const armed = std::getenv("TARN_FAULT_POINT");
  if (armed == nullptr || name != armed) return;
  const std::string line = "fault point reached: " + std::string(name) + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

static inline bool faultFails(std::string_view name) {
  const char* const armed = std::getenv("TARN_FAULT_FAIL");
  if (armed == nullptr) return false;
  std::string_view names(armed);
  for (;;) {
    const size_t comma = names.find(',');
    if (names.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) return false;
    names.remove_prefix(comma + 1);
  }
}
#else
static inline void faultPoint(std::string_view) {}
static inline bool faultFails(std::string_view) { return false; }
#endif

}  // namespace tarn
