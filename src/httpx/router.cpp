/*
 * Chooses the handler for a request by method and path, and answers with a redirect or an error
 * when none applies. handle turns a pattern into a Route; serve first redirects a path that is not
 * in its cleaned form, then tests every route and keeps the most specific one whose method fits.
 * Cleaning works on the decoded path but matching on the raw one, so an escaped slash stays inside
 * its segment. serve reads routes_ without a lock, so register routes before requests are served
 * on other threads.
 */
#include "httpx/router.h"

#include <algorithm>

namespace tarn::httpx {

std::optional<std::vector<std::string>> splitPath(std::string_view rawPath) {
  std::vector<std::string> segments;
  if (rawPath.empty() || rawPath.front() != '/') return std::nullopt;
  std::string_view rest = rawPath.substr(1);
  for (;;) {
    // Splits before decoding, so "%2F" does not create a segment. "/" gives one empty segment, and
    // "/a/" gives "a" and "".
    size_t slash = rest.find('/');
    auto decoded = unescape(rest.substr(0, slash), false);
    if (!decoded) return std::nullopt;
    segments.push_back(std::move(*decoded));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return segments;
}

namespace {

bool isWildcard(const std::string& segment) {
  // The size test makes "{}" a literal segment, since it has no name to store a value under.
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// The path with "." and ".." segments resolved and repeated slashes collapsed;
// the trailing slash is kept.
std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  // Starts behind the leading slash, which the path is expected to have. "/a//b/../c/" collects a
  // and b, drops b again, adds c and ends as "/a/c/". A ".." at the root has nothing to drop and
  // is ignored.
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  // Returns before the trailing slash is added; otherwise "/a/.." would become "//".
  if (out.empty()) return "/";
  bool trailing = path.size() > 1 && (path.back() == '/' || path.ends_with("/.") ||
                                      path.ends_with("/.."));
  if (trailing) out += '/';
  return out;
}

// Percent-encodes every byte that keep() refuses.
std::string percentEncode(std::string_view text, bool (*keep)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('%');
    // The high four bits and then the low four each pick a digit, so byte 0x0D becomes "%0D". This
    // relies on c being unsigned.
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
  return out;
}

// Bytes that may stand as themselves in a URL path. Everything else in a cleaned,
// decoded path is encoded, so nothing a client smuggled in through escapes (CR, LF,
// a backslash, "?" or "#") reaches the Location header as itself.
bool plainPathByte(unsigned char c) {
  // "%" is not in the list: the path is already decoded, so a literal percent sign has to become
  // "%25".
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
             std::string_view::npos;
}

// The raw query keeps its escapes as sent; only bytes outside printable ASCII (and a
// stray "#") are encoded.
bool plainQueryByte(unsigned char c) { return c > 0x20 && c < 0x7F && c != '#'; }

// Browsers read a Location of "//host" or "/\host" as another origin.
bool leavesOrigin(std::string_view cleanPath) {
  // cleanPath has already collapsed repeated slashes, so in its output the backslash is the case
  // left to catch.
  return cleanPath.size() >= 2 && (cleanPath[1] == '/' || cleanPath[1] == '\\');
}

}  // namespace

void Router::handle(std::string_view pattern, Handler handler) {
  Route route;
  size_t space = pattern.find(' ');
  std::string_view path = pattern;
  if (space != std::string_view::npos) {
    // Without a space the method stays empty, which serve takes as any method.
    route.method = std::string(pattern.substr(0, space));
    path = pattern.substr(space + 1);
  }
  route.catchAll = path == "/";
  // "/" is kept out because its single empty segment would match only the root. Other paths must
  // start with a slash and decode, as the result is dereferenced directly.
  if (!route.catchAll) route.segments = *splitPath(path);
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

bool Router::matches(const Route& route, const std::vector<std::string>& segments,
                     std::map<std::string, std::string>* params) {
  if (route.catchAll) return true;
  if (route.segments.size() != segments.size()) return false;
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& want = route.segments[i];
    if (isWildcard(want)) {
      // A wildcard needs a non-empty segment, so "/items/" does not match "/items/{id}".
      if (segments[i].empty()) return false;
      continue;
    }
    if (want != segments[i]) return false;
  }
  // Filled only after the whole path matched, so a failed attempt leaves no parameters behind.
  // "{id}" is stored under "id".
  if (params) {
    for (size_t i = 0; i < segments.size(); ++i)
      if (isWildcard(route.segments[i]))
        (*params)[route.segments[i].substr(1, route.segments[i].size() - 2)] = segments[i];
  }
  return true;
}

bool Router::moreSpecific(const Route& a, const Route& b) {
  if (a.catchAll != b.catchAll) return !a.catchAll;
  // The leftmost difference decides: for "/a/b", the pattern "/a/{x}" beats "/{y}/b" because its
  // first segment is literal.
  for (size_t i = 0; i < a.segments.size() && i < b.segments.size(); ++i) {
    bool wa = isWildcard(a.segments[i]), wb = isWildcard(b.segments[i]);
    if (wa != wb) return !wa;
  }
  return false;
}

void Router::serve(ResponseWriter& w, Request& r) const {
  std::string clean = cleanPath(r.path.empty() ? "/" : r.path);
  // An empty path cleans to "/" and is therefore redirected as well.
  if (clean != r.path && r.method != "CONNECT") {
    if (leavesOrigin(clean)) {
      writePlainError(w, 404, "404 page not found");
      return;
    }
    std::string location = percentEncode(clean, plainPathByte);
    if (!r.rawQuery.empty()) location += "?" + percentEncode(r.rawQuery, plainQueryByte);
    w.headers().set("Location", location);
    writePlainError(w, 301, "Moved Permanently");
    return;
  }
  auto segments = splitPath(r.rawPath.empty() ? "/" : r.rawPath);
  if (!segments) {
    writePlainError(w, 400, "400 Bad Request");
    return;
  }
  const Route* best = nullptr;
  std::vector<std::string> allowed;
  for (const Route& route : routes_) {
    if (!matches(route, *segments, nullptr)) continue;
    bool methodOK = route.method.empty() || route.method == r.method ||
                    (route.method == "GET" && r.method == "HEAD");
    if (!methodOK) {
      // The method is never empty here, since a route without one accepts every request. These
      // entries matter only if no route fits.
      allowed.push_back(route.method);
      if (route.method == "GET") allowed.push_back("HEAD");
      continue;
    }
    // moreSpecific returns false on a tie, so among equal patterns the one registered first wins,
    // even if a later one names the method exactly.
    if (!best || moreSpecific(route, *best)) best = &route;
  }
  if (best) {
    // The search passed no map, so this second call stores the parameters of the winning route
    // alone.
    matches(*best, *segments, &r.pathParams);
    best->handler(w, r);
    return;
  }
  if (!allowed.empty()) {
    // unique drops only neighbouring duplicates, so the sort must come first. Matching GET and
    // POST routes answer a DELETE with "GET, HEAD, POST".
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    w.headers().set("Allow", allow);
    writePlainError(w, 405, "Method Not Allowed");
    return;
  }
  writePlainError(w, 404, "404 page not found");
}

Handler Router::handler() const {
  // Captures this, so the router must stay in place for as long as the returned handler is used.
  return [this](ResponseWriter& w, Request& r) { serve(w, r); };
}

}  // namespace tarn::httpx
