// The Beast/Asio side of the HTTP server. This is the only file that includes Boost.
//
// Shape: one acceptor that only accepts (and keeps accepting whatever one accept
// fails with), a few I/O threads each running an io_context of its own, and one
// Session per connection living on one of them, so a connection's handlers never run
// concurrently and the threads share no scheduler lock. A session reads a request head asynchronously, hands the
// request to the worker pool, and writes the reply the handler left behind; a handler
// that must send or read more while it runs (a large reply, a request body) waits on
// the session through a small bridge, so only that worker waits, never an I/O thread.
// An event stream is a session that asks its StreamSource for pieces on a worker and
// writes them, woken by the source or by the source's next wake time.
//
// Every completion handler of a session runs under `guarded`: an exception ends that
// session and nothing else.
#include "httpx/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/log.h"
#include "httpx/reply_writer.h"
#include "httpx/worker_pool.h"

namespace tarn::httpx {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// A request body of at most this many bytes, with a known length and no
// "Expect: 100-continue", is read before the handler runs, so the common small
// request never has a worker wait on the network.
constexpr uint64_t kPrereadLimit = 64 * 1024;
// Unread body bytes discarded to keep a connection for the next request.
constexpr int64_t kDrainLimit = 256 * 1024;
// Read size while reading a body through the parser.
constexpr size_t kBodyChunk = 16 * 1024;
// A stream's socket send buffer: a reader that stops reading holds at most this much.
constexpr int kStreamSendBuffer = 64 * 1024;
// Beyond this share of the cap, the oldest idle connections are closed to make room.
constexpr size_t kIdlePressurePercent = 90;
// A new connection is not closed to make room until it has sent nothing for this long.
constexpr auto kFreshConnectionGrace = std::chrono::seconds(1);

std::string formatPeer(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

bool isDisconnect(const error_code& ec) {
  return ec == asio::error::eof || ec == bhttp::error::end_of_stream ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::operation_aborted || ec == asio::error::not_connected ||
         ec == asio::error::bad_descriptor || ec == bhttp::error::partial_message;
}

bool isTimeout(const error_code& ec) {
  return ec == asio::error::timed_out;
}

// A fixed reply, ending the connection, for requests refused before or without a
// handler. Without a JSON body it is plain text.
std::string cannedReply(int status, std::string_view jsonBody = {},
                        std::string_view extraHeaders = {}) {
  std::string body = jsonBody.empty()
                         ? std::to_string(status) + " " + std::string(statusText(status)) + "\n"
                         : std::string(jsonBody) + "\n";
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + std::string(statusText(status)) +
                      "\r\nContent-Type: " +
                      (jsonBody.empty() ? "text/plain; charset=utf-8" : "application/json; charset=utf-8") +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nDate: " +
                      httpDate() + "\r\n";
  reply += extraHeaders;
  reply += "Connection: close\r\n\r\n";
  reply += body;
  return reply;
}

// The reply to a request whose body could not be read before its handler ran: the
// same codes the handlers' own body reading gives (a stalled upload stays
// retryable; a malformed one is the request's fault).
std::string bodyFailureReply(ErrorKind kind) {
  if (kind == ErrorKind::Timeout)
    return cannedReply(408, R"({"code":"request_timeout","error":"request body was not received in time"})");
  return cannedReply(400, R"({"code":"invalid_request","error":"invalid request"})");
}

// The cap derived from the open-file limit: what is left after the reserve.
size_t connectionCapFromLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 60'000;
  size_t soft = static_cast<size_t>(limit.rlim_cur);
  if (soft <= kDescriptorReserve + 16) return 16;
  return soft - kDescriptorReserve;
}

// One waiting worker thread. The strand side finishes it once; the worker waits for
// that or for its limit. Shared, so a late finish after the worker gave up is safe.
template <typename T>
class Waiter {
 public:
  void finish(T value) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (done_) return;
      done_ = true;
      value_ = std::move(value);
    }
    cv_.notify_all();
  }
  // The value, or nothing when the limit passed first.
  std::optional<T> wait(Clock::time_point limit) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_until(lock, limit, [&] { return done_; })) return std::nullopt;
    return std::move(value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  T value_{};
};

struct BodyOutcome {
  ErrorKind error = ErrorKind::Other;
  bool ok = false;
  std::string body;
};

}  // namespace

class Session;

struct Server::Impl {
  // Declared first so they outlive the io_context, whose destruction may still
  // release sessions that unregister themselves here.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::list<Session*> idle;  // connections waiting for a request's first byte, oldest first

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
  std::atomic<uint64_t> refusedConnections{0};
  std::atomic<size_t> bodyWaiters{0};  // workers waiting for a request body
  bool drained = false;  // shut down with every connection and handler ended

