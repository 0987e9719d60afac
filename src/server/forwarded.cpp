// Client address and scheme behind an optional trusted proxy.
#include "server/forwarded.h"

#include <optional>
#include <string_view>

#include "base/text.h"

namespace tarn::server {

namespace {

// The element after the last comma of the last header line: the hop nearest to us,
// written by the trusted proxy itself.
std::string_view lastForwardedElement(std::string_view header) {
  const size_t comma = header.rfind(',');
  return trimSpacesAndTabs(comma == std::string_view::npos ? header : header.substr(comma + 1));
}

// The host of "host:port" or "[v6]:port"; nothing when it does not split.
std::optional<std::string> splitHost(std::string_view hostPort) {
  if (!hostPort.empty() && hostPort.front() == '[') {
    const size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 >= hostPort.size() || hostPort[close + 1] != ':') return std::nullopt;
    return std::string(hostPort.substr(1, close - 1));
  }
  const size_t colon = hostPort.find(':');
  if (colon == std::string_view::npos || hostPort.find(':', colon + 1) != std::string_view::npos)
    return std::nullopt;
  return std::string(hostPort.substr(0, colon));
}

}  // namespace

std::string realIP(const httpx::Request& r, bool trustProxy) {
  if (trustProxy) {
    const auto forwarded = r.headers.values("X-Forwarded-For");
    if (!forwarded.empty() && !forwarded.back().empty())
      return std::string(lastForwardedElement(forwarded.back()));
    std::string realIP = r.header("X-Real-IP");
    if (!realIP.empty()) return realIP;
  }
  auto host = splitHost(r.remoteAddr);
  return host ? *host : r.remoteAddr;
}

bool viaHTTPS(const httpx::Request& r, bool trustProxy) {
  return r.tls || (trustProxy && r.header("X-Forwarded-Proto") == "https");
}

std::string requestOrigin(const httpx::Request& r, bool trustProxy) {
  return std::string(viaHTTPS(r, trustProxy) ? "https://" : "http://") + r.header("Host");
}

}  // namespace tarn::server
