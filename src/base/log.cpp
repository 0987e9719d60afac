/*
 * Builds the whole line in memory first, so the mutex is held just for the write and flush, and
 * lines from different threads do not mix.
 */
#include "base/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace tarn {

namespace {
std::mutex logMutex;
}

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard<std::mutex> lock(logMutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void logFatal(std::string_view message) {
  logLine(message);
  // _Exit runs no destructors or atexit handlers; logLine has already flushed the message.
  std::_Exit(1);
}

}  // namespace tarn