  void accept();
  void onAccept(const error_code& ec, tcp::socket socket);
  void add(const std::shared_ptr<Session>& session);
  void remove(Session* session);
  void setIdle(Session* session, bool idle, bool fresh = false);
  size_t relieveIdlePressure();
  std::vector<std::shared_ptr<Session>> snapshot();
  void runIo(asio::io_context& ioc);
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& server, tcp::socket socket)
      : server_(server),
        strand_(socket.get_executor()),
        socket_(std::move(socket)),
        readDeadline_(strand_),
        writeDeadline_(strand_) {}
  // strand_ is the socket's own executor: a strand made for this connection at accept.

  ~Session() { server_.remove(this); }

  void start() {
    error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    auto remote = socket_.remote_endpoint(ec);
    if (!ec) peer_ = formatPeer(remote);
    fd_ = socket_.native_handle();
    asio::dispatch(strand_, [self = shared_from_this()] {
      auto fn = [&] { self->awaitRequest(Clock::now() + self->server_.options.readTimeout, true); };
      self->guarded(fn);
    });
  }

  // Shut-down notice: a connection without a running handler closes now; one with a
  // handler closes after its reply; a stream ends through its source (the shut-down
  // hooks already woke it).
  void onShutdown() {
    post([this] {
      if (state_ == State::Reading || state_ == State::Idle) close();
    });
  }
  // Closes a connection that waits idle between requests (connections run short).
  void evictIfIdle() {
    post([this] {
      if (state_ == State::Idle) close();
    });
  }
  // Past the shut-down deadline: fails every pending read and write at once, so a
  // handler waiting on this client returns. The descriptor stays open until the
  // session is gone, so a worker never touches a reused one.
  void abort() {
    post([this] {
      error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_both, ignored);
      socket_.cancel(ignored);
      if (streamTimer_) streamTimer_->cancel();
      readDeadline_.timer.cancel();
      writeDeadline_.timer.cancel();
      stopStream();
    });
  }

  // ---- the handler's side (called on a worker thread) ----

  // Sends bytes of a reply while its handler runs.
  bool sendFromHandler(std::string bytes, Clock::time_point deadline) {
    auto waiter = std::make_shared<Waiter<bool>>();
    post([this, waiter, bytes = std::move(bytes), deadline]() mutable {
      writeBytes(std::move(bytes), deadline, [waiter](bool ok) { waiter->finish(ok); });
    });
    auto ok = waiter->wait(deadline + std::chrono::seconds(1));
    return ok && *ok;
  }

  // Reads the rest of the request body for a handler; due by the request's deadline.
  // Only half the workers may wait on bodies at once, so clients that trickle bodies
  // can delay only their own requests; beyond that a body read fails as a time-out
  // (retryable) at once.
  BodyOutcome readBodyForHandler(int64_t limit, Clock::time_point due) {
    const size_t cap = std::max<size_t>(1, server_.workers.threadCount() / 2);
    if (server_.bodyWaiters.fetch_add(1) >= cap) {
      server_.bodyWaiters.fetch_sub(1);
      return BodyOutcome{ErrorKind::Timeout, false, {}};
    }
    struct Release {
      std::atomic<size_t>& count;
      ~Release() { count.fetch_sub(1); }
    } release{server_.bodyWaiters};
    auto waiter = std::make_shared<Waiter<BodyOutcome>>();
    post([this, waiter, limit] {
      readBody(limit, false, [waiter](BodyOutcome outcome) { waiter->finish(std::move(outcome)); });
    });
    auto outcome = waiter->wait(due + std::chrono::seconds(1));
    if (!outcome) return BodyOutcome{ErrorKind::Timeout, false, {}};
    return std::move(*outcome);
  }

  // True once the client closed its side; only asked while a handler runs, when no
  // read of this session is pending.
  bool clientGone() const {
    char byte;
    ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }

  // After the handler returned: send the tail, then go on.
  void handlerDone(ReplyWriter::Tail tail) {
    post([this, tail = std::move(tail)]() mutable { afterHandler(std::move(tail)); });
  }

  const std::string& peer() const { return peer_; }
  // Guarded by the server's lock.
  std::list<Session*>::iterator idlePos;
  bool inIdleList = false;
  bool fresh = false;  // waiting for its first request
  Clock::time_point idleSince{};

 private:
  friend struct Server::Impl;
  enum class State { Reading, Idle, Handling, Writing, Streaming, Closed };

  template <typename Fn>
  void post(Fn fn) {
    asio::post(strand_, [self = shared_from_this(), fn = std::move(fn)]() mutable {
      self->guarded(fn);
    });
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

  void arm(Deadline& d, Clock::time_point when) {
    d.expired = false;
    const uint64_t generation = ++d.generation;
    d.timer.expires_at(when);
    d.timer.async_wait([self = shared_from_this(), &d, generation](error_code ec) {
      if (ec || generation != d.generation) return;
      d.expired = true;
      error_code ignored;
      self->socket_.cancel(ignored);
    });
  }

  // The operation's outcome once it completed: its error, or a time-out when the
  // deadline cancelled it. The deadline is disarmed.
  error_code settle(Deadline& d, error_code ec) {
    ++d.generation;
    d.timer.cancel();
    if (d.expired && ec == asio::error::operation_aborted) return asio::error::timed_out;
    return ec;
  }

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
  void awaitRequest(Clock::time_point deadline, bool firstRequest) {
    if (state_ == State::Closed) return;
    if (buffer_.size() > 0) return readHeader(Clock::now() + server_.options.readTimeout);
    if (server_.shuttingDown) return close();
    state_ = State::Idle;
    server_.setIdle(this, true, firstRequest);
    arm(readDeadline_, deadline);
    socket_.async_wait(
        tcp::socket::wait_read, [self = shared_from_this(), deadline, firstRequest](error_code ec) {
          auto fn = [&] {
            ec = self->settle(self->readDeadline_, ec);
            self->server_.setIdle(self.get(), false);
            if (ec || self->state_ == State::Closed) return self->close();
            // Readable may also mean closed: the head read then ends the session.
            self->readHeader(firstRequest ? deadline
                                          : Clock::now() + self->server_.options.readTimeout);
          };
          self->guarded(fn);
        });
  }

  void readHeader(Clock::time_point deadline) {
    state_ = State::Reading;
    requestDeadline_ = deadline;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser_->body_limit(boost::none);
    continueSent_ = false;
    bodyFailed_ = false;
    bodyRead_ = 0;
    prebody_.reset();
    arm(readDeadline_, deadline);
    bhttp::async_read_header(socket_, buffer_, *parser_,
                             [self = shared_from_this()](error_code ec, size_t) {
                               auto fn = [&] { self->onHeader(self->settle(self->readDeadline_, ec)); };
                               self->guarded(fn);
                             });
  }

  void onHeader(const error_code& ec) {
    if (state_ == State::Closed) return;
    if (ec) {
      if (ec == bhttp::error::header_limit) return replyAndClose(cannedReply(431));
      if (isTimeout(ec)) return replyAndClose(cannedReply(408));
      if (isDisconnect(ec)) return close();
      return replyAndClose(cannedReply(400));
    }
    if (server_.shuttingDown) return close();

    const auto& msg = parser_->get();
    auto req = std::make_shared<Request>();
    req->received = Clock::now();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    size_t q = req->target.find('?');
    req->rawPath = req->target.substr(0, q);
    if (q != std::string::npos) req->rawQuery = req->target.substr(q + 1);
    auto decodedPath = unescape(req->rawPath, false);
    if (!decodedPath || req->rawPath.empty() || req->rawPath.front() != '/' ||
        decodedPath->find('\0') != std::string::npos)
      return replyAndClose(cannedReply(400));
    req->path = std::move(*decodedPath);
    for (const auto& field : msg) req->headers.add(field.name_string(), field.value());
    req->remoteAddr = peer_;
    expectContinue_ = equalFold(req->headers.get("Expect"), "100-continue");
    mode_.head = req->method == "HEAD";
    mode_.http10 = msg.version() < 11;
    mode_.keepAlive = msg.keep_alive();

    auto length = parser_->content_length();
    if (!parser_->is_done() && !expectContinue_ && length && *length <= kPrereadLimit) {
      return readBody(static_cast<int64_t>(*length), false, [this, req](BodyOutcome outcome) {
        if (!outcome.ok) {
          if (outcome.error == ErrorKind::Closed) return close();
          return replyAndClose(bodyFailureReply(outcome.error));
        }
        prebody_ = std::move(outcome.body);
        dispatch(req);
      });
    }
    dispatch(req);
  }

  void dispatch(std::shared_ptr<Request> req);

  // Reads the body through the parser until it is complete, the limit is passed
  // (nothing beyond limit + 1 bytes is taken), the request deadline passes or the
  // stream fails. With discard, bytes are dropped instead of kept.
  void readBody(int64_t limit, bool discard, std::function<void(BodyOutcome)> done) {
    if (!parser_ || parser_->is_done()) return done(BodyOutcome{ErrorKind::Other, true, {}});
    if (bodyFailed_) return done(BodyOutcome{ErrorKind::Closed, false, {}});
    auto length = parser_->content_length();
    if (length && *length > static_cast<uint64_t>(limit)) {
      bodyFailed_ = true;
      return done(BodyOutcome{ErrorKind::TooLarge, false, {}});
    }
    auto outcome = std::make_shared<BodyOutcome>();
    auto step = std::make_shared<std::function<void()>>();
    *step = [this, limit, discard, done, outcome, step] {
      if (parser_->is_done()) {
        outcome->ok = true;
        done(std::move(*outcome));
        *step = nullptr;  // break the cycle
        return;
      }
      size_t room = static_cast<size_t>(std::min<int64_t>(
          kBodyChunk, limit + 1 - static_cast<int64_t>(bodyRead_)));
      chunk_.resize(kBodyChunk);
      parser_->get().body().data = chunk_.data();
      parser_->get().body().size = room;
      arm(readDeadline_, requestDeadline_);
      bhttp::async_read_some(
          socket_, buffer_, *parser_,
          [self = shared_from_this(), limit, discard, done, outcome, step, room](error_code ec,
                                                                                 size_t) {
            auto fn = [&] {
              ec = self->settle(self->readDeadline_, ec);
              if (ec == bhttp::error::need_buffer) ec = {};
              size_t got = room - self->parser_->get().body().size;
              self->bodyRead_ += got;
              if (!discard) outcome->body.append(self->chunk_.data(), got);
              if (static_cast<int64_t>(self->bodyRead_) > limit) {
                self->bodyFailed_ = true;
                done(BodyOutcome{ErrorKind::TooLarge, false, {}});
                *step = nullptr;
                return;
              }
              if (ec) {
                self->bodyFailed_ = true;
                ErrorKind kind = isTimeout(ec)      ? ErrorKind::Timeout
                                 : isDisconnect(ec) ? ErrorKind::Closed
                                                    : ErrorKind::InvalidInput;
                done(BodyOutcome{kind, false, {}});
                *step = nullptr;
                return;
              }
              (*step)();
            };
            self->guarded(fn);
          });
    };
    if (expectContinue_ && !continueSent_ && !discard) {
      continueSent_ = true;
      return writeBytes("HTTP/1.1 100 Continue\r\n\r\n", requestDeadline_, [this, step, done](bool ok) {
        if (!ok) {
          bodyFailed_ = true;
          *step = nullptr;
          return done(BodyOutcome{ErrorKind::Closed, false, {}});
        }
        (*step)();
      });
    }
    (*step)();
  }

  void writeBytes(std::string bytes, Clock::time_point deadline, std::function<void(bool)> done) {
    writeBytes(std::move(bytes), {}, deadline, std::move(done));
  }

  // Writes head and then body with one gathering write.
  void writeBytes(std::string head, std::string body, Clock::time_point deadline,
                  std::function<void(bool)> done) {
    if (state_ == State::Closed) return done(false);
    auto data = std::make_shared<std::array<std::string, 2>>();
    (*data)[0] = std::move(head);
    (*data)[1] = std::move(body);
    std::array<asio::const_buffer, 2> buffers{asio::buffer((*data)[0]), asio::buffer((*data)[1])};
    arm(writeDeadline_, deadline);
    asio::async_write(socket_, buffers,
                      [self = shared_from_this(), data, done](error_code ec, size_t) {
                        auto fn = [&] {
                          ec = self->settle(self->writeDeadline_, ec);
                          if (ec) self->close();
                          done(!ec);
                        };
                        self->guarded(fn);
                      });
  }

  void replyAndClose(std::string reply) {
    state_ = State::Writing;
    writeBytes(std::move(reply), Clock::now() + server_.options.writeTimeout,
               [this](bool) { close(); });
  }

  void afterHandler(ReplyWriter::Tail tail) {
    if (state_ == State::Closed) {
      if (tail.stream) tail.stream->stop();
      return;
    }
    state_ = State::Writing;
    auto stream = std::move(tail.stream);
    bool chunked = tail.chunked;
    bool keepOpen = tail.keepOpen && !bodyFailed_;
    writeBytes(std::move(tail.bytes), std::move(tail.body), tail.deadline,
               [this, stream, chunked, keepOpen](bool ok) {
      if (!ok) {
        if (stream) stream->stop();
        return;
      }
      if (stream) return startStream(stream, chunked);
      if (!keepOpen || server_.shuttingDown) return close();
      nextRequest();
    });
  }

  // Discards what the handler left of the body, then waits for the next request.
  void nextRequest() {
    if (parser_ && !parser_->is_done()) {
      if (expectContinue_ && !continueSent_) return close();  // the client still waits
      return readBody(kDrainLimit, true, [this](BodyOutcome outcome) {
        if (!outcome.ok) return close();
        nextRequest();
      });
    }
    parser_.reset();
    prebody_.reset();
    bodyRead_ = 0;
    chunk_.clear();
    chunk_.shrink_to_fit();
    if (buffer_.size() == 0) {
      buffer_.clear();
      buffer_.shrink_to_fit();
    }
    awaitRequest(Clock::now() + server_.options.idleTimeout, false);
    server_.relieveIdlePressure();
  }

  // ---- streams ----

  void startStream(std::shared_ptr<StreamSource> source, bool chunked) {
    state_ = State::Streaming;
    source_ = std::move(source);
    streamChunked_ = chunked;
    error_code ignored;
    socket_.set_option(asio::socket_base::send_buffer_size(kStreamSendBuffer), ignored);
    streamTimer_.emplace(strand_);
    std::weak_ptr<Session> weak = weak_from_this();
    source_->start([weak] {
      if (auto self = weak.lock()) self->post([s = self.get()] { s->wakeStream(); });
    });
    watchClient();
    pullStream();
  }

  // A stream's client never sends anything; a read completing means it left.
  void watchClient() {
    socket_.async_read_some(
        asio::buffer(watchBuffer_), [self = shared_from_this()](error_code ec, size_t) {
          auto fn = [&] {
            if (self->state_ != State::Streaming) return;
            if (ec) return self->close();
            self->watchClient();
          };
          self->guarded(fn);
        });
  }

  void wakeStream() {
    if (state_ != State::Streaming) return;
    if (pulling_ || writingPiece_) {
      wakePending_ = true;
      return;
    }
    pullStream();
  }

  void pullStream() {
    if (state_ != State::Streaming || pulling_) return;
    pulling_ = true;
    wakePending_ = false;
    streamTimer_->cancel();
    auto self = shared_from_this();
    auto source = source_;
    bool queued = server_.workers.submit([self, source] {
      StreamSource::Piece piece = source->next(Clock::now());
      self->post([s = self.get(), piece = std::move(piece)]() mutable { s->onPiece(std::move(piece)); });
    });
    if (!queued) close();
  }

  void onPiece(StreamSource::Piece piece) {
    pulling_ = false;
    if (state_ != State::Streaming) return;
    if (piece.data.empty()) {
      if (piece.end) return endStream();
      return scheduleStream(piece.wakeAt);
    }
    writingPiece_ = true;
    std::string bytes = streamChunked_ ? chunkFrame(piece.data) : std::move(piece.data);
    bool end = piece.end;
    Clock::time_point wakeAt = piece.wakeAt;
    writeBytes(std::move(bytes), Clock::now() + source_->writeWindow(), [this, end, wakeAt](bool ok) {
      writingPiece_ = false;
      if (!ok || state_ != State::Streaming) return;
      if (end) return endStream();
      if (wakePending_) return pullStream();
      scheduleStream(wakeAt);
    });
  }

  void scheduleStream(Clock::time_point wakeAt) {
    if (wakePending_) return pullStream();
    if (wakeAt == Clock::time_point::max()) return;
    streamTimer_->expires_at(wakeAt);
    streamTimer_->async_wait([self = shared_from_this()](error_code ec) {
      auto fn = [&] {
        if (ec || self->state_ != State::Streaming || self->pulling_ || self->writingPiece_) return;
        self->pullStream();
      };
      self->guarded(fn);
    });
  }

  void endStream() {
    if (!streamChunked_) return close();
    writeBytes("0\r\n\r\n", Clock::now() + source_->writeWindow(), [this](bool) { close(); });
  }

  void stopStream() {
    if (!source_) return;
    auto source = std::move(source_);
    source_.reset();
    source->stop();
  }

  void close() {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    server_.setIdle(this, false);
    stopStream();
    if (streamTimer_) streamTimer_->cancel();
    readDeadline_.timer.cancel();
    writeDeadline_.timer.cancel();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.cancel(ignored);
    // The descriptor itself closes with the session, once no handler holds it.
  }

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
  std::array<char, 256> watchBuffer_{};

  friend class Exchange;
};

