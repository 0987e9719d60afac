// Wall-clock helpers. Every timestamp we store is written one way, in UTC to the
// second ("2026-01-31T09:05:00Z"); that fixed width is what lets SQL compare them as
// text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarn {

using SystemTime = std::chrono::system_clock::time_point;

// A source of the current time; components that expire or throttle things take one
// so that tests can move time without sleeping.
using Clock = std::function<SystemTime()>;
Clock systemClock();

// "2026-01-31T09:05:00Z" (sub-second part dropped).
std::string formatTimestamp(SystemTime t);
// Parses the form above; anything else gives nothing.
std::optional<SystemTime> parseTimestamp(std::string_view text);
std::string nowTimestamp();

// Seconds since 1970-01-01 UTC, now.
int64_t unixNow();

// A duration as "250ms", "1.5s", "1m0s", "2h3m4s".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace tarn
