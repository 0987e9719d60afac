// The HTTP client of the provider, over libcurl: one request per call (the chat
// completion's POST, or a discovery GET or POST) on a pooled connection, with the
// limits a hostile endpoint cannot talk its way around.
//
//   - The response head may hold at most 65,536 bytes.
//   - Redirects are never followed: a 3xx is the final reply.
//   - Only http and https; proxies from the environment are not used, so the address
//     checked below is the address connected to.
//   - Every address a connection is about to be made to is checked after name
//     resolution, on the resolved address itself: link-local addresses
//     (169.254.0.0/16, fe80::/10, and 169.254.0.0/16 in its IPv4-mapped and NAT64
//     (64:ff9b::/96) forms, which include cloud metadata services) and the IPv6
//     metadata address fd00:ec2::254 are refused. Loopback and LAN addresses stay
//     allowed, since a model server on the owner's network is a main use.
//   - The whole exchange has a time limit; the call's context may end it sooner, and
//     a cancellation of one of its nodes wakes the waiting transfer at once.
//   - Bodies arrive decoded (gzip), so size limits count what is actually produced.
//
// Connections are reused: idle transfers (a libcurl multi handle with its one easy
// handle, the multi keeping at most one idle connection) wait in a small pool, at most max(n, 4) in total and n per origin, and
// are closed after 30 idle seconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ai/provider/call_context.h"

namespace tarn::ai {

struct TransportOptions {
  int concurrency = 1;  // 1..8
  std::chrono::milliseconds totalTimeout = std::chrono::minutes(10);
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
  size_t maxHeaderBytes = 65536;
  // Test-only wiring, never set from configuration: libcurl connect-to entries
  // ("HOST:PORT:CONNECT-HOST:CONNECT-PORT") and a CA file to trust instead of the
  // system's, so that tests can stand in for a public HTTPS service on loopback.
  std::vector<std::string> connectTo;
  std::string caFile;
};

struct ResponseHead {
  int status = 0;
  std::string contentType;
  std::string generationID;  // X-Generation-Id
};

// Receives the reply as it arrives.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // The final response head, once.
  virtual void head(const ResponseHead& head) = 0;
  // A piece of the decoded body; false stops the transfer (the sink has what it
  // needs, or a limit was reached).
  virtual bool body(std::string_view data) = 0;
};

struct OutgoingRequest {
  std::string method = "POST";  // "POST" sends body as JSON; "GET" sends no body
  std::string url;
  std::string body;
  std::string bearerToken;  // "" sends no Authorization header
};

enum class TransportOutcome {
  Completed,       // the whole body arrived
  Stopped,         // the sink stopped the transfer
  DeadlinePassed,  // the call's deadline or the total time limit passed
  Cancelled,       // the call was cancelled
  AddressRefused,  // every address of the host was refused
  ConnectFailed,   // no response head arrived
  ReadFailed,      // the body broke off after the head
};

class Transport {
 public:
  explicit Transport(TransportOptions options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  TransportOutcome send(const OutgoingRequest& request, const CallContext& ctx,
                        ResponseSink& sink);

  // Closes every idle connection.
  void closeIdle();

 private:
  struct Idle;
  struct Pair;
  Pair acquire(const std::string& origin);
  void release(Pair pair, const std::string& origin);
  void reapLoop();

  TransportOptions options_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Idle> idle_;
  bool stopping_ = false;
  std::thread reaper_;
};

// Whether a connection to this socket address must be refused.
bool refusedAddress(const void* sockaddr, size_t length);

}  // namespace tarn::ai