// One request as its handler sees it: the body source and the reply sink, both
// reaching the session through its strand.
class Exchange final : public BodySource, public ReplySink {
 public:
  Exchange(std::shared_ptr<Session> session, std::optional<std::string> prebody,
           Clock::time_point bodyDue)
      : session_(std::move(session)), prebody_(std::move(prebody)), bodyDue_(bodyDue) {}

  Result<std::string> readAll(int64_t limit) override {
    if (prebody_) {
      std::string body = std::move(*prebody_);
      prebody_.reset();
      bodyTaken_ = true;
      if (static_cast<int64_t>(body.size()) > limit)
        return Error("request body too large", ErrorKind::TooLarge);
      return body;
    }
    if (bodyTaken_) return std::string();
    BodyOutcome outcome = session_->readBodyForHandler(limit, bodyDue_);
    bodyTaken_ = true;
    if (outcome.ok) return std::move(outcome.body);
    switch (outcome.error) {
      case ErrorKind::TooLarge: return Error("request body too large", ErrorKind::TooLarge);
      case ErrorKind::Timeout: return Error("request body timed out", ErrorKind::Timeout);
      case ErrorKind::InvalidInput: return Error("malformed request body", ErrorKind::InvalidInput);
      default: return Error("request body unavailable", ErrorKind::Closed);
    }
  }
  bool clientGone() override { return session_->clientGone(); }
  bool send(std::string bytes, SteadyTime deadline) override {
    return session_->sendFromHandler(std::move(bytes), deadline);
  }

