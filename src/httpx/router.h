// Method-and-path routing. Patterns are "METHOD /path/{id}"; "{name}" matches one
// whole path segment and "GET /" matches every path nobody else claims. A pattern
// with GET also serves HEAD. The most specific match wins: literal segments beat
// wildcards, longer patterns beat the catch-all. A path that some pattern matches
// under another method gets 405 with "Allow".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "httpx/http.h"

namespace tarn::httpx {

class Router {
 public:
  void handle(std::string_view pattern, Handler handler);
  void serve(ResponseWriter& w, Request& r) const;
  Handler handler() const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{id}" for a wildcard
    bool catchAll = false;              // the pattern "/" (matches every path)
    Handler handler;
  };
  static bool matches(const Route& route, const std::vector<std::string>& segments,
                      std::map<std::string, std::string>* params);
  static bool moreSpecific(const Route& a, const Route& b);

  std::vector<Route> routes_;
};

// Splits a raw path into decoded segments ("/a/b%2Fc" → "a", "b/c"); nothing when a
// segment does not decode.
std::optional<std::vector<std::string>> splitPath(std::string_view rawPath);

}  // namespace tarn::httpx
