// The Beast/Asio side of the HTTP server. This is the only file that includes Boost.
//
// Asio only listens; each accepted connection gets its own thread and is then read
// and written with plain system calls on a non-blocking socket, poll() enforcing a
// deadline on every operation, and Beast's parser reading the request head. Blocking
// handlers (SQLite, fsync, long-lived event streams) therefore never hold anything
// another connection needs, and a request costs no more system calls than it must.
//
// Shutdown: stop accepting, run the hooks (which end event streams), wake the
// connections that sit idle between requests so they close, and let running
// requests finish and close after their reply.
#include "httpx/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"

namespace tarn::httpx {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The Date header, formatted at most once a second per thread.
std::string httpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now == cachedAt) return cached;
  cachedAt = now;
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  cached = buf;
  return cached;
}

std::string formatPeer(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

bool bodyForbidden(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

}  // namespace



// A connected socket read and written with plain system calls and a deadline per
// operation: the fd is non-blocking and poll() waits for readiness until the
// deadline. Beast's parser reads the request head through it.
class DeadlineStream {
 public:
  explicit DeadlineStream(int fd) : fd_(fd) {}
  void setDeadline(Clock::time_point deadline) { deadline_ = deadline; }

  template <typename MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() > 0) return receive(b.data(), b.size(), ec);
    }
    return 0;
  }
  template <typename MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  std::size_t receive(void* data, std::size_t size, boost::system::error_code& ec) {
    for (;;) {
      ssize_t n = ::recv(fd_, data, size, 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
      if (!waitFor(POLLIN, ec)) return 0;
    }
  }

  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        boost::system::error_code ec;
        if (!waitFor(POLLOUT, ec)) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  // Waits until the socket is ready or the deadline passed.
  bool waitFor(short events, boost::system::error_code& ec) {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) {
        ec = asio::error::timed_out;
        return false;
      }
      pollfd p{fd_, events, 0};
      int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return false;
      }
    }
  }

 private:
  int fd_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

// One connection: its socket, its thread and the request being served.
class Connection final : public BodySource {
 public:
  Connection(Server::Impl& server, int fd) : server_(server), fd_(fd), stream_(fd) {}
  ~Connection() override { ::close(fd_); }

  void run();
  // Called from the shutdown thread: ends the connection if it sits idle between
  // requests. Shutting the read side down wakes its poll() with end of stream.
  void cancelIfIdle() {
    if (idle_) ::shutdown(fd_, SHUT_RD);
  }
  // Called from the shutdown thread once the deadline passed: fails every read and
  // write still waiting on a client, so a handler blocked on one (a stream whose
  // reader stopped reading) returns.
  void abort() { ::shutdown(fd_, SHUT_RDWR); }

  // BodySource
  Result<std::string> readAll(int64_t limit) override;
  bool clientGone() override;

  bool writeAll(std::string_view data, Clock::time_point deadline) {
    stream_.setDeadline(deadline);
    return stream_.writeAll(data);
  }

 private:
  bool serveOne();
  void drainBody();
  void replyAndClose(std::string_view statusLine, std::string_view body);
  std::string peerAddress() const;

  Server::Impl& server_;
  int fd_;
  DeadlineStream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::atomic<bool> idle_{false};
  std::string peer_;  // "ip:port", looked up once
  bool bodyFailed_ = false;
  bool continueSent_ = false;
  bool expectContinue_ = false;
};

struct Server::Impl {
  Handler handler;
  ServerOptions options;
  asio::io_context acceptIoc;
  std::optional<tcp::acceptor> acceptor;
  std::thread acceptThread;
  std::atomic<bool> shuttingDown{false};
  std::vector<std::function<void()>> hooks;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::set<Connection*> connections;

  void acceptLoop();
  void startConnection(int fd);
};

// The response writer handed to handlers. Small replies are buffered and sent with a
// Content-Length, head and body in one write, when the handler returns; a flush, or
// a reply that grows past the buffer, switches to chunked transfer encoding unless
// the handler set a length.
class ConnectionWriter final : public ResponseWriter {
 public:
  ConnectionWriter(Connection& conn, bool head, bool keepAlive, Clock::time_point deadline)
      : conn_(conn), head_(head), keepAlive_(keepAlive), deadline_(deadline) {}

