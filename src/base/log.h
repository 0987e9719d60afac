// The process log: one line per message on standard error, each starting with the
// machine's local date and time ("2026/01/31 09:05:00 "). There are no levels. Callers never pass
// secrets (passwords, tokens, proofs, keys) into a log line.
#pragma once

#include <string_view>

namespace tarn {

void logLine(std::string_view message);

// Logs the message and ends the process with status 1.
[[noreturn]] void logFatal(std::string_view message);

}  // namespace tarn