 private:
  std::shared_ptr<Session> session_;
  std::optional<std::string> prebody_;
  Clock::time_point bodyDue_;
  bool bodyTaken_ = false;
};

// A request handled on the I/O thread: nothing may wait, so bytes the handler
// flushes are collected and go out with the rest, and only a body read before the
// handler ran is available.
class InlineExchange final : public BodySource, public ReplySink {
 public:
  explicit InlineExchange(std::optional<std::string> prebody) : prebody_(std::move(prebody)) {}
  Result<std::string> readAll(int64_t limit) override {
    if (!prebody_) return std::string();
    std::string body = std::move(*prebody_);
    prebody_.reset();
    if (static_cast<int64_t>(body.size()) > limit)
      return Error("request body too large", ErrorKind::TooLarge);
    return body;
  }
  bool clientGone() override { return false; }
  bool send(std::string bytes, SteadyTime) override {
    sent_ += bytes;
    return true;
  }
  std::string takeSent() { return std::move(sent_); }

 private:
  std::optional<std::string> prebody_;
  std::string sent_;
};

// Runs the handler, turning anything it throws into a 500.
template <typename Channel>
ReplyWriter::Tail runHandler(const Handler& handler, Request& req, Channel& exchange, ReplyMode mode,
                             Clock::time_point writeDeadline) {
  req.body = &exchange;
  ReplyWriter writer(exchange, mode, writeDeadline);
  try {
    handler(writer, req);
  } catch (const std::exception& e) {
    logLine(req.method + " " + req.rawPath + ": handler failed: " + e.what());
    if (!writer.headerWritten()) writePlainError(writer, 500, "internal error");
    writer.headers().set("Connection", "close");
  } catch (...) {
    logLine(req.method + " " + req.rawPath + ": handler failed");
    if (!writer.headerWritten()) writePlainError(writer, 500, "internal error");
    writer.headers().set("Connection", "close");
  }
  req.body = nullptr;
  return writer.finish();
}

