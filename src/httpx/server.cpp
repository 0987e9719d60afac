// Accepting connections, the I/O and worker threads, the connection cap and
// shut-down (see connection.h for the shape of the whole).
#include "httpx/server.h"

#include <sys/resource.h>

#include <array>

#include "httpx/connection.h"

namespace tarn::httpx {

namespace {

// Beyond this share of the cap, the oldest idle connections are closed to make room.
constexpr size_t kIdlePressurePercent = 90;
// A new connection that has sent nothing yet is spared for this long, unless its
// address holds more than kFewConnections (a browser opens at most six to a server).
constexpr auto kFreshConnectionGrace = std::chrono::seconds(1);
constexpr size_t kFewConnections = 8;
// The derived per-address cap: a share of the whole, never below a browser's needs.
constexpr size_t kPerAddressShareDivisor = 4;
constexpr size_t kMinPerAddress = 16;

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
  ++perAddress[session->address];
  // Idle from the start: the next connection may have to make room before this one's
  // strand first runs.
  session->idlePos = idle.insert(idle.end(), session.get());
  session->idleSince = Clock::now();
  session->inIdleList = true;
}

void Server::Impl::remove(Session* session) {
  std::lock_guard<std::mutex> lock(mu);
  if (session->inIdleList) {
    idle.erase(session->idlePos);
    session->inIdleList = false;
  }
  if (session->evicting) {
    session->evicting = false;
    --evicting;
  }
  if (sessions.erase(session) > 0) {
    auto count = perAddress.find(session->address);
    if (count != perAddress.end() && --count->second == 0) perAddress.erase(count);
  }
  cv.notify_all();
}

void Server::Impl::evictionDeclined(Session* session) {
  std::lock_guard<std::mutex> lock(mu);
  if (!session->evicting) return;
  session->evicting = false;
  --evicting;
}

size_t Server::Impl::liveConnections() const { return sessions.size() - evicting; }

void Server::Impl::noteServed(Session* session, bool authenticated) {
  std::lock_guard<std::mutex> lock(mu);
  ++session->served;
  session->authenticated = session->authenticated || authenticated;
}

void Server::Impl::setIdle(Session* session, bool isIdle) {
  std::lock_guard<std::mutex> lock(mu);
  if (isIdle == session->inIdleList) return;
  if (isIdle) {
    session->idlePos = idle.insert(idle.end(), session);
    session->idleSince = Clock::now();
  } else {
    idle.erase(session->idlePos);
  }
  session->inIdleList = isIdle;
}

// Near the cap, idle connections make room for new ones (kept-alive connections
// waiting for their next request, and new ones that have sent nothing yet), least
// earned first, oldest first within a rank:
//   0. never sent a request, past the grace period, from an address holding many;
//   1. never sent a request, past the grace period;
//   2. served requests, none of them signed in;
//   3. never sent a request, within the grace period, from an address holding many.
// A connection accepted a moment ago from an address holding few may have its
// request on the way, and one that served a signed-in request belongs to the user:
// both are left alone (new connections are refused instead). So a flood of new
// connections evicts itself and the unknown, never the signed-in clients it tries to
// crowd out.
// Returns how many were asked to close.
size_t Server::Impl::relieveIdlePressure() {
  size_t excess;
  {
    std::lock_guard<std::mutex> lock(mu);
    size_t threshold = maxConnections * kIdlePressurePercent / 100;
    if (liveConnections() < threshold) return 0;
    excess = liveConnections() - threshold + 1;
  }
  return evictIdle(excess, nullptr);
}

size_t Server::Impl::evictIdle(size_t count, const std::string* address) {
  constexpr int kRanks = 4;
  std::array<std::vector<std::shared_ptr<Session>>, kRanks> ranked;
  std::vector<std::shared_ptr<Session>> evict;
  {
    std::lock_guard<std::mutex> lock(mu);
    const auto graceEnd = Clock::now() - kFreshConnectionGrace;
    for (Session* s : idle) {  // oldest first
      int rank;
      if (address) {
        if (s->address != *address || s->served > 0) continue;
        rank = 0;
      } else if (s->served > 0) {
        if (s->authenticated) continue;
        rank = 2;
      } else {
        auto held = perAddress.find(s->address);
        const bool many = held != perAddress.end() && held->second > kFewConnections;
        const bool fresh = s->idleSince > graceEnd;
        if (fresh && !many) continue;
        rank = fresh ? 3 : many ? 0 : 1;
      }
      if (ranked[rank].size() >= count) continue;
      auto known = sessions.find(s);
      auto alive = known == sessions.end() ? nullptr : known->second.lock();
      if (!alive) continue;  // being destroyed
      ranked[rank].push_back(std::move(alive));
      if (ranked[0].size() >= count) break;  // nothing can rank better
    }
    for (auto& rank : ranked) {
      for (auto& s : rank) {
        if (evict.size() >= count) break;
        // Out of the idle list and out of the count at once, so that the next
        // connection does not pick it again or evict one more than needed.
        idle.erase(s->idlePos);
        s->inIdleList = false;
        s->evicting = true;
        ++evicting;
        evict.push_back(std::move(s));
      }
    }
  }
  for (auto& s : evict) s->evictIfIdle();
  return evict.size();
}

bool Server::Impl::admitFrom(const std::string& address) {
  size_t held;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto found = perAddress.find(address);
    held = found == perAddress.end() ? 0 : found->second;
  }
  if (held < maxPerAddress) return true;
  // Each admission past the cap closes a distinct silent connection of the address
  // (one chosen leaves the idle list at once), so it holds more than its cap only
  // while those close.
  if (evictIdle(1, &address) > 0) return true;
  // Closing connections count until they are gone, and under a burst they may be all
  // it holds: a few more are let in meanwhile, never beyond half the cap again.
  return held < maxPerAddress + maxPerAddress / 2;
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
  size_t live;
  {
    std::lock_guard<std::mutex> lock(mu);
    open = sessions.size();
    live = liveConnections();
  }
  error_code endpointError;
  const auto remote = socket.remote_endpoint(endpointError);
  std::string address = endpointError ? std::string() : clientAddress(remote);
  if (!admitFrom(address)) {
    error_code ignored;
    socket.close(ignored);
    if (refusedConnections.fetch_add(1) % 1000 == 0)
      logLine("connection limit per address reached (" + std::to_string(maxPerAddress) +
              "): refusing new connections from " + address);
    return accept();
  }
  if (live >= maxConnections) {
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
  auto session = std::make_shared<Session>(*this, std::move(socket), std::move(address));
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
  impl.maxPerAddress =
      impl.options.maxConnectionsPerAddress > 0
          ? impl.options.maxConnectionsPerAddress
          : std::max(kMinPerAddress, impl.maxConnections / kPerAddressShareDivisor);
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

size_t Server::maxConnectionsPerAddress() const { return impl_->maxPerAddress; }

}  // namespace tarn::httpx
