// The connection machinery shared by the server's two halves: the server's own
// state (Server::Impl: the I/O contexts, the acceptor, the worker pool, the set of
// connections) and Session, one per connection. Included only by server.cpp and
// session.cpp, the two files of the project that include Boost.
//
// A session lives on one I/O thread (the socket's own executor), so its handlers never
// run concurrently. It reads a request head asynchronously, hands the request to the
// worker pool, and writes the reply the handler left behind; a handler that must send
// or read more while it runs (a large reply, a request body) waits on the session
// through a small bridge, so only that worker waits, never an I/O thread. An event
// stream is a session that asks its StreamSource for pieces (from memory on the I/O
// thread when the source can, else on a worker) and writes them, woken by the source
// or by the source's next wake time. Every completion
// handler runs under `guarded`: an exception ends that session and nothing else.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "httpx/reply_writer.h"
#include "httpx/server.h"
#include "httpx/worker_pool.h"

namespace tarn::httpx {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// What reading a request body came to.
struct BodyOutcome {
  ErrorKind error = ErrorKind::Other;
  bool ok = false;
  std::string body;
};

class Session;

// The address part of a peer, IPv4-mapped addresses written as IPv4: what the
// per-address cap counts by.
std::string clientAddress(const tcp::endpoint& ep);

struct Server::Impl {
  // Declared first so they outlive the io_context, whose destruction may still
  // release sessions that unregister themselves here.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::list<Session*> idle;  // connections waiting for a request's first byte, oldest first
  std::unordered_map<std::string, size_t> perAddress;  // open connections by client address

  Handler handler;
  ServerOptions options;
  // One per I/O thread; the acceptor lives on the first. Connections are spread
  // over them in turn.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  size_t nextIoc = 0;
  // Keep the I/O threads running while every connection waits on a worker.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> ioThreads;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> acceptRetry;
  WorkerPool workers;
  std::atomic<bool> shuttingDown{false};
  std::vector<std::function<void()>> hooks;
  size_t maxConnections = 0;
  size_t maxPerAddress = 0;
  size_t evicting = 0;  // connections asked to close to make room, not yet gone
  std::atomic<uint64_t> refusedConnections{0};
  std::atomic<size_t> bodyWaiters{0};  // workers waiting for a request body
  bool drained = false;                // shut down with every connection and handler ended

  void accept();
  void onAccept(const error_code& ec, tcp::socket socket);
  void add(const std::shared_ptr<Session>& session);
  void remove(Session* session);
  void setIdle(Session* session, bool idle);
  // A request of the connection was answered; `authenticated` if it was signed in.
  void noteServed(Session* session, bool authenticated);
  // The connection was asked to close to make room but had a request under way.
  void evictionDeclined(Session* session);
  // Open connections, not counting those already asked to close (lock held).
  size_t liveConnections() const;
  size_t relieveIdlePressure();
  // Makes room for one more connection from the address if it is at its cap; false
  // when it cannot (the new connection is then refused).
  bool admitFrom(const std::string& address);
  // Asks up to `count` idle connections to close, least earned first; with an
  // address, only that address's connections that never sent a request.
  size_t evictIdle(size_t count, const std::string* address);
  std::vector<std::shared_ptr<Session>> snapshot();
  void runIo(asio::io_context& ioc);
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& server, tcp::socket socket, std::string address)
      : address(std::move(address)),
        server_(server),
        strand_(socket.get_executor()),
        socket_(std::move(socket)),
        readDeadline_(strand_),
        writeDeadline_(strand_) {}
  // strand_ is the socket's own executor: a strand made for this connection at accept.

  ~Session() { server_.remove(this); }

  void start();

  // Shut-down notice: a connection without a running handler closes now; one with a
  // handler closes after its reply; a stream ends through its source (the shut-down
  // hooks already woke it).
  void onShutdown();
  // Closes a connection that waits idle between requests (connections run short).
  void evictIfIdle();
  // Past the shut-down deadline: fails every pending read and write at once, so a
  // handler waiting on this client returns. The descriptor stays open until the
  // session is gone, so a worker never touches a reused one.
  void abort();

  // ---- the handler's side (called on a worker thread) ----

  // Sends bytes of a reply while its handler runs.
  bool sendFromHandler(std::string bytes, Clock::time_point deadline);

  // Reads the rest of the request body for a handler; due by the request's deadline.
  // Only half the workers may wait on bodies at once, so clients that trickle bodies
  // can delay only their own requests; beyond that a body read fails as a time-out
  // (retryable) at once.
  BodyOutcome readBodyForHandler(int64_t limit, Clock::time_point due);

  // True once the client closed its side; only asked while a handler runs, when no
  // read of this session is pending.
  bool clientGone() const;

