// The Beast/Asio side of the HTTP server. This is the only file that includes Boost.
//
// Each accepted connection gets its own thread and its own io_context. I/O is written
// as plain sequential code: an operation is started asynchronously and the thread runs
// its io_context until the operation completes or its deadline passes, in which case
// the socket is cancelled. Blocking handlers (SQLite, fsync, long-lived event
// streams) therefore never hold anything another connection needs.
//
// Shutdown: stop accepting, run the hooks (which end event streams), cancel the
// connections that sit idle between requests, and let running requests finish and
// close after their reply.
#include "httpx/server.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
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

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return buf;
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



// One connection: its socket, its io_context and the request being served.
class Connection final : public BodySource {
 public:
  Connection(Server::Impl& server, std::unique_ptr<asio::io_context> ioc, tcp::socket socket)
      : server_(server), ioc_(std::move(ioc)), socket_(std::move(socket)) {}

  void run();
  // Called on the connection's own thread (posted): closes it if it sits idle.
  void cancelIfIdle() {
    if (idle_) {
      boost::system::error_code ignored;
      socket_.cancel(ignored);
    }
  }
  asio::io_context& ioc() { return *ioc_; }

  // BodySource
  Result<std::string> readAll(int64_t limit) override;
  bool clientGone() override;

  // Low-level I/O with a deadline; false on error or time-out.
  bool writeAll(std::string_view data, Clock::time_point deadline);

 private:
  friend class ConnectionWriter;
  template <typename Start>
  boost::system::error_code runUntil(Clock::time_point deadline, Start start);
  bool serveOne();
  void drainBody();

  Server::Impl& server_;
  std::unique_ptr<asio::io_context> ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  bool idle_ = false;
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

  void accept();
  void startConnection(std::unique_ptr<asio::io_context> ioc, tcp::socket socket);
};

// The response writer handed to handlers. Small replies are buffered and sent with a
// Content-Length when the handler returns; a flush, or a reply that grows past the
// buffer, switches to chunked transfer encoding unless the handler set a length.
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
      if (!sendHead(std::nullopt)) return Error("write failed", ErrorKind::Closed);
    }
    if (!sendPending()) return Error("write failed", ErrorKind::Closed);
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
    if (!headSent_) {
      size_t length = head_ || bodyForbidden(status_) ? discarded_ : pending_.size();
      if (head_ && headers_.has("Content-Length")) length = SIZE_MAX;  // keep the handler's
      if (!sendHead(length)) return false;
    }
    if (!sendPending()) return false;
    if (chunked_ && !conn_.writeAll("0\r\n\r\n", deadline_)) return false;
    return keepAlive_ && !closeRequested_;
  }

 private:
  static constexpr size_t kBufferLimit = 64 * 1024;

  bool sendHead(std::optional<size_t> length) {
    headSent_ = true;
    std::string head = "HTTP/1.1 " + std::to_string(status_) + " ";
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
    if (!conn_.writeAll(head, deadline_)) {
      failed_ = true;
      return false;
    }
    return true;
  }

  bool sendPending() {
    if (pending_.empty()) return true;
    std::string out;
    if (chunked_) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", pending_.size());
      out = size;
      out += pending_;
      out += "\r\n";
    } else {
      out.swap(pending_);
    }
    pending_.clear();
    if (!conn_.writeAll(out, deadline_)) {
      failed_ = true;
      return false;
    }
    return true;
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

template <typename Start>
boost::system::error_code Connection::runUntil(Clock::time_point deadline, Start start) {
  bool done = false;
  boost::system::error_code result;
  start([&](boost::system::error_code ec, std::size_t) {
    done = true;
    result = ec;
  });
  ioc_->restart();
  ioc_->run_until(deadline);
  if (!done) {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    ioc_->restart();
    ioc_->run();
    return asio::error::timed_out;
  }
  return result;
}

bool Connection::writeAll(std::string_view data, Clock::time_point deadline) {
  auto ec = runUntil(deadline, [&](auto handler) {
    asio::async_write(socket_, asio::buffer(data.data(), data.size()), handler);
  });
  return !ec;
}