void Session::dispatch(std::shared_ptr<Request> req) {
  state_ = State::Handling;
  const auto& runInline = server_.options.runInline;
  if (runInline && (!parser_ || parser_->is_done()) && runInline(*req)) {
    ReplyMode mode = mode_;
    mode.keepAlive = mode.keepAlive && !server_.shuttingDown;
    InlineExchange exchange(std::move(prebody_));
    prebody_.reset();
    auto tail = runHandler(server_.handler, *req, exchange, mode,
                           req->received + server_.options.writeTimeout);
    if (std::string sent = exchange.takeSent(); !sent.empty()) tail.bytes.insert(0, sent);
    return afterHandler(std::move(tail));
  }
  ReplyMode mode = mode_;
  mode.keepAlive = mode.keepAlive && !server_.shuttingDown;
  auto self = shared_from_this();
  auto prebody = std::move(prebody_);
  prebody_.reset();
  Clock::time_point bodyDue = requestDeadline_;
  bool queued = server_.workers.trySubmit([self, req, mode, bodyDue,
                                           prebody = std::move(prebody)]() mutable {
    Exchange exchange(self, std::move(prebody), bodyDue);
    self->handlerDone(runHandler(self->server_.handler, *req, exchange, mode,
                                 req->received + self->server_.options.writeTimeout));
  });
  if (!queued) {
    replyAndClose(cannedReply(503, R"({"code":"server_busy","error":"server busy, try again shortly"})",
                              "Retry-After: 1\r\n"));
  }
}

