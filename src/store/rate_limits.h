// The `rate_limits` table: one row per client address and kind ("login"), counting
// recent failures. Rows outlive a restart; idle ones are deleted by the clean-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/db.h"

namespace tarn::store {

struct LoginFailures {
  int64_t count = 0;
  std::string updatedAt;  // time of the last failure, as stored
};

// The address's login row; nothing when it has none.
Result<std::optional<LoginFailures>> getLoginFailures(Conn& conn, std::string_view addr);

// Counts one more failure at `now`; a row last updated before `windowStart` starts
// again from one.
Status recordLoginFailure(Conn& conn, std::string_view addr, std::string_view now,
                          std::string_view windowStart);

// Forgets the address's login failures.
Status clearLoginFailures(Conn& conn, std::string_view addr);

// Deletes every row last updated before `cutoff`.
Status deleteIdleRateLimits(Conn& conn, std::string_view cutoff);

}  // namespace tarn::store