  Headers& headers() override { return headers_; }
  void writeHeader(int status) override {
    if (wroteHeader_) return;
    wroteHeader_ = true;
    status_ = status;
  }
  Status write(std::string_view data) override {
    if (!wroteHeader_) writeHeader(200);
    if (failed_) return Error("write failed", ErrorKind::Closed);
    if (head_ || bodyForbidden(status_)) {
      discarded_ += data.size();
      return okStatus();
    }
    pending_.append(data);
    if (pending_.size() >= kBufferLimit) return flush();
    return okStatus();
  }
  Status flush() override {
    if (!wroteHeader_) writeHeader(200);
    if (failed_) return Error("write failed", ErrorKind::Closed);
    if (!headSent_) {
      if (!headers_.has("Content-Length") && !head_ && !bodyForbidden(status_))
        chunked_ = true;
      if (!send(headBytes(std::nullopt) + framedPending())) return Error("write failed", ErrorKind::Closed);
      return okStatus();
    }
    if (!send(framedPending())) return Error("write failed", ErrorKind::Closed);
    return okStatus();
  }
  void setWriteDeadline(SteadyTime deadline) override { deadline_ = deadline; }
  bool headerWritten() const override { return wroteHeader_; }
  int status() const override { return status_; }

  // Completes the reply after the handler returned; false when the connection must
  // close.
  bool finish() {
    if (!wroteHeader_) writeHeader(200);
    if (failed_) return false;
    std::string out;
    if (!headSent_) {
      size_t length = head_ || bodyForbidden(status_) ? discarded_ : pending_.size();
      if (head_ && headers_.has("Content-Length")) length = SIZE_MAX;  // keep the handler's
      out = headBytes(length);
    }
    out += framedPending();
    if (chunked_) out += "0\r\n\r\n";
    if (!send(out)) return false;
    return keepAlive_ && !closeRequested_;
  }

 private:
  static constexpr size_t kBufferLimit = 64 * 1024;

  bool send(const std::string& bytes) {
    if (bytes.empty()) return true;
    if (!conn_.writeAll(bytes, deadline_)) {
      failed_ = true;
      return false;
    }
    return true;
  }

  std::string headBytes(std::optional<size_t> length) {
    headSent_ = true;
    std::string head;
    head.reserve(512);
    head += "HTTP/1.1 ";
    head += std::to_string(status_);
    head += ' ';
    head.append(statusText(status_));
    head += "\r\n";
    if (equalFold(headers_.get("Connection"), "close")) closeRequested_ = true;
    headers_.remove("Connection");
    headers_.remove("Transfer-Encoding");
    if (!bodyForbidden(status_)) {
      if (chunked_) {
        headers_.remove("Content-Length");
        headers_.set("Transfer-Encoding", "chunked");
      } else if (length && *length != SIZE_MAX) {
        headers_.set("Content-Length", std::to_string(*length));
      }
      if (!headers_.has("Content-Type") && (pending_.size() + discarded_) > 0)
        headers_.set("Content-Type", "text/plain; charset=utf-8");
    } else {
      headers_.remove("Content-Length");
    }
    if (!headers_.has("Date")) headers_.set("Date", httpDate());
    if (!keepAlive_ || closeRequested_) headers_.set("Connection", "close");
    for (const auto& [name, value] : headers_.fields()) {
      head += name;
      head += ": ";
      head += value;
      head += "\r\n";
    }
    head += "\r\n";
    return head;
  }

  std::string framedPending() {
    std::string out;
    if (pending_.empty()) return out;
    if (chunked_) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", pending_.size());
      out = size;
      out += pending_;
      out += "\r\n";
      pending_.clear();
    } else {
      out.swap(pending_);
    }
    return out;
  }

  Connection& conn_;
  Headers headers_;
  bool head_;
  bool keepAlive_;
  Clock::time_point deadline_;
  int status_ = 200;
  bool wroteHeader_ = false;
  bool headSent_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool closeRequested_ = false;
  size_t discarded_ = 0;
  std::string pending_;
};

std::string Connection::peerAddress() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  tcp::endpoint ep;
  std::memcpy(ep.data(), &addr, std::min<size_t>(len, ep.capacity()));
  ep.resize(len);
  return formatPeer(ep);
}

