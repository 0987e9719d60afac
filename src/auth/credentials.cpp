// The constant-time server password check.
#include "auth/credentials.h"

#include "base/crypto.h"

namespace tarn::auth {

bool passwordMatches(std::string_view configured, std::string_view presented) {
  // Hash both sides even when nothing is configured, so that case costs the same.
  const bool match = constantTimeEqual(sha256(configured), sha256(presented));
  return !configured.empty() && match;
}

}  // namespace tarn::auth
