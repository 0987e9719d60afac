// One connection: reading requests under their deadlines, handing them to the
// workers, writing replies, and driving event streams (see connection.h).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "httpx/connection.h"

namespace tarn::httpx {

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

}  // namespace

// With the dual-stack listener an IPv4 client shows up as a mapped IPv6 endpoint. Unwrapping it
// gives one client the same text either way, which matters because this string is the key of the
// per-address count.
std::string clientAddress(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return addr.to_string();
}

namespace {

std::string formatPeer(const tcp::endpoint& ep) {
  const std::string host = clientAddress(ep);
  // A colon in the host marks IPv6, which is bracketed so that the port after the last colon stays
  // distinguishable.
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(ep.port());
}

// Errors that leave nobody to answer, so callers close without a reply. An expired deadline also
// surfaces as operation_aborted, so the code must pass through settle() before it is tested here.
bool isDisconnect(const error_code& ec) {
  return ec == asio::error::eof || ec == bhttp::error::end_of_stream ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::operation_aborted || ec == asio::error::not_connected ||
         ec == asio::error::bad_descriptor || ec == bhttp::error::partial_message;
}

bool isTimeout(const error_code& ec) { return ec == asio::error::timed_out; }

// A fixed reply, ending the connection, for requests refused before or without a
// handler. Without a JSON body it is plain text.
std::string cannedReply(int status, std::string_view jsonBody = {},
                        std::string_view extraHeaders = {}) {
  // The body gets its newline here, before its size is taken for Content-Length below.
  std::string body = jsonBody.empty()
                         ? std::to_string(status) + " " + std::string(statusText(status)) + "\n"
                         : std::string(jsonBody) + "\n";
  std::string reply =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(statusText(status)) +
      "\r\nContent-Type: " +
      (jsonBody.empty() ? "text/plain; charset=utf-8" : "application/json; charset=utf-8") +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nDate: " + httpDate() + "\r\n";
  // The extra headers must be complete lines, each with its own CRLF, because "Connection: close"
  // follows directly.
  reply += extraHeaders;
  reply += "Connection: close\r\n\r\n";
  reply += body;
  return reply;
}

// The reply to a request whose body could not be read before its handler ran: the
// same codes the handlers' own body reading gives (a stalled upload stays
// retryable; a malformed one is the request's fault).
std::string bodyFailureReply(ErrorKind kind) {
  // Closed does not get this far from onHeader, which closes the connection instead. What remains
  // besides a time-out is answered 400.
  if (kind == ErrorKind::Timeout)
    return cannedReply(
        408, R"({"code":"request_timeout","error":"request body was not received in time"})");
  return cannedReply(400, R"({"code":"invalid_request","error":"invalid request"})");
}

// One waiting worker thread. The strand side finishes it once; the worker waits for
// that or for its limit. Shared, so a late finish after the worker gave up is safe.
template <typename T>
class Waiter {
 public:
  void finish(T value) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The first result wins and later ones are dropped.
      if (done_) return;
      done_ = true;
      value_ = std::move(value);
    }
    cv_.notify_all();
  }
  // The value, or nothing when the limit passed first.
  std::optional<T> wait(Clock::time_point limit) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate covers a result that arrived before the wait began as well as spurious
    // wake-ups.
    if (!cv_.wait_until(lock, limit, [&] { return done_; })) return std::nullopt;
    // Moves the value out, so a waiter is good for one successful wait.
    return std::move(value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  T value_{};
};

}  // namespace

void Session::start() {
  error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  auto remote = socket_.remote_endpoint(ec);
  if (!ec) peer_ = formatPeer(remote);
  // Kept for clientGone(), which peeks at the descriptor from outside the strand. It stays valid
  // for the session's life because close() shuts the socket down without closing it.
  fd_ = socket_.native_handle();
  asio::dispatch(strand_, [self = shared_from_this()] {
    auto fn = [&] { self->awaitRequest(Clock::now() + self->server_.options.readTimeout, true); };
    self->guarded(fn);
  });
}

void Session::onShutdown() {
  // Sessions that are handling, writing or streaming are left to finish. Their replies see
  // shuttingDown in afterHandler and close then.
  post([this] {
    if (state_ == State::Reading || state_ == State::Idle) close();
  });
}