bool Connection::clientGone() {
  char byte;
  ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  return false;
}

Result<std::string> Connection::readAll(int64_t limit) {
  if (!parser_) return std::string();
  auto& parser = *parser_;
  if (parser.is_done()) return std::string();
  if (bodyFailed_) return Error("request body unavailable", ErrorKind::Closed);
  auto length = parser.content_length();
  if (length && *length > static_cast<uint64_t>(limit)) {
    bodyFailed_ = true;
    return Error("request body too large", ErrorKind::TooLarge);
  }
  if (expectContinue_ && !continueSent_) {
    continueSent_ = true;
    if (!writeAll("HTTP/1.1 100 Continue\r\n\r\n", Clock::now() + server_.options.writeTimeout)) {
      bodyFailed_ = true;
      return Error("connection failed", ErrorKind::Closed);
    }
  }
  std::string body;
  char chunk[16 * 1024];
  while (!parser.is_done()) {
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    // The read time-out applies to each stretch without progress, so a slow but
    // steady upload is never cut off.
    stream_.setDeadline(Clock::now() + server_.options.readTimeout);
    boost::system::error_code ec;
    bhttp::read_some(stream_, buffer_, parser, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t got = sizeof chunk - parser.get().body().size;
    body.append(chunk, got);
    if (body.size() > static_cast<uint64_t>(limit)) {
      bodyFailed_ = true;
      return Error("request body too large", ErrorKind::TooLarge);
    }
    if (ec) {
      bodyFailed_ = true;
      if (ec == asio::error::timed_out) return Error("request body timed out", ErrorKind::Timeout);
      return Error("request body: " + ec.message(), ErrorKind::Closed);
    }
  }
  return body;
}

// Reads and discards what is left of the body so the connection can carry the next
// request; gives up (and the connection closes) past a small amount.
void Connection::drainBody() {
  if (!parser_ || parser_->is_done() || bodyFailed_) return;
  if (expectContinue_ && !continueSent_) {
    bodyFailed_ = true;  // the client is still waiting to send it; just close
    return;
  }
  auto rest = readAll(256 * 1024);
  if (!rest.ok()) bodyFailed_ = true;
}

void Connection::replyAndClose(std::string_view statusLine, std::string_view body) {
  std::string reply = "HTTP/1.1 ";
  reply += statusLine;
  reply += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  reply += body;
  writeAll(reply, Clock::now() + server_.options.writeTimeout);
}

bool Connection::serveOne() {
  auto& opts = server_.options;
  // Wait for the next request. A kept-alive connection may sit idle for the idle
  // time-out; shutdown wakes it meanwhile.
  if (buffer_.size() == 0) {
    idle_ = true;
    if (server_.shuttingDown) return false;
    stream_.setDeadline(Clock::now() + opts.idleTimeout);
    boost::system::error_code ec;
    bool ready = stream_.waitFor(POLLIN, ec);
    idle_ = false;
    if (!ready || server_.shuttingDown) return false;
  }

  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(opts.maxHeaderBytes));
  parser_->body_limit(boost::none);
  bodyFailed_ = false;
  continueSent_ = false;
  stream_.setDeadline(Clock::now() + opts.readTimeout);
  boost::system::error_code ec;
  bhttp::read_header(stream_, buffer_, *parser_, ec);
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      replyAndClose("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
    } else if (ec != asio::error::timed_out && ec != bhttp::error::end_of_stream &&
               ec != asio::error::eof && ec != asio::error::connection_reset) {
      replyAndClose("400 Bad Request", "400 Bad Request");
    }
    return false;
  }

  const auto& msg = parser_->get();
  Request req;
  req.received = Clock::now();
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  size_t q = req.target.find('?');
  req.rawPath = req.target.substr(0, q);
  if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
  auto decodedPath = unescape(req.rawPath, false);
  if (!decodedPath || req.rawPath.empty() || req.rawPath.front() != '/' ||
      decodedPath->find('\0') != std::string::npos) {
    replyAndClose("400 Bad Request", "400 Bad Request");
    return false;
  }
  req.path = std::move(*decodedPath);
  for (const auto& field : msg) req.headers.add(field.name_string(), field.value());
  if (peer_.empty()) peer_ = peerAddress();
  req.remoteAddr = peer_;
  req.body = this;
  expectContinue_ = equalFold(req.headers.get("Expect"), "100-continue");

  bool keepAlive = msg.keep_alive() && !server_.shuttingDown;
  ConnectionWriter writer(*this, req.method == "HEAD", keepAlive, req.received + opts.writeTimeout);
  server_.handler(writer, req);
  if (!writer.finish()) return false;
  drainBody();
  return !bodyFailed_ && !server_.shuttingDown;
}

