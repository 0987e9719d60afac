// The base URLs of AI endpoints: a strict parser of absolute HTTP(S) URLs, the
// endpoint kinds decided from a URL alone, and the origin that guards the stored key.
//
// The parser accepts only the "scheme://authority/path?query#fragment" form with a
// host made of letters, digits, "-", ".", "_" and "~" or an IPv6 literal in brackets,
// and a decimal port up to 65535. Anything else (an opaque "http:host", white space,
// percent-escapes or zone IDs in the host) does not parse, so the text that was
// checked is exactly the text a request is sent to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarn::ai {

// The public host of the OpenRouter service, against which the router endpoint kind
// is tested.
inline constexpr std::string_view kOpenRouterHost = "openrouter.ai";

struct EndpointURL {
  std::string scheme;  // lower-cased
  std::string userInfo;
  bool hasUserInfo = false;
  std::string host;  // as written; IPv6 literals keep their brackets
  std::string port;  // "" when absent
  std::string path;
  bool hasQuery = false;
  std::string query;
  bool hasFragment = false;
  std::string fragment;

  // "http" → 80, "https" → 443 when no port is written.
  int effectivePort() const;
};

std::optional<EndpointURL> parseEndpointURL(std::string_view text);

// The URL's path without its trailing slashes.
std::string_view trimTrailingSlashes(std::string_view path);

// An https URL on exactly routerHost, without a port, whose path is "/api/v1".
bool openRouterEndpoint(std::string_view url, std::string_view routerHost = kOpenRouterHost);

// For a URL whose path (trailing slashes removed) ends in "/v1": the same URL with
// that "/v1" replaced by nativePath ("/api/show", "/api/ps"), query and fragment kept.
std::optional<std::string> ollamaMetadataURL(std::string_view url, std::string_view nativePath);

// Scheme, host (ignoring case) and effective port are equal.
bool sameOrigin(const EndpointURL& a, const EndpointURL& b);

// A stored API key only ever travels to the origin it was entered for: a request that
// names a stored configuration but another scheme, host or port must bring the key
// again. False when either URL does not parse.
bool storedKeyMayGoTo(std::string_view storedURL, std::string_view url);

}  // namespace tarn::ai
