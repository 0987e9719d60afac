// The response writer the connection hands to handlers, and the framing of a reply.
//
// A handler runs on a worker thread. Small replies are buffered and leave, head and
// body in one piece, after the handler returned, so the worker never waits for the
// client. A flush(), or a reply that outgrows the buffer, sends through the
// connection's ReplySink, which blocks the worker until the bytes are written or the
// write deadline passed. Replies of unknown length are chunked, or, for an HTTP/1.0
// client, sent as they are and ended by closing the connection.
//
// Every header field is checked on its way out: a name or value carrying a control
// character is dropped (and logged), so nothing a request smuggled into a value can
// start a header line of its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "httpx/http.h"

namespace tarn::httpx {

// The connection's side of a reply sent while the handler runs.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // Writes the bytes before the deadline, waiting for it; false when that failed.
  virtual bool send(std::string bytes, SteadyTime deadline) = 0;
};

struct ReplyMode {
  bool head = false;      // a HEAD request: headers only
  bool keepAlive = true;  // the request allows another one on this connection
  bool http10 = false;    // the client speaks HTTP/1.0: no chunked encoding
};

class ReplyWriter final : public ResponseWriter {
 public:
  ReplyWriter(ReplySink& sink, ReplyMode mode, SteadyTime deadline)
      : sink_(sink), mode_(mode), deadline_(deadline) {}

  Headers& headers() override { return headers_; }
  void writeHeader(int status) override;
  Status write(std::string_view data) override;
  Status flush() override;
  void setWriteDeadline(SteadyTime deadline) override { deadline_ = deadline; }
  bool headerWritten() const override { return wroteHeader_; }
  int status() const override { return status_; }
  Status stream(std::shared_ptr<StreamSource> source) override;

  // What is left once the handler returned.
  struct Tail {
    std::string bytes;                     // to send now: the head, or what is left
    std::string body;                      // sent right after bytes (kept apart: no copy)
    SteadyTime deadline;                   // for sending them
    bool keepOpen = false;                 // the connection may carry another request
    std::shared_ptr<StreamSource> stream;  // set when the body continues as a stream
    bool chunked = false;                  // how stream pieces are framed
    bool authenticated = false;            // the request proved a signed-in session
  };
  Tail finish();

  static constexpr size_t kBufferLimit = 256 * 1024;

 private:
  bool send(std::string bytes);
  std::string headBytes(std::optional<size_t> length);
  std::string framedPending();
  bool bodyAllowed() const;

  ReplySink& sink_;
  ReplyMode mode_;
  SteadyTime deadline_;
  Headers headers_;
  int status_ = 200;
  bool wroteHeader_ = false;
  bool headSent_ = false;
  bool chunked_ = false;
  bool closeDelimited_ = false;  // HTTP/1.0 reply of unknown length
  bool failed_ = false;
  bool closeRequested_ = false;
  size_t discarded_ = 0;
  std::string pending_;
  std::shared_ptr<StreamSource> stream_;
};

// True when a header name or value may be written as it is: no control characters
// (horizontal tab allowed in values) and, for names, nothing but token characters.
bool validHeaderName(std::string_view name);
bool validHeaderValue(std::string_view value);

// The Date header's text for now (formatted at most once a second per thread).
std::string httpDate();

// One chunk of a chunked body ("" for no data).
std::string chunkFrame(std::string_view data);

}  // namespace tarn::httpx
