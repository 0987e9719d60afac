/*
 * Turns the text of a query parameter into a signed 64-bit integer in one pass, answering bad
 * syntax and overflow alike with nothing.
 */
#include "server/query_values.h"

#include <limits>

namespace tarn::server {

std::optional<int64_t> parseDecimalInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate towards the negative side, whose range is one larger.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Checked before multiplying, so nothing overflows: after 922337203685477580 a digit 8 still
    // fits (exactly kMin), a 9 is refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // 9223372036854775808 without a minus has no positive counterpart, and negating kMin would
  // overflow.
  if (value == kMin) return std::nullopt;
  return -value;
}

}  // namespace tarn::server
