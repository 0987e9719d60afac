// A deliberately plain HTTP/1.1 client for tests: one loopback connection per
// request, the raw reply parsed by hand (chunked bodies decoded), so the tests see
// exactly what went over the wire.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tarn::testing {

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;        // de-chunked, still compressed if it was
  std::string raw;         // everything received
  bool chunked = false;

  std::string header(const std::string& name) const;  // first value, case-insensitive
  std::vector<std::string> headerValues(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool sendBody = true;  // false: announce the body but do not send it (time-out tests)
};

class HttpClient {
 public:
  explicit HttpClient(int port) : port_(port) {}

  // A refused connection gives status 0.
  HttpResponse send(const HttpRequest& request,
                    std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
  HttpResponse get(const std::string& target,
                   std::vector<std::pair<std::string, std::string>> headers = {}) const;
  HttpResponse post(const std::string& target, const std::string& body,
                    std::vector<std::pair<std::string, std::string>> headers = {}) const;

  // Cookies sent with every request ("name=value; ..."); set by the tests.
  std::string cookies;

  // Opens a raw connection to the server (for streaming and misbehaving clients).
  int connectRaw() const;

 private:
  int port_;
};

// Parses a complete raw reply (status line, headers, body).
HttpResponse parseResponse(const std::string& raw);
// gunzips a body; empty on failure.
std::string gunzip(const std::string& compressed);

}  // namespace tarn::testing