void Session::evictIfIdle() {
  // The server chose this session under its own lock, and a request may have begun before this
  // runs on the strand. The state is therefore checked again, and a busy session gives its place
  // in the evicting count back.
  post([this] {
    if (state_ == State::Idle) return close();
    server_.evictionDeclined(this);
  });
}

// Leaves the state alone: pending operations end with an error and their completions close the
// session. A session whose handler is still running finds out at its next write, which fails on
// the shut-down socket.
void Session::abort() {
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

// Blocks the calling worker until the strand has written the bytes, so it must not run on the
// strand, which would then wait for itself.
bool Session::sendFromHandler(std::string bytes, Clock::time_point deadline) {
  auto waiter = std::make_shared<Waiter<bool>>();
  post([this, waiter, bytes = std::move(bytes), deadline]() mutable {
    writeBytes(std::move(bytes), deadline, [waiter](bool ok) { waiter->finish(ok); });
  });
  // The write's own deadline should report first; the extra second covers the way to the strand
  // and back. No answer by then counts as a failed send.
  auto ok = waiter->wait(deadline + std::chrono::seconds(1));
  return ok && *ok;
}

BodyOutcome Session::readBodyForHandler(int64_t limit, Clock::time_point due) {
  // At most half the workers may wait for bodies, and at least one. With 8 threads the cap is 4:
  // fetch_add returns 0 to 3 for the first four, and a fifth gets 4, gives its count back and is
  // told Timeout at once.
  const size_t cap = std::max<size_t>(1, server_.workers.threadCount() / 2);
  if (server_.bodyWaiters.fetch_add(1) >= cap) {
    server_.bodyWaiters.fetch_sub(1);
    return BodyOutcome{ErrorKind::Timeout, false, {}};
  }
  // Gives the slot back on every way out, an exception included.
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

// Peeks one byte without consuming it, so a request sent ahead stays in place for the parser. Zero
// means the client ended its side; an empty but open connection gives EAGAIN. Unread bytes hide an
// end that lies behind them.
bool Session::clientGone() const {
  char byte;
  ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

void Session::handlerDone(ReplyWriter::Tail tail) {
  post([this, tail = std::move(tail)]() mutable { afterHandler(std::move(tail)); });
}

// Starts a deadline that cancels the socket's operations when it passes. A timer handler already
// queued cannot be recalled by cancel(), so it carries the generation it was armed with: armed as
// 1, settled to 2, the late handler sees 1 != 2 and leaves the next operation alone.
void Session::arm(Deadline& d, Clock::time_point when) {
  d.expired = false;
  const uint64_t generation = ++d.generation;
  d.timer.expires_at(when);
  d.timer.async_wait([self = shared_from_this(), &d, generation](error_code ec) {
    if (ec || generation != d.generation) return;
    d.expired = true;
    error_code ignored;
    // This ends everything pending on the socket, so a stream write that runs out of time also
    // ends the read in watchClient().
    self->socket_.cancel(ignored);
  });
}

// Every armed operation passes its result through here first. It retires the timer and turns an
// abort caused by the deadline into timed_out, while an abort from close() or abort() keeps its
// code. An operation that succeeded just as the timer fired still counts as a success.
error_code Session::settle(Deadline& d, error_code ec) {
  ++d.generation;
  d.timer.cancel();
  if (d.expired && ec == asio::error::operation_aborted) return asio::error::timed_out;
  return ec;
}

void Session::awaitRequest(Clock::time_point deadline, bool firstRequest) {
  if (state_ == State::Closed) return;
  // Bytes of the next request may have come in with the previous one. The socket need not become
  // readable again for them, so waiting here could stall a request already received.
  if (buffer_.size() > 0) return readHeader(Clock::now() + server_.options.readTimeout);
  if (server_.shuttingDown) return close();
  state_ = State::Idle;
  server_.setIdle(this, true);
  arm(readDeadline_, deadline);
  // Waits for readability without reading, so an idle connection needs no read buffer.
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), deadline,
                                              firstRequest](error_code ec) {
    auto fn = [&] {
      ec = self->settle(self->readDeadline_, ec);
      self->server_.setIdle(self.get(), false);
      // A time-out here closes without a 408, since no request had begun.
      if (ec || self->state_ == State::Closed) return self->close();
      // Readable may also mean closed: the head read then ends the session.
      self->readHeader(firstRequest ? deadline : Clock::now() + self->server_.options.readTimeout);
    };
    self->guarded(fn);
  });
}

