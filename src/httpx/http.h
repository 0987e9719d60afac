// The request/response types every handler sees. Nothing here includes Boost: the
// Beast-based connection code lives in server.cpp and hands handlers these plain
// types, so handlers and their tests compile quickly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tarn::httpx {

using SteadyTime = std::chrono::steady_clock::time_point;

// Header fields with case-insensitive names, in insertion order.
class Headers {
 public:
  // The first value of the field, or "" when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  // Replaces every value of the field.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool equalFold(std::string_view a, std::string_view b);

// Reads the request body on demand; implemented by the connection.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole body, failing with ErrorKind::TooLarge as soon as it would exceed
  // limit bytes (nothing past the limit is read), ErrorKind::Timeout when the client
  // stops sending, or ErrorKind::Closed when the connection fails.
  virtual Result<std::string> readAll(int64_t limit) = 0;
  // True once the client has closed its side of the connection.
  virtual bool clientGone() = 0;
};

struct Request {
  std::string method;       // "GET", "POST", ...
  std::string target;       // as sent: path and query
  std::string path;         // percent-decoded path
  std::string rawPath;      // path as sent, without the query
  std::string rawQuery;     // after '?', undecoded
  Headers headers;
  std::string remoteAddr;   // peer "ip:port" ("[::1]:port" for IPv6)
  bool tls = false;         // the connection itself is TLS (never, for now)
  SteadyTime received{};    // when the request head was read
  std::map<std::string, std::string> pathParams;  // from {id} and {action} segments
  BodySource* body = nullptr;
  // Set by the handler once the request proved a signed-in session: its connection is
  // then the last to be closed when connections run short.
  bool authenticated = false;

  std::string header(std::string_view name) const { return headers.get(name); }
  std::string pathParam(const std::string& name) const;
  // The first value of a query parameter, decoded; "" when absent.
  std::string query(std::string_view name) const;
  bool hasQuery(std::string_view name) const;
  // The value of the first cookie with that name.
  std::optional<std::string> cookie(std::string_view name) const;
  Result<std::string> readBody(int64_t limit) const;
  bool clientGone() const { return body ? body->clientGone() : false; }
};

// A long-lived response body made of pieces that arrive over time (an event stream).
// The connection keeps the response open after the handler returned and asks the
// source for its next piece whenever the source wakes it or its wake time comes, so
// an open stream costs a small object and a buffer, not a thread.
class StreamSource {
 public:
  struct Piece {
    std::string data;  // bytes to send now; may be empty
    bool end = false;  // the response is complete once data is sent
    SteadyTime wakeAt = SteadyTime::max();  // ask again no later than this
  };

  virtual ~StreamSource() = default;
  // Called once before the first next(): wake may be called from any thread, any
  // number of times, to have next() called again soon. It never blocks.
  virtual void start(std::function<void()> wake) = 0;
  // The next piece. Runs on a worker thread (it may query the database briefly) and
  // never concurrently with itself or with tryNext.
  virtual Piece next(SteadyTime now) = 0;
  // The next piece when it can be made at once from memory, without blocking: it runs
  // on the connection's I/O thread and spares the worker hop. Nothing (and no state
  // changed) sends the call on to next() on a worker.
  virtual std::optional<Piece> tryNext(SteadyTime /*now*/) { return std::nullopt; }
  // The response ended (source finished, client gone, write deadline passed or the
  // server shut down); no call follows. Called once, from any thread.
  virtual void stop() = 0;
  // How long sending one piece may take before the client counts as stalled.
  virtual std::chrono::milliseconds writeWindow() const = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Header fields to send; changes after the head was written have no effect.
  virtual Headers& headers() = 0;
  // Sends the status with the headers; only the first call counts.
  virtual void writeHeader(int status) = 0;
  // Writes body bytes (status 200 if none was written yet). Fails once the client is
  // gone or the write deadline passed; the handler should then stop writing.
  virtual Status write(std::string_view data) = 0;
  // Sends everything written so far to the client now (the reply becomes chunked
  // when its length is not known yet).
  virtual Status flush() = 0;
  // Moves the deadline for writing this response (default: 30 s after the request).
  virtual void setWriteDeadline(SteadyTime deadline) = 0;
  virtual bool headerWritten() const = 0;
  virtual int status() const = 0;
  // Hands the rest of the body to a stream source; the handler should return right
  // after. The head goes out with the status and headers set so far. The default
  // drives the source on the calling thread (writers other than the connection's own,
  // such as test recorders, get the same behaviour without a connection).
  virtual Status stream(std::shared_ptr<StreamSource> source);
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Percent-decoding of a path or query component; nothing when malformed.
std::optional<std::string> unescape(std::string_view text, bool plusIsSpace);

// Writes a plain-text reply (router errors, 404s of the file server).
void writePlainError(ResponseWriter& w, int status, std::string_view message);

// Standard reason phrase of a status code.
std::string_view statusText(int status);

}  // namespace tarn::httpx
