/*
 * Splits an absolute URL into its parts and answers questions about endpoints from those parts.
 * parseEndpointURL cuts off the scheme, then the fragment, the query and the path, and leaves user
 * info, host and port to parseAuthority; the small character checks decide whether each part is
 * accepted. The functions that take URL text parse it anew on each call and answer false or
 * nothing when it does not parse. No state is kept between calls.
 */
#include "ai/endpoint_url.h"

#include <algorithm>

namespace tarn::ai {
namespace {

// ASCII only and independent of the locale; other bytes pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string lowerText(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool validScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; });
}

bool validRegName(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

// Checks the characters and a minimum length of two, as in "::", not the grouping of the address.
bool validIPv6Literal(std::string_view s) {
  if (s.size() < 2) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return isDigit(c) || (lower(c) >= 'a' && lower(c) <= 'f') || c == ':' || c == '.';
  });
}

// The length limit comes first and keeps std::stoi within range: at most 99999 reaches it, which
// the comparison then rejects. An empty port, as after a bare colon, passes and reads as absent.
bool validPort(std::string_view s) {
  if (s.size() > 5 || !std::all_of(s.begin(), s.end(), isDigit)) return false;
  return s.empty() || std::stoi(std::string(s)) <= 65535;
}

// Path, query and fragment may carry anything a request line can: no white space,
// no control characters.
bool validTail(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, bytes of 0x80 and above would be negative and fail the comparison; as
    // unsigned they pass.
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7F;
  });
}

// Fills `url` as it goes, so after false it may be half written and the caller must drop it. User
// info is not checked here but by validTail in parseEndpointURL.
bool parseAuthority(std::string_view authority, EndpointURL& url) {
  // The last "@" separates, so "a@b@host" has the user info "a@b" and the host "host".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.hasUserInfo = true;
    url.userInfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  std::string_view hostPort = authority;
  if (!hostPort.empty() && hostPort.front() == '[') {
    // Brackets are handled before any search for a colon, since the address has colons of its own.
    // For "[::1]:8080" the host becomes "[::1]" and ":8080" is left for the port.
    const size_t close = hostPort.find(']');
    if (close == std::string_view::npos || !validIPv6Literal(hostPort.substr(1, close - 1)))
      return false;
    url.host = hostPort.substr(0, close + 1);
    hostPort.remove_prefix(close + 1);
    if (!hostPort.empty() && hostPort.front() != ':') return false;
  } else {
    const size_t colon = hostPort.find(':');
    url.host = hostPort.substr(0, colon);
    if (!validRegName(url.host)) return false;
    hostPort.remove_prefix(colon == std::string_view::npos ? hostPort.size() : colon);
  }
  // Both branches leave either nothing or a colon with the port behind it.
  if (!hostPort.empty()) {
    url.port = hostPort.substr(1);
    if (!validPort(url.port)) return false;
  }
  return true;
}

}  // namespace

int EndpointURL::effectivePort() const {
  // std::stoi throws on text without digits, so a port set by hand must keep to what validPort
  // accepts.
  if (!port.empty()) return std::stoi(port);
  return scheme == "https" ? 443 : scheme == "http" ? 80 : 0;
}

std::optional<EndpointURL> parseEndpointURL(std::string_view text) {
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos || !validScheme(text.substr(0, sep))) return std::nullopt;
  EndpointURL url;
  url.scheme = lowerText(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);

  // The fragment goes first because a "?" behind the "#" belongs to it: "/a#b?c" has no query.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.hasFragment = true;
    url.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const size_t mark = rest.find('?'); mark != std::string_view::npos) {
    url.hasQuery = true;
    url.query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }
  // With query and fragment already cut off, a slash inside them cannot be taken for the start of
  // the path.
  const size_t slash = rest.find('/');
  if (!parseAuthority(rest.substr(0, slash), url)) return std::nullopt;
  if (slash != std::string_view::npos) url.path = rest.substr(slash);
  if (!validTail(url.path) || !validTail(url.query) || !validTail(url.fragment) ||
      !validTail(url.userInfo))
    return std::nullopt;
  return url;
}

std::string_view trimTrailingSlashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The host is compared as written, so a spelling with capitals does not match a lower-case
// routerHost.
bool openRouterEndpoint(std::string_view text, std::string_view routerHost) {
  const auto url = parseEndpointURL(text);
  return url && url->scheme == "https" && !url->hasUserInfo && url->host == routerHost &&
         url->port.empty() && trimTrailingSlashes(url->path) == "/api/v1";
}

// With nativePath "/api/ps", the path "/proxy/v1/" becomes "/proxy/api/ps". The port, if written,
// and the user info are carried over; the scheme comes out in lower case.
std::optional<std::string> ollamaMetadataURL(std::string_view text, std::string_view nativePath) {
  const auto url = parseEndpointURL(text);
  if (!url) return std::nullopt;
  const std::string_view path = trimTrailingSlashes(url->path);
  if (path.size() < 3 || path.substr(path.size() - 3) != "/v1") return std::nullopt;
  std::string out = url->scheme + "://";
  if (url->hasUserInfo) out += url->userInfo + "@";
  out += url->host;
  if (!url->port.empty()) out += ":" + url->port;
  out += path.substr(0, path.size() - 3);
  out += nativePath;
  if (url->hasQuery) out += "?" + url->query;
  if (url->hasFragment) out += "#" + url->fragment;
  return out;
}

// Comparing effective ports makes an https URL without a port equal to one that writes 443. User
// info, path and query play no part.
bool sameOrigin(const EndpointURL& a, const EndpointURL& b) {
  return a.scheme == b.scheme && lowerText(a.host) == lowerText(b.host) &&
         a.effectivePort() == b.effectivePort();
}

bool storedKeyMayGoTo(std::string_view storedURL, std::string_view url) {
  const auto from = parseEndpointURL(storedURL);
  const auto to = parseEndpointURL(url);
  return from && to && sameOrigin(*from, *to);
}

}  // namespace tarn::ai
