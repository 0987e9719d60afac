// Accepting connections, the I/O and worker threads, the connection cap and
// shut-down (see connection.h for the shape of the whole).
#include "httpx/server.h"

#include <sys/resource.h>

#include "httpx/connection.h"

namespace tarn::httpx {

namespace {

// Beyond this share of the cap, the oldest idle connections are closed to make room.
constexpr size_t kIdlePressurePercent = 90;
// A new connection is not closed to make room until it has sent nothing for this long.
constexpr auto kFreshConnectionGrace = std::chrono::seconds(1);

// The cap derived from the open-file limit: what is left after the reserve.
size_t connectionCapFromLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 60'000;
  size_t soft = static_cast<size_t>(limit.rlim_cur);
  if (soft <= kDescriptorReserve + 16) return 16;
  return soft - kDescriptorReserve;
}

}  // namespace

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
  for (size_t i = 0; i < threads; ++i) impl_->iocs.push_back(std::make_unique<asio::io_context>(1));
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
  return acceptor;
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
    auto results =
        resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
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
