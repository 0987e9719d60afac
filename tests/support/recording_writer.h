// Driving handlers and guards without a socket: a ResponseWriter that keeps what was
// written (the status, the head as it was when written, and the body) and a request
// builder.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "httpx/http.h"
#include "httpx/json.h"

namespace tarn::testing {

class RecordingWriter final : public httpx::ResponseWriter {
 public:
  httpx::Headers& headers() override { return headers_; }
  void writeHeader(int status) override {
    if (written_) return;
    written_ = true;
    status_ = status;
    sent = headers_;
  }
  Status write(std::string_view data) override {
    writeHeader(200);
    body.append(data);
    return okStatus();
  }
  Status flush() override { return okStatus(); }
  void setWriteDeadline(httpx::SteadyTime) override {}
  bool headerWritten() const override { return written_; }
  int status() const override { return status_; }

  // A header as it was when the head was written.
  std::string header(std::string_view name) const { return sent.get(name); }
  // The "code" of a JSON error body, or "".
  std::string code() const {
    auto parsed = json::parse(body);
    return parsed.ok() && parsed->is_object() ? parsed->value("code", "") : "";
  }

  httpx::Headers sent;
  std::string body;

 private:
  httpx::Headers headers_;
  bool written_ = false;
  int status_ = 0;
};

inline httpx::Request makeRequest(std::string method, std::string path,
                                  std::map<std::string, std::string> headers = {}) {
  httpx::Request r;
  r.method = std::move(method);
  r.path = path;
  r.rawPath = path;
  r.target = path;
  for (const auto& [name, value] : headers) r.headers.set(name, value);
  return r;
}

}  // namespace tarn::testing
