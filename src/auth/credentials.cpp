// Constant-time credential checks for the login and vault handlers.
#include "auth/credentials.h"

#include "base/crypto.h"

namespace tarn::auth {

bool passwordMatches(std::string_view configured, std::string_view presented) {
  // Hash both sides even when nothing is configured, so that case costs the same.
  const bool match = constantTimeEqual(sha256(configured), sha256(presented));
  return !configured.empty() && match;
}

bool proofMatches(std::string_view proof, std::string_view storedHash) {
  auto decoded = base64URLDecode(proof);
  if (!decoded || decoded->size() != 32) return false;
  if (storedHash.size() != 32) return false;
  return constantTimeEqual(sha256(*decoded), storedHash);
}

}  // namespace tarn::auth