void Session::readHeader(Clock::time_point deadline) {
  state_ = State::Reading;
  // The head, the "100 Continue" and the body all share this one deadline.
  requestDeadline_ = deadline;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  // Switches off the parser's own limit, because the handler that knows how much it accepts has
  // not run yet. readBody() enforces the limit instead.
  parser_->body_limit(boost::none);
  continueSent_ = false;
  bodyFailed_ = false;
  bodyRead_ = 0;
  prebody_.reset();
  arm(readDeadline_, deadline);
  bhttp::async_read_header(
      socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
        auto fn = [&] { self->onHeader(self->settle(self->readDeadline_, ec)); };
        self->guarded(fn);
      });
}

void Session::onHeader(const error_code& ec) {
  if (state_ == State::Closed) return;
  if (ec) {
    // The specific replies come first, then silent closing for a client that has gone; anything
    // left is a malformed head and gets 400.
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
  // Splits at the first question mark: "/a?b=1?c" gives path "/a" and query "b=1?c". Without one,
  // npos makes the path the whole target.
  req->rawPath = req->target.substr(0, q);
  if (q != std::string::npos) req->rawQuery = req->target.substr(q + 1);
  auto decodedPath = unescape(req->rawPath, false);
  // Refuses broken escapes, targets that are not a plain path (such as "*" or a full URL) and an
  // encoded NUL, which would cut the path short wherever it is used as a C string.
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
  // A chunked body has no known length and is left to the handler, as is one over 65536 bytes.
  if (!parser_->is_done() && !expectContinue_ && length && *length <= kPrereadLimit) {
    // The callback holds a bare this because it is stored in pendingBody_, a member; a shared
    // pointer there would have the session own itself. The pending read's completion keeps the
    // session alive.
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

// Reads the rest of the body and reports through done, which may run before this returns. The
// limit must not be negative, as it is compared unsigned below. One read may be pending at a time,
// since pendingBody_ holds its state.
void Session::readBody(int64_t limit, bool discard, std::function<void(BodyOutcome)> done) {
  if (!parser_ || parser_->is_done()) return done(BodyOutcome{ErrorKind::Other, true, {}});
  if (bodyFailed_) return done(BodyOutcome{ErrorKind::Closed, false, {}});
  auto length = parser_->content_length();
  // A declared length over the limit is refused before any byte is read. Marking the body failed
  // also stops afterHandler from keeping the connection, whose next request would start behind the
  // unread bytes.
  if (length && *length > static_cast<uint64_t>(limit)) {
    bodyFailed_ = true;
    return done(BodyOutcome{ErrorKind::TooLarge, false, {}});
  }
  pendingBody_ = PendingBody{limit, discard, std::move(done), {}, 0};
  // The go-ahead is sent once, and only when somebody wants the body; a body being discarded is
  // not invited.
  if (expectContinue_ && !continueSent_ && !discard) {
    continueSent_ = true;
    return writeBytes("HTTP/1.1 100 Continue\r\n\r\n", requestDeadline_, [this](bool ok) {
      if (!ok) {
        bodyFailed_ = true;
        return finishBody(BodyOutcome{ErrorKind::Closed, false, {}});
      }
      readBodyChunk();
    });
  }
  readBodyChunk();
}

void Session::readBodyChunk() {
  PendingBody& body = *pendingBody_;
  if (parser_->is_done()) {
    body.outcome.ok = true;
    return finishBody(std::move(body.outcome));
  }
  // Never more than one byte past the limit: that byte is how an over-long body shows.
  body.room = static_cast<size_t>(
      std::min<int64_t>(kBodyChunk, body.limit + 1 - static_cast<int64_t>(bodyRead_)));
  chunk_.resize(kBodyChunk);
  parser_->get().body().data = chunk_.data();
  parser_->get().body().size = body.room;
  // Armed with the same deadline for each chunk, so a client trickling bytes gains no time.
  arm(readDeadline_, requestDeadline_);
  bhttp::async_read_some(socket_, buffer_, *parser_,
                         [self = shared_from_this()](error_code ec, size_t) {
                           auto fn = [&] { self->onBodyChunk(ec); };
                           self->guarded(fn);
                         });
}

void Session::onBodyChunk(error_code ec) {
  PendingBody& body = *pendingBody_;
  ec = settle(readDeadline_, ec);
  // The parser reports a full output buffer this way; it is progress, not a failure.
  if (ec == bhttp::error::need_buffer) ec = {};
  // The parser lowers size to the space it left unused: with room 11 and 4 left over, 7 bytes
  // arrived.
  const size_t got = body.room - parser_->get().body().size;
  bodyRead_ += got;
  if (!body.discard) body.outcome.body.append(chunk_.data(), got);
  // With limit 100 and 90 bytes read, room was 11. If all of it fills, the total is 101 and the
  // body is too large; exactly 100 passes. Tested before ec, so an over-long body is reported as
  // such even when the read also failed.
  if (static_cast<int64_t>(bodyRead_) > body.limit) {
    bodyFailed_ = true;
    return finishBody(BodyOutcome{ErrorKind::TooLarge, false, {}});
  }
  if (ec) {
    bodyFailed_ = true;
    const ErrorKind kind = isTimeout(ec)      ? ErrorKind::Timeout
                           : isDisconnect(ec) ? ErrorKind::Closed
                                              : ErrorKind::InvalidInput;
    return finishBody(BodyOutcome{kind, false, {}});
  }
  readBodyChunk();
}

void Session::finishBody(BodyOutcome outcome) {
  // Taken out first: the callback may start the next read.
  std::function<void(BodyOutcome)> done = std::move(pendingBody_->done);
  // Cleared before the callback runs, as clearing it afterwards would wipe out a read the callback
  // had started.
  pendingBody_.reset();
  done(std::move(outcome));
}

void Session::writeBytes(std::string bytes, Clock::time_point deadline,
                         std::function<void(bool)> done) {
  writeBytes(std::move(bytes), {}, deadline, std::move(done));
}

// Sends head and body in one gathered write without joining them. Writes must not overlap, since
// they share one deadline and their bytes could interleave.
void Session::writeBytes(std::string head, std::string body, Clock::time_point deadline,
                         std::function<void(bool)> done) {
  if (state_ == State::Closed) return done(false);
  // Asio's buffers only point at the bytes, so the strings live in a shared block that the
  // completion handler holds until the write ends.
  auto data = std::make_shared<std::array<std::string, 2>>();
  (*data)[0] = std::move(head);
  (*data)[1] = std::move(body);
  std::array<asio::const_buffer, 2> buffers{asio::buffer((*data)[0]), asio::buffer((*data)[1])};
  arm(writeDeadline_, deadline);
  asio::async_write(socket_, buffers,
                    [self = shared_from_this(), data, done](error_code ec, size_t) {
                      auto fn = [&] {
                        ec = self->settle(self->writeDeadline_, ec);
                        // A failed write closes the session before done(false), so callbacks only
                        // have their own state to clean up.
                        if (ec) self->close();
                        done(!ec);
                      };
                      self->guarded(fn);
                    });
}

void Session::replyAndClose(std::string reply) {
  state_ = State::Writing;
  writeBytes(std::move(reply), Clock::now() + server_.options.writeTimeout,
             [this](bool) { close(); });
}

void Session::afterHandler(ReplyWriter::Tail tail) {
  // The connection ended while the handler ran. Its stream has not reached source_, so close()
  // could not stop it and it is stopped here.
  if (state_ == State::Closed) {
    if (tail.stream) tail.stream->stop();
    return;
  }
  state_ = State::Writing;
  server_.noteServed(this, tail.authenticated);
  auto stream = std::move(tail.stream);
  bool chunked = tail.chunked;
  bool keepOpen = tail.keepOpen && !bodyFailed_;
  writeBytes(std::move(tail.bytes), std::move(tail.body), tail.deadline,
             [this, stream, chunked, keepOpen](bool ok) {
               if (!ok) {
                 if (stream) stream->stop();
                 return;
               }
               // The stream starts after the reply's head is written, so no piece can overtake it.
               if (stream) return startStream(stream, chunked);
               if (!keepOpen || server_.shuttingDown) return close();
               nextRequest();
             });
}

void Session::nextRequest() {
  if (parser_ && !parser_->is_done()) {
    if (expectContinue_ && !continueSent_) return close();  // the client still waits
    // Skips what the handler left unread, up to 256 KiB, so that the next request is found where
    // it starts. The second pass then finds the parser done and goes on below.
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
  // An idle connection gives its memory back, but bytes already received for the next request must
  // stay.
  if (buffer_.size() == 0) {
    buffer_.clear();
    buffer_.shrink_to_fit();
  }
  awaitRequest(Clock::now() + server_.options.idleTimeout, false);
  // Comes after awaitRequest so that this connection, if it now idles, is itself among the
  // candidates.
  server_.relieveIdlePressure();
}

void Session::startStream(std::shared_ptr<StreamSource> source, bool chunked) {
  state_ = State::Streaming;
  source_ = std::move(source);
  streamChunked_ = chunked;
  error_code ignored;
  socket_.set_option(asio::socket_base::send_buffer_size(kStreamSendBuffer), ignored);
  streamTimer_.emplace(strand_);
  // The source keeps the wake callback and the session keeps the source, so a strong pointer would
  // hold both alive forever.
  std::weak_ptr<Session> weak = weak_from_this();
  // Wakes are coalesced: while one is on its way to the strand, more add nothing, so
  // a burst of changes costs a stream one wake however many there are.
  source_->start([weak] {
    auto self = weak.lock();
    if (!self || self->wakePosted_.exchange(true)) return;
    self->post([s = self.get()] {
      // Cleared before the pull, so a change that comes during it posts a new wake instead of
      // being lost.
      s->wakePosted_ = false;
      s->wakeStream();
    });
  });
  watchClient();
  pullStream();
}

// Keeps a read pending so that a client leaving is noticed even when the stream has nothing to
// send. Bytes that arrive are dropped, which is fine because a stream ends by closing the
// connection.
void Session::watchClient() {
  socket_.async_read_some(asio::buffer(watchBuffer_),
                          [self = shared_from_this()](error_code ec, size_t) {
                            auto fn = [&] {
                              if (self->state_ != State::Streaming) return;
                              if (ec) return self->close();
                              self->watchClient();
                            };
                            self->guarded(fn);
                          });
}

void Session::wakeStream() {
  if (state_ != State::Streaming) return;
  if (pulling_ || writingPiece_) {
    // Remembered until the current piece is dealt with; onPiece or scheduleStream then pulls again
    // at once.
    wakePending_ = true;
    return;
  }
  pullStream();
}

void Session::pullStream() {
  if (state_ != State::Streaming || pulling_) return;
  pulling_ = true;
  // Reset before the source is asked, so a wake that comes later still counts.
  wakePending_ = false;
  streamTimer_->cancel();
  // What the source has at hand goes out directly from the strand. Otherwise next() runs on a
  // worker, and pulling_ stays set until onPiece so that no second pull overlaps it.
  if (auto piece = source_->tryNext(Clock::now())) return onPiece(std::move(*piece));
  auto self = shared_from_this();
  // The worker needs its own reference, since stopStream() may drop source_ while next() is
  // running.
  auto source = source_;
  bool queued = server_.workers.submitFollowUp([self, source] {
    StreamSource::Piece piece = source->next(Clock::now());
    self->post(
        [s = self.get(), piece = std::move(piece)]() mutable { s->onPiece(std::move(piece)); });
  });
  if (!queued) close();
}

void Session::onPiece(StreamSource::Piece piece) {
  pulling_ = false;
  if (state_ != State::Streaming) return;
  if (piece.data.empty()) {
    // An empty piece means the end or nothing yet; in the second case the stream sleeps until
    // wakeAt or a wake.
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

void Session::scheduleStream(Clock::time_point wakeAt) {
  if (wakePending_) return pullStream();
  // The maximum time means no timer: only a wake from the source resumes the stream.
  if (wakeAt == Clock::time_point::max()) return;
  streamTimer_->expires_at(wakeAt);
  streamTimer_->async_wait([self = shared_from_this()](error_code ec) {
    auto fn = [&] {
      // A timer that had already fired when a pull cancelled it arrives without an error, so the
      // flags are checked too.
      if (ec || self->state_ != State::Streaming || self->pulling_ || self->writingPiece_) return;
      self->pullStream();
    };
    self->guarded(fn);
  });
}

void Session::endStream() {
  // Without chunking the close itself marks the end of the body; with it, a zero-length chunk has
  // to go out first.
  if (!streamChunked_) return close();
  writeBytes("0\r\n\r\n", Clock::now() + source_->writeWindow(), [this](bool) { close(); });
}

void Session::stopStream() {
  if (!source_) return;
  // source_ is emptied before stop(), so a nested call finds nothing and the source is not stopped
  // twice.
  auto source = std::move(source_);
  source_.reset();
  source->stop();
}

void Session::close() {
  if (state_ == State::Closed) return;
  // Set first, so that whatever runs during or after the clean-up, such as aborted completions,
  // sees a closed session and does nothing more.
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
      // A body read ahead was held to the 64 KiB bound alone, so the handler's own limit is
      // applied here.
      if (static_cast<int64_t>(body.size()) > limit)
        return Error("request body too large", ErrorKind::TooLarge);
      return body;
    }
    // The body can be taken once; a later call gets an empty string.
    if (bodyTaken_) return std::string();
    BodyOutcome outcome = session_->readBodyForHandler(limit, bodyDue_);
    bodyTaken_ = true;
    if (outcome.ok) return std::move(outcome.body);
    switch (outcome.error) {
      case ErrorKind::TooLarge:
        return Error("request body too large", ErrorKind::TooLarge);
      case ErrorKind::Timeout:
        return Error("request body timed out", ErrorKind::Timeout);
      case ErrorKind::InvalidInput:
        return Error("malformed request body", ErrorKind::InvalidInput);
      default:
        return Error("request body unavailable", ErrorKind::Closed);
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
    // A request runs inline only once its parser is done, so nothing read ahead means there is no
    // body left to fetch.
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
ReplyWriter::Tail runHandler(const Handler& handler, Request& req, Channel& exchange,
                             ReplyMode mode, Clock::time_point writeDeadline) {
  // The exchange lives on the caller's stack, so the pointer is cleared again before this function
  // returns.
  req.body = &exchange;
  ReplyWriter writer(exchange, mode, writeDeadline);
  try {
    handler(writer, req);
  } catch (const std::exception& e) {
    logLine(req.method + " " + req.rawPath + ": handler failed: " + e.what());
    // Once the head has gone out the status can no longer become 500.
    if (!writer.headerWritten()) writePlainError(writer, 500, "internal error");
    writer.headers().set("Connection", "close");
  } catch (...) {
    logLine(req.method + " " + req.rawPath + ": handler failed");
    if (!writer.headerWritten()) writePlainError(writer, 500, "internal error");
    writer.headers().set("Connection", "close");
  }
  req.body = nullptr;
  ReplyWriter::Tail tail = writer.finish();
  tail.authenticated = req.authenticated;
  return tail;
}

void Session::dispatch(std::shared_ptr<Request> req) {
  state_ = State::Handling;
  const auto& runInline = server_.options.runInline;
  // The predicate is asked last, when the body is known to be completely read, because an inline
  // handler could not wait for it.
  if (runInline && (!parser_ || parser_->is_done()) && runInline(*req)) {
    ReplyMode mode = mode_;
    mode.keepAlive = mode.keepAlive && !server_.shuttingDown;
    InlineExchange exchange(std::move(prebody_));
    // Moving from an optional leaves it engaged with an emptied string, so it is reset explicitly.
    prebody_.reset();
    auto tail = runHandler(server_.handler, *req, exchange, mode,
                           req->received + server_.options.writeTimeout);
    // Bytes the handler flushed come before what the writer still held.
    if (std::string sent = exchange.takeSent(); !sent.empty()) tail.bytes.insert(0, sent);
    return afterHandler(std::move(tail));
  }
  ReplyMode mode = mode_;
  mode.keepAlive = mode.keepAlive && !server_.shuttingDown;
  auto self = shared_from_this();
  auto prebody = std::move(prebody_);
  prebody_.reset();
  // Copied while on the strand, so the worker does not read session state that the strand may
  // change.
  Clock::time_point bodyDue = requestDeadline_;
  bool queued =
      server_.workers.trySubmit([self, req, mode, bodyDue, prebody = std::move(prebody)]() mutable {
        Exchange exchange(self, std::move(prebody), bodyDue);
        // The write deadline runs from when the request was read, so queueing counts: with the
        // default 30 s, 5 s spent waiting for a worker leaves 25 s.
        self->handlerDone(runHandler(self->server_.handler, *req, exchange, mode,
                                     req->received + self->server_.options.writeTimeout));
      });
  if (!queued) {
    replyAndClose(cannedReply(503,
                              R"({"code":"server_busy","error":"server busy, try again shortly"})",
                              "Retry-After: 1\r\n"));
  }
}

}  // namespace tarn::httpx
