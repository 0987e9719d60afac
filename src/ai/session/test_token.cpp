// Configuration test tokens: proof, presented with a save, that this login tested
// exactly this configuration (endpoint, key, model, profile, revision) in the last ten
// minutes under the running manager. The key lives in memory only, so a restart or
// switching AI off invalidates every token.
#include <charconv>

#include "ai/session/manager.h"
#include "base/crypto.h"
#include "httpx/json.h"

namespace tarn::ai {
namespace {

// Issues and checks test tokens of the form usageID.expiry.signature. testToken sets the expiry
// from the wall clock and signs it through signToken; verifyTestToken splits the token, rejects
// bad shapes and stale expiries, then signs the same fields again and compares. Nothing is stored
// per token, so both sides must pass identical owner, configuration and text to signToken.
std::optional<int64_t> parseUnixSeconds(std::string_view text) {
  int64_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "12a" stops early and is refused, as is a value that
  // overflows int64_t.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int64_t unixSeconds(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string Manager::signToken(std::string_view owner, std::string_view usageID,
                               std::string_view expiry, const Configuration& config) const {
  // A JSON array keeps the field borders in the signed text, so "ab","c" and "a","bc" sign
  // differently. Changing the order or set of fields invalidates tokens already issued.
  const Json message = Json::array({owner, config.id, config.revision, config.url,
                                                  config.key, config.model, config.outputProfile,
                                                  usageID, expiry});
  return hexEncode(hmacSHA256(testKey_, message.dump()));
}

std::string Manager::testToken(std::string_view owner, std::string_view usageID,
                               const Configuration& config) const {
  const std::string expiry =
      std::to_string(unixSeconds(options_.wallClock() + kTestTokenLifetime));
  return std::string(usageID) + "." + expiry + "." + signToken(owner, usageID, expiry, config);
}

Result<std::string> Manager::verifyTestToken(std::string_view owner, std::string_view token,
                                             const Configuration& config) const {
  // Every refusal returns this same error, so the caller can't tell which check failed.
  const Error refusedToken(std::string(kMsgTestExpired), ErrorKind::InvalidInput);
  const size_t first = token.find('.');
  if (first == std::string_view::npos) return refusedToken;
  const size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return refusedToken;
  const std::string_view usageID = token.substr(0, first);
  const std::string_view expiry = token.substr(first + 1, second - first - 1);
  const std::string_view signature = token.substr(second + 1);
  if (usageID.size() != 32) return refusedToken;
  const auto expires = parseUnixSeconds(expiry);
  // A token whose expiry equals the current second is already refused.
  if (!expires || *expires <= unixSeconds(options_.wallClock())) return refusedToken;
  if (stopped()) return refusedToken;
  // The expiry is signed as the text found in the token, not as the parsed number, so the digits
  // must match exactly.
  if (!constantTimeEqual(signToken(owner, usageID, expiry, config), signature))
    return refusedToken;
  return std::string(usageID);
}

}  // namespace tarn::ai