// ---- the server ----

void Server::Impl::add(const std::shared_ptr<Session>& session) {
  std::lock_guard<std::mutex> lock(mu);
  sessions.emplace(session.get(), session);
}

void Server::Impl::remove(Session* session) {
  std::lock_guard<std::mutex> lock(mu);
  if (session->inIdleList) {
    idle.erase(session->idlePos);
    session->inIdleList = false;
  }
  sessions.erase(session);
  cv.notify_all();
}

void Server::Impl::setIdle(Session* session, bool isIdle, bool fresh) {
  std::lock_guard<std::mutex> lock(mu);
  if (isIdle == session->inIdleList) return;
  if (isIdle) {
    session->idlePos = idle.insert(idle.end(), session);
    session->idleSince = Clock::now();
    session->fresh = fresh;
  } else {
    idle.erase(session->idlePos);
  }
  session->inIdleList = isIdle;
}

// Near the cap, idle connections make room for new ones, oldest first: kept-alive
// connections waiting for their next request, and new ones that have sent nothing for
// a while (a connection accepted a moment ago may have its request on the way).
// Returns how many were asked to close.
size_t Server::Impl::relieveIdlePressure() {
  std::vector<std::shared_ptr<Session>> evict;
  {
    std::lock_guard<std::mutex> lock(mu);
    size_t threshold = maxConnections * kIdlePressurePercent / 100;
    if (sessions.size() < threshold) return 0;
    size_t excess = sessions.size() - threshold + 1;
    const auto graceEnd = Clock::now() - kFreshConnectionGrace;
    for (auto it = idle.begin(); it != idle.end() && evict.size() < excess; ++it) {
      if ((*it)->fresh && (*it)->idleSince > graceEnd) continue;
      auto found = sessions.find(*it);
      if (found == sessions.end()) continue;
      if (auto s = found->second.lock()) evict.push_back(std::move(s));
    }
  }
  for (auto& s : evict) s->evictIfIdle();
  return evict.size();
}

