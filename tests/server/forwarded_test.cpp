// The client address behind an optional trusted proxy.
#include "server/forwarded.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tarn::server {
namespace {

// Each row becomes one request whose resolved client address must equal `want`, with no port,
// brackets or padding left on it.
TEST(RealIPTest, Table) {
  struct Case {
    const char* name;
    bool trust;
    // A list of pairs, not a map, so that a row can repeat a header name and fix the order of its
    // lines.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string remote;
    std::string want;
  };
  const Case cases[] = {
      {"peer v4", false, {}, "192.0.2.1:5555", "192.0.2.1"},
      {"peer v6", false, {}, "[2001:db8::1]:443", "2001:db8::1"},
      {"peer without port", false, {}, "192.0.2.1", "192.0.2.1"},
      {"headers ignored without trust",
       false,
       {{"X-Forwarded-For", "203.0.113.9"}, {"X-Real-IP", "203.0.113.8"}},
       "192.0.2.1:5555",
       "192.0.2.1"},
      {"proxy-appended element wins",
       true,
       {{"X-Forwarded-For", "10.0.0.66, 203.0.113.9"}},
       "127.0.0.1:5555",
       "203.0.113.9"},
      {"single element trimmed", true, {{"X-Forwarded-For", "  203.0.113.9 "}}, "127.0.0.1:1",
       "203.0.113.9"},
      {"last header line",
       true,
       {{"X-Forwarded-For", "10.0.0.66"}, {"X-Forwarded-For", "203.0.113.9"}},
       "127.0.0.1:1",
       "203.0.113.9"},
      {"real ip next", true, {{"X-Real-IP", "203.0.113.8"}}, "127.0.0.1:1", "203.0.113.8"},
      {"peer last", true, {}, "127.0.0.1:1", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    httpx::Request r;
    r.remoteAddr = c.remote;
    for (const auto& [k, v] : c.headers) r.headers.add(k, v);
    // A mismatch is reported under the row's name and the remaining rows still run.
    EXPECT_EQ(realIP(r, c.trust), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tarn::server
