#include "vault/envelope.h"

#include "base/crypto.h"
#include "json/json.h"

namespace tarn::vault {

namespace {

// The decoded size of a base64url string member; nothing when the member is absent,
// not a string, or not strict unpadded base64url.
std::optional<size_t> decodedSize(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return base64URLDecodedSize(it->get_ref<const std::string&>());
}

}  // namespace

bool validVaultEnvelopeValue(const Json& envelope) {
  if (!envelope.is_object()) return false;
  // Only the integer 1: not 1.0, not "1", not true.
  auto version = envelope.find("v");
  if (version == envelope.end() || !version->is_number_integer() || *version != 1) return false;
  const auto nonce = decodedSize(envelope, "nonce");
  if (!nonce || *nonce != kNonceBytes) return false;
  const auto ciphertext = decodedSize(envelope, "ciphertext");
  return ciphertext && *ciphertext >= kMinCiphertextBytes;
}

bool validVaultEnvelope(std::string_view text) {
  auto parsed = json::parse(text);
  return parsed.ok() && validVaultEnvelopeValue(*parsed);
}

bool validVaultSummary(std::string_view text) {
  return text.size() <= kMaxSummaryEnvelopeBytes && validVaultEnvelope(text);
}

}  // namespace tarn::vault