std::vector<std::shared_ptr<Session>> Server::Impl::snapshot() {
  std::vector<std::shared_ptr<Session>> out;
  std::lock_guard<std::mutex> lock(mu);
  out.reserve(sessions.size());
  for (auto& [ptr, weak] : sessions) {
    if (auto s = weak.lock()) out.push_back(std::move(s));
  }
  return out;
}

void Server::Impl::accept() {
  if (shuttingDown || !acceptor) return;
  auto& target = *iocs[nextIoc++ % iocs.size()];
  acceptor->async_accept(target.get_executor(), [this](error_code ec, tcp::socket socket) {
    try {
      onAccept(ec, std::move(socket));
    } catch (const std::exception& e) {
      logLine(std::string("accept: ") + e.what());
      accept();
    }
  });
}

void Server::Impl::onAccept(const error_code& ec, tcp::socket socket) {
  if (shuttingDown) return;
  if (ec) {
    if (ec == asio::error::operation_aborted && !acceptor->is_open()) return;
    // Out of descriptors or memory: try again shortly instead of spinning; any other
    // failure concerns that one connection only.
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory || ec.value() == ENFILE) {
      acceptRetry->expires_after(std::chrono::milliseconds(50));
      acceptRetry->async_wait([this](error_code) { accept(); });
      return;
    }
    return accept();
  }
  size_t open;
  {
    std::lock_guard<std::mutex> lock(mu);
    open = sessions.size();
  }
  if (open >= maxConnections) {
    // Full. While idle connections are being closed to make room, the new one may
    // come in over the cap (the descriptor reserve absorbs that moment); otherwise it
    // is closed at once. Either way the accept loop goes on.
    size_t evicted = relieveIdlePressure();
    if (evicted == 0 || open >= maxConnections + kDescriptorReserve / 2) {
      error_code ignored;
      socket.close(ignored);
      if (refusedConnections.fetch_add(1) % 1000 == 0)
        logLine("connection limit reached (" + std::to_string(maxConnections) +
                "): refusing new connections");
      return accept();
    }
  }
  auto session = std::make_shared<Session>(*this, std::move(socket));
  add(session);
  session->start();
  relieveIdlePressure();
  accept();
}

void Server::Impl::runIo(asio::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      logLine(std::string("http: unexpected exception: ") + e.what());
    } catch (...) {
      logLine("http: unexpected exception");
    }
  }
}

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = options;
  const size_t threads = std::max<size_t>(1, options.ioThreads);
  for (size_t i = 0; i < threads; ++i)
    impl_->iocs.push_back(std::make_unique<asio::io_context>(1));
  impl_->acceptRetry.emplace(*impl_->iocs.front());
}

