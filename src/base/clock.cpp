/*
 * Supplies the current time and turns times and durations into text. Timestamps have a single
 * form, 20 characters of UTC in whole seconds such as 2024-03-05T07:08:09Z, which formatTimestamp
 * writes and parseTimestamp reads back. A round trip therefore loses the fraction of a second.
 * Durations are written for reading and have no parser here.
 */
#include "base/clock.h"

#include <cstdio>
#include <ctime>

namespace tarn {

Clock systemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

std::string formatTimestamp(SystemTime t) {
  // Floor rounds towards the past even before 1970, where a plain cast would round towards zero
  // and so forward.
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

std::optional<SystemTime> parseTimestamp(std::string_view text) {
  // The length check comes first and makes every index below valid. Time zone offsets, fractions
  // and a lower-case "z" are refused.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':' || text[19] != 'Z')
    return std::nullopt;
  auto num = [&](size_t pos, size_t len) -> int {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      // The -1 for a non-digit fails the range checks below, so digits need no separate test.
      if (text[i] < '0' || text[i] > '9') return -1;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  int year = num(0, 4), mon = num(5, 2), day = num(8, 2);
  int hour = num(11, 2), min = num(14, 2), sec = num(17, 2);
  // Second 60 is accepted as a leap second and carries over in the sum: 23:59:60 becomes 00:00:00
  // of the next day.
  if (year < 0 || mon < 1 || mon > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      min < 0 || min > 59 || sec < 0 || sec > 60)
    return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(mon),
                                  std::chrono::day(day)};
  // Catches days that pass the range check but do not exist, such as 30 February.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(min) +
         std::chrono::seconds(sec);
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string nowTimestamp() { return formatTimestamp(std::chrono::system_clock::now()); }

// Below one second a single unit is used, so 1500 ns gives "1.5µs". From one second on, hours,
// minutes and seconds are joined: 90 s gives "1m30s" and 1.5 s gives "1.5s".
std::string formatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d == nanoseconds::zero()) return "0s";
  std::string sign;
  if (d < nanoseconds::zero()) {
    sign = "-";
    d = -d;
  }
  char buf[64];
  if (d < seconds(1)) {
    if (d < microseconds(1)) {
      std::snprintf(buf, sizeof buf, "%lldns", static_cast<long long>(d.count()));
    } else if (d < milliseconds(1)) {
      std::snprintf(buf, sizeof buf, "%gµs", d.count() / 1e3);
    } else {
      std::snprintf(buf, sizeof buf, "%gms", d.count() / 1e6);
    }
    return sign + buf;
  }
  auto h = duration_cast<hours>(d);
  auto m = duration_cast<minutes>(d - h);
  auto s = d - h - m;
  // Seconds with the fraction trimmed of trailing zeros.
  std::snprintf(buf, sizeof buf, "%.9f", s.count() / 1e9);
  std::string secs(buf);
  while (!secs.empty() && secs.back() == '0') secs.pop_back();
  // A whole number of seconds is left as "30." once its zeros are gone, so the point goes too.
  if (!secs.empty() && secs.back() == '.') secs.pop_back();
  std::string out = sign;
  if (h.count() > 0) out += std::to_string(h.count()) + "h";
  // Zero minutes are kept after hours, so one hour reads "1h0m0s".
  if (h.count() > 0 || m.count() > 0) out += std::to_string(m.count()) + "m";
  return out + secs + "s";
}

}  // namespace tarn