void Connection::run() {
  int flags = ::fcntl(fd_, F_GETFL, 0);
  ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  while (serveOne()) {
  }
  ::shutdown(fd_, SHUT_RDWR);
}

void Server::Impl::startConnection(int fd) {
  auto conn = std::make_shared<Connection>(*this, fd);
  {
    std::lock_guard<std::mutex> lock(mu);
    connections.insert(conn.get());
  }
  std::thread([this, conn] {
    conn->run();
    // Unregister before the fd closes, so shutdown never touches a closed fd.
    std::lock_guard<std::mutex> lock(mu);
    connections.erase(conn.get());
    cv.notify_all();
  }).detach();
}

void Server::Impl::acceptLoop() {
  while (!shuttingDown) {
    boost::system::error_code ec;
    tcp::socket socket(acceptIoc);
    acceptor->accept(socket, ec);
    if (shuttingDown) return;
    if (ec) {
      // Out of descriptors or a transient failure: wait a little instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    startConnection(socket.release());
  }
}

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = options;
}

Server::~Server() {
  if (!impl_->shuttingDown) shutdown(Clock::now());
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
}

Status Server::listen(const std::string& host, const std::string& port) {
  boost::system::error_code ec;
  tcp::resolver resolver(impl_->acceptIoc);
  auto results = resolver.resolve(host.empty() ? "::" : host, port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec && host.empty()) results = resolver.resolve("0.0.0.0", port, tcp::resolver::passive, ec);
  if (ec) return Error("listen tcp " + host + ":" + port + ": " + ec.message());
  Error last("listen tcp " + host + ":" + port + ": no address");
  for (const auto& entry : results) {
    tcp::acceptor acceptor(impl_->acceptIoc);
    auto ep = entry.endpoint();
    acceptor.open(ep.protocol(), ec);
    if (ec) {
      last = Error("listen tcp " + host + ":" + port + ": " + ec.message());
      continue;
    }
    if (ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = Error("listen tcp " + host + ":" + port + ": " + ec.message());
      continue;
    }
    impl_->acceptor.emplace(std::move(acceptor));
    return okStatus();
  }
  return last;
}

int Server::port() const {
  if (!impl_->acceptor) return 0;
  boost::system::error_code ec;
  return impl_->acceptor->local_endpoint(ec).port();
}

void Server::serve() {
  impl_->acceptThread = std::thread([this] { impl_->acceptLoop(); });
}

void Server::onShutdown(std::function<void()> hook) { impl_->hooks.push_back(std::move(hook)); }

bool Server::shutdown(std::chrono::steady_clock::time_point deadline) {
  if (impl_->shuttingDown.exchange(true)) return true;
  for (auto& hook : impl_->hooks) hook();
  // Shutting the listening socket down wakes the thread blocked in accept().
  if (impl_->acceptor) ::shutdown(impl_->acceptor->native_handle(), SHUT_RDWR);
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  if (impl_->acceptor) {
    boost::system::error_code ignored;
    impl_->acceptor->close(ignored);
  }
  std::unique_lock<std::mutex> lock(impl_->mu);
  for (Connection* conn : impl_->connections) conn->cancelIfIdle();
  auto allClosed = [&] { return impl_->connections.empty(); };
  if (impl_->cv.wait_until(lock, deadline, allClosed)) return true;
  // Past the deadline, cut off the clients; handlers blocked on them return at once.
  // A handler busy with anything else is not waited for.
  for (Connection* conn : impl_->connections) conn->abort();
  return impl_->cv.wait_for(lock, std::chrono::milliseconds(250), allClosed);
}

size_t Server::openConnections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->connections.size();
}

}  // namespace tarn::httpx