Server::~Server() {
  if (!impl_->shuttingDown) shutdown(Clock::now());
  // Something may still run on a detached worker; leave it be rather than free what
  // it uses (the process is about to exit).
  if (!impl_->drained) (void)impl_.release();
}

namespace {

Result<tcp::acceptor> openAcceptor(asio::io_context& ioc, const tcp::endpoint& ep) {
  error_code ec;
  tcp::acceptor acceptor(ioc);
  acceptor.open(ep.protocol(), ec);
  if (!ec && ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(ec.message());
  return std::move(acceptor);
}

}  // namespace

Status Server::listen(const std::string& host, const std::string& port) {
  const std::string where = "listen tcp " + host + ":" + port;
  std::vector<tcp::endpoint> candidates;
  error_code ec;
  if (host.empty()) {
    // Every interface: IPv6 with IPv4 mapped in when the system has IPv6, else IPv4.
    unsigned long portNumber = std::strtoul(port.c_str(), nullptr, 10);
    if (portNumber > 65535) return Error(where + ": invalid port");
    auto p = static_cast<unsigned short>(portNumber);
    candidates.emplace_back(asio::ip::address_v6::any(), p);
    candidates.emplace_back(asio::ip::address_v4::any(), p);
  } else {
    tcp::resolver resolver(*impl_->iocs.front());
    auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return Error(where + ": " + ec.message());
    for (const auto& entry : results) candidates.push_back(entry.endpoint());
  }
  Error last(where + ": no address");
  for (const auto& ep : candidates) {
    auto acceptor = openAcceptor(*impl_->iocs.front(), ep);
    if (!acceptor.ok()) {
      last = acceptor.error().wrap(where);
      continue;
    }
    impl_->acceptor.emplace(std::move(acceptor).value());
    return okStatus();
  }
  return last;
}

int Server::port() const {
  if (!impl_->acceptor) return 0;
  error_code ec;
  return impl_->acceptor->local_endpoint(ec).port();
}

Status Server::serve() {
  auto& impl = *impl_;
  impl.maxConnections =
      impl.options.maxConnections > 0 ? impl.options.maxConnections : connectionCapFromLimit();
  TARN_TRY_WRAP(impl.workers.start(std::max<size_t>(1, impl.options.workerThreads),
                                    impl.options.workerQueueLimit),
                "http workers");
  for (auto& ioc : impl.iocs) impl.work.emplace_back(ioc->get_executor());
  for (auto& ioc : impl.iocs) {
    try {
      impl.ioThreads.emplace_back([&impl, &ioc = *ioc] { impl.runIo(ioc); });
    } catch (const std::system_error& e) {
      if (impl.ioThreads.empty()) return Error(std::string("http: start I/O thread: ") + e.what());
      logLine("started " + std::to_string(impl.ioThreads.size()) + " I/O threads: " + e.what());
      break;
    }
  }
  // Connections only go to contexts that have a thread.
  while (impl.work.size() > impl.ioThreads.size()) impl.work.pop_back();
  impl.iocs.resize(impl.ioThreads.size());
  impl.accept();
  return okStatus();
}

void Server::onShutdown(std::function<void()> hook) { impl_->hooks.push_back(std::move(hook)); }

bool Server::shutdown(Clock::time_point deadline) {
  auto& impl = *impl_;
  if (impl.shuttingDown.exchange(true)) return true;
  for (auto& hook : impl.hooks) hook();
  asio::post(*impl.iocs.front(), [&impl] {
    error_code ignored;
    if (impl.acceptor) impl.acceptor->close(ignored);
    impl.acceptRetry->cancel();
  });
  for (auto& s : impl.snapshot()) s->onShutdown();

  bool closed;
  {
    std::unique_lock<std::mutex> lock(impl.mu);
    closed = impl.cv.wait_until(lock, deadline, [&] { return impl.sessions.empty(); });
  }
  if (!closed) {
    // Past the deadline: cut off the clients; handlers blocked on them return at once.
    for (auto& s : impl.snapshot()) s->abort();
    std::unique_lock<std::mutex> lock(impl.mu);
    closed = impl.cv.wait_for(lock, std::chrono::milliseconds(250),
                              [&] { return impl.sessions.empty(); });
  }
  bool workersEnded = impl.workers.stop(Clock::now() + std::chrono::milliseconds(250));
  impl.work.clear();
  for (auto& ioc : impl.iocs) ioc->stop();
  for (auto& t : impl.ioThreads) t.join();
  impl.ioThreads.clear();
  impl.drained = closed && workersEnded;
  return impl.drained;
}

size_t Server::openConnections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->sessions.size();
}

size_t Server::maxConnections() const { return impl_->maxConnections; }

}  // namespace tarn::httpx
