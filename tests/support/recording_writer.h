// A ResponseWriter that keeps what a handler wrote, for driving handlers and guards
// without a socket: the status, the head as it was when written, and the body.
#pragma once

#include <string>
#include <string_view>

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
    auto parsed = httpx::parseJSON(body);
    return parsed.ok() && parsed->is_object() ? parsed->value("code", "") : "";
  }

  httpx::Headers sent;
  std::string body;

 private:
  httpx::Headers headers_;
  bool written_ = false;
  int status_ = 0;
};

}  // namespace tarn::testing
