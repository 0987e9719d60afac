/*
 * Checks a configuration rule by rule, stopping at the first one broken, and writes it out as
 * JSON. The number ranges come first, then the text fields, and the URL is parsed last, when its
 * length, encoding and characters have already been checked. The JSON form reports only whether a
 * key is set.
 */
#include "ai/configuration.h"

#include "ai/endpoint_url.h"
#include "ai/text/utf8.h"

namespace tarn::ai {
namespace {

// Text that does not decode as UTF-8 also counts as having a control character, so callers get
// both checks from one pass. Empty text returns false.
bool hasControl(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    auto rune = decodeRune(text.substr(pos));
    if (!rune || isControl(rune->value)) return true;
    pos += rune->size;
  }
  return false;
}

// Valid UTF-8 (checked by hasControl), within the limit, no control character, and
// something besides white space.
bool validField(std::string_view text, size_t maxBytes) {
  return text.size() <= maxBytes && !hasControl(text) && !isBlank(text);
}

bool validBaseURL(std::string_view text) {
  const auto url = parseEndpointURL(text);
  return url && (url->scheme == "http" || url->scheme == "https") && !url->host.empty() &&
         !url->hasUserInfo && !url->hasQuery && !url->hasFragment;
}


}  // namespace

Status validateConfiguration(const store::AIConfigurationRecord& c) {
  if (!c.outputProfile.empty() && c.outputProfile != kOutputProfileJSONSchema)
    return refused("unsupported output profile");
  // Zero skips the range check; any other value must lie within it, so 2047 is refused and 2048
  // passes.
  if (c.contextTokens != 0 &&
      (c.contextTokens < kMinContextTokens || c.contextTokens > kMaxContextTokens))
    return refused("context window must be from " + std::to_string(kMinContextTokens) + " to " +
                   std::to_string(kMaxContextTokens) + " tokens");
  if (c.concurrency < 0 || c.concurrency > kMaxConcurrency)
    return refused("parallel requests must be from 1 to " + std::to_string(kMaxConcurrency));
  if (!validField(c.name, kMaxNameBytes) || !validField(c.model, kMaxModelBytes) ||
      !validField(c.url, kMaxURLBytes))
    return refused("name, URL, and model must be non-empty and contain no control characters");
  // An empty key passes because the key is optional, which is why validField, with its blank
  // check, is not used here. The size is tested first, so an oversized key is not decoded.
  if (c.key.size() > kMaxKeyBytes || hasControl(c.key)) return refused("invalid API key");
  if (!validBaseURL(c.url))
    return refused("enter an HTTP or HTTPS API base URL without credentials, query, or fragment");
  return okStatus();
}

OrderedJson toJSON(const store::AIConfigurationRecord& c) {
  OrderedJson out = OrderedJson::object();
  out["output_profile"] = c.outputProfile;
  out["id"] = c.id;
  out["name"] = c.name;
  out["url"] = c.url;
  out["model"] = c.model;
  out["has_key"] = !c.key.empty();
  out["checked"] = c.checked;
  out["is_default"] = c.isDefault;
  out["revision"] = c.revision;
  out["context_tokens"] = c.contextTokens;
  out["concurrency"] = c.concurrency;
  return out;
}

}  // namespace tarn::ai