bool Connection::clientGone() {
  char byte;
  ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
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
    if (!writeAll("HTTP/1.1 100 Continue\r\n\r\n",
                  Clock::now() + server_.options.writeTimeout)) {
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
    auto ec = runUntil(Clock::now() + server_.options.readTimeout, [&](auto handler) {
      bhttp::async_read(socket_, buffer_, parser, handler);
    });
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t got = sizeof chunk - parser.get().body().size;
    body.append(chunk, got);
    if (body.size() > static_cast<uint64_t>(limit)) {
      bodyFailed_ = true;
      return Error("request body too large", ErrorKind::TooLarge);
    }
    if (ec) {
      bodyFailed_ = true;
      if (ec == asio::error::timed_out)
        return Error("request body timed out", ErrorKind::Timeout);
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

bool Connection::serveOne() {
  auto& opts = server_.options;
  // Wait for the next request. A kept-alive connection may sit idle for the idle
  // time-out; shutdown cancels it meanwhile.
  if (buffer_.size() == 0) {
    idle_ = true;
    if (server_.shuttingDown) return false;
    auto ec = runUntil(Clock::now() + opts.idleTimeout, [&](auto handler) {
      socket_.async_wait(tcp::socket::wait_read,
                         [handler](boost::system::error_code e) mutable { handler(e, 0); });
    });
    idle_ = false;
    if (ec || server_.shuttingDown) return false;
  }

  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(opts.maxHeaderBytes));
  parser_->body_limit(boost::none);
  bodyFailed_ = false;
  continueSent_ = false;
  auto ec = runUntil(Clock::now() + opts.readTimeout, [&](auto handler) {
    bhttp::async_read_header(socket_, buffer_, *parser_, handler);
  });
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      std::string reply =
          "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
          "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
      writeAll(reply, Clock::now() + opts.writeTimeout);
    } else if (ec != asio::error::timed_out && ec != bhttp::error::end_of_stream &&
               ec != asio::error::eof && ec != asio::error::connection_reset &&
               ec != asio::error::operation_aborted) {
      std::string reply =
          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Connection: close\r\n\r\n400 Bad Request";
      writeAll(reply, Clock::now() + opts.writeTimeout);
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
    std::string reply =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\n\r\n400 Bad Request";
    writeAll(reply, Clock::now() + opts.writeTimeout);
    return false;
  }
  req.path = *decodedPath;
  for (const auto& field : msg) req.headers.add(field.name_string(), field.value());
  boost::system::error_code peerError;
  auto peer = socket_.remote_endpoint(peerError);
  if (!peerError) req.remoteAddr = formatPeer(peer);
  req.body = this;
  expectContinue_ = equalFold(req.headers.get("Expect"), "100-continue");

  bool keepAlive = msg.keep_alive() && !server_.shuttingDown;
  ConnectionWriter writer(*this, req.method == "HEAD", keepAlive,
                          req.received + opts.writeTimeout);
  server_.handler(writer, req);
  bool reuse = writer.finish();
  if (!reuse) return false;
  drainBody();
  return !bodyFailed_ && !server_.shuttingDown;
}

void Connection::run() {
  while (serveOne()) {
  }
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

void Server::Impl::startConnection(std::unique_ptr<asio::io_context> ioc, tcp::socket socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto conn = std::make_shared<Connection>(*this, std::move(ioc), std::move(socket));
  {
    std::lock_guard<std::mutex> lock(mu);
    connections.insert(conn.get());
  }
  std::thread([this, conn] {
    conn->run();
    std::lock_guard<std::mutex> lock(mu);
    connections.erase(conn.get());
    cv.notify_all();
  }).detach();
}

void Server::Impl::accept() {
  auto ioc = std::make_unique<asio::io_context>(1);
  auto& target = *ioc;
  acceptor->async_accept(target, [this, ioc = std::move(ioc)](boost::system::error_code ec,
                                                              tcp::socket socket) mutable {
    if (shuttingDown) return;
    if (!ec) {
      startConnection(std::move(ioc), std::move(socket));
    } else if (ec == asio::error::no_descriptors) {
      // Out of file descriptors: wait a little instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    accept();
  });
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
  impl_->accept();
  impl_->acceptThread = std::thread([this] { impl_->acceptIoc.run(); });
}

void Server::onShutdown(std::function<void()> hook) { impl_->hooks.push_back(std::move(hook)); }

bool Server::shutdown(std::chrono::steady_clock::time_point deadline) {
  if (impl_->shuttingDown.exchange(true)) return true;
  for (auto& hook : impl_->hooks) hook();
  asio::post(impl_->acceptIoc, [this] {
    boost::system::error_code ignored;
    if (impl_->acceptor) impl_->acceptor->close(ignored);
  });
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  std::unique_lock<std::mutex> lock(impl_->mu);
  for (Connection* conn : impl_->connections)
    asio::post(conn->ioc(), [conn] { conn->cancelIfIdle(); });
  return impl_->cv.wait_until(lock, deadline, [&] { return impl_->connections.empty(); });
}

size_t Server::openConnections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->connections.size();
}

}  // namespace tarn::httpx
