// The HTTP/1.1 server: one thread per connection, blocking I/O with deadlines.
//
// Every connection runs on its own thread with its own I/O context, so a long-lived
// response (the event stream) holds nothing that other requests need; there is no
// fixed pool to exhaust. Request heads must arrive within the read time-out; bodies
// are read on demand with the same limit applied to each stretch without progress;
// a response must be written before its write deadline; an idle keep-alive
// connection is closed after the idle time-out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "httpx/http.h"

namespace tarn::httpx {

struct ServerOptions {
  std::chrono::milliseconds readTimeout{10'000};
  std::chrono::milliseconds writeTimeout{30'000};
  std::chrono::milliseconds idleTimeout{60'000};
  size_t maxHeaderBytes = 1 << 20;
};

class Server {
 public:
  Server(Handler handler, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address ("" for all interfaces) and port ("0" picks a free one).
  Status listen(const std::string& host, const std::string& port);
  int port() const;
  // Accepts connections on a background thread until shutdown.
  void serve();
  // Runs at the start of shutdown (ends event streams).
  void onShutdown(std::function<void()> hook);
  // Stops accepting, closes idle connections, lets running requests finish and
  // closes their connections after the reply. At the deadline the remaining
  // connections are cut off (so handlers blocked on a client return) and given a
  // moment to end. Returns true when every connection ended.
  bool shutdown(std::chrono::steady_clock::time_point deadline);
  // Connections currently open (for tests and benchmarks).
  size_t openConnections() const;

  struct Impl;  // defined beside the connection code

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarn::httpx