  // After the handler returned: send the tail, then go on.
  void handlerDone(ReplyWriter::Tail tail);

  const std::string& peer() const { return peer_; }
  const std::string address;  // the client's address, for the per-address cap
  // Guarded by the server's lock.
  std::list<Session*>::iterator idlePos;
  bool inIdleList = false;
  Clock::time_point idleSince{};
  uint32_t served = 0;         // requests answered
  bool evicting = false;       // asked to close to make room; no longer counted
  bool authenticated = false;  // one of them proved a signed-in session

 private:
  friend struct Server::Impl;
  enum class State { Reading, Idle, Handling, Writing, Streaming, Closed };

  template <typename Fn>
  void post(Fn fn) {
    asio::post(strand_,
               [self = shared_from_this(), fn = std::move(fn)]() mutable { self->guarded(fn); });
  }

  // A deadline cancels the pending operations of the socket when it passes, leaving
  // the socket open so that a 408 can still be written; the operation's handler
  // learns of it through settle().
  struct Deadline {
    explicit Deadline(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    uint64_t generation = 0;
    bool expired = false;
  };

  void arm(Deadline& d, Clock::time_point when);

  // The operation's outcome once it completed: its error, or a time-out when the
  // deadline cancelled it. The deadline is disarmed.
  error_code settle(Deadline& d, error_code ec);

  template <typename Fn>
  void guarded(Fn& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      logLine("connection " + peer_ + ": " + e.what());
      close();
    } catch (...) {
      logLine("connection " + peer_ + ": unexpected exception");
      close();
    }
  }

  // Waits until the next request starts to arrive. A new connection's whole first
  // request is due within the read time-out from accept; a kept-alive connection may
  // first sit idle for the idle time-out, and its request is then due within the read
  // time-out from when it began to arrive. While waiting, the connection counts as
  // idle: it holds no buffer, only this session, and may be closed to make room.
  void awaitRequest(Clock::time_point deadline, bool firstRequest);

  void readHeader(Clock::time_point deadline);

  void onHeader(const error_code& ec);

  void dispatch(std::shared_ptr<Request> req);

  // Reads the body through the parser until it is complete, the limit is passed
  // (nothing beyond limit + 1 bytes is taken), the request deadline passes or the
  // stream fails. With discard, bytes are dropped instead of kept.
  void readBody(int64_t limit, bool discard, std::function<void(BodyOutcome)> done);
  // One chunk of the body read under way, and what it brought; finishBody ends the read.
  void readBodyChunk();
  void onBodyChunk(error_code ec);
  void finishBody(BodyOutcome outcome);

  void writeBytes(std::string bytes, Clock::time_point deadline, std::function<void(bool)> done);

  // Writes head and then body with one gathering write.
  void writeBytes(std::string head, std::string body, Clock::time_point deadline,
                  std::function<void(bool)> done);

  void replyAndClose(std::string reply);

  void afterHandler(ReplyWriter::Tail tail);

  // Discards what the handler left of the body, then waits for the next request.
  void nextRequest();

  // ---- streams ----

  void startStream(std::shared_ptr<StreamSource> source, bool chunked);

  // A stream's client never sends anything; a read completing means it left.
  void watchClient();

  void wakeStream();

  void pullStream();

  void onPiece(StreamSource::Piece piece);

  void scheduleStream(Clock::time_point wakeAt);

  void endStream();

  void stopStream();

  void close();

  Server::Impl& server_;
  asio::any_io_executor strand_;
  tcp::socket socket_;
  Deadline readDeadline_;
  Deadline writeDeadline_;
  int fd_ = -1;
  std::string peer_;
  State state_ = State::Reading;
  Clock::time_point requestDeadline_{};
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::vector<char> chunk_;
  uint64_t bodyRead_ = 0;
  // The body read under way (one at a time per connection).
  struct PendingBody {
    int64_t limit = 0;
    bool discard = false;
    std::function<void(BodyOutcome)> done;
    BodyOutcome outcome;
    size_t room = 0;  // what the current chunk may take
  };
  std::optional<PendingBody> pendingBody_;
  std::optional<std::string> prebody_;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool bodyFailed_ = false;
  ReplyMode mode_;

  std::shared_ptr<StreamSource> source_;
  std::optional<asio::steady_timer> streamTimer_;
  bool streamChunked_ = true;
  bool pulling_ = false;
  bool writingPiece_ = false;
  bool wakePending_ = false;
  std::atomic<bool> wakePosted_{false};  // a wake is queued on the strand
  std::array<char, 256> watchBuffer_{};

  friend class Exchange;
};

}  // namespace tarn::httpx
