// The HTTP/1.1 server: asynchronous connections on a few I/O threads, handlers on a
// bounded pool of worker threads.
//
// Connections are read and written asynchronously, so an idle or slow client costs a
// small object and never a thread. Each request, once its head is read, runs its
// handler on a worker (handlers may block on SQLite or fsync); the reply goes back to
// the connection. Every limit an attacker could push is explicit: the whole request
// must arrive within the read time-out, an idle keep-alive connection is closed after
// the idle time-out (sooner when connections run short), the number of connections
// is capped below the file-descriptor limit and per client address, and a full
// worker queue answers 503. When connections run short, room is made by what a
// connection has earned: one that never sent a request, from an address that holds
// many, goes first; one that was signed in is never closed to make room.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "httpx/http.h"

namespace tarn::httpx {

struct ServerOptions {
  // The whole request, head and body, must arrive within this much time from when
  // its first byte was awaited.
  std::chrono::milliseconds readTimeout{10'000};
  // Default deadline for writing a reply, from when the request was read.
  std::chrono::milliseconds writeTimeout{30'000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idleTimeout{60'000};
  size_t ioThreads = 2;
  // Every query goes through the one database connection, so more workers would
  // only wait; these also absorb handlers waiting on a slow client (at most half).
  size_t workerThreads = 8;
  // Requests waiting for a worker beyond this many are answered 503.
  size_t workerQueueLimit = 256;
  // 0: derived from the open-file limit, keeping kDescriptorReserve descriptors for
  // the database, note files and the listener.
  size_t maxConnections = 0;
  // Connections one client address may hold; beyond it a new one from that address
  // replaces one of its idle connections that never sent a request, or is refused.
  // 0: a quarter of the connection cap (at least 16). SIZE_MAX: no per-address cap
  // (behind a reverse proxy, every client has the proxy's address).
  size_t maxConnectionsPerAddress = 0;
  // Requests for which this answers true are handled on the I/O thread itself,
  // sparing the hand-over to a worker. Only for handlers that never block and never
  // read a body (files served from memory); unset, every request goes to a worker.
  std::function<bool(const Request&)> runInline;
};

// Descriptors kept out of the connection cap for everything else the process opens.
inline constexpr size_t kDescriptorReserve = 64;
// Bytes of a request head (request line and header fields) accepted.
inline constexpr size_t kMaxHeaderBytes = 60 * 1024;

class Server {
 public:
  Server(Handler handler, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address ("" for all interfaces) and port ("0" picks a free one).
  Status listen(const std::string& host, const std::string& port);
  int port() const;
  // Starts the I/O and worker threads and accepts connections until shutdown.
  Status serve();
  // Runs at the start of shutdown (ends event streams).
  void onShutdown(std::function<void()> hook);
  // Stops accepting, closes idle connections and those still sending a request,
  // lets running requests finish and closes their connections after the reply. At
  // the deadline the remaining connections are cut off (so handlers blocked on a
  // client return) and given a moment to end. Returns true when every connection and
  // every handler ended; otherwise the server must not be destroyed (it is leaked,
  // and the process is expected to exit).
  bool shutdown(std::chrono::steady_clock::time_point deadline);
  // Connections currently open (for tests and benchmarks).
  size_t openConnections() const;
  // The connection caps in force (after serve()).
  size_t maxConnections() const;
  size_t maxConnectionsPerAddress() const;

  struct Impl;  // defined beside the connection code

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarn::httpx
