#include "ai/provider/transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "ai/endpoint_url.h"

namespace tarn::ai {
namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// How often a waiting transfer looks at its caller's predicate.
constexpr auto kPredicateInterval = std::chrono::milliseconds(250);

bool linkLocalV4(const unsigned char* a) { return a[0] == 169 && a[1] == 254; }

// 64:ff9b::/96, the well-known NAT64 prefix: a gateway translates the address in its
// last 32 bits, so 64:ff9b::a9fe:a9fe reaches 169.254.169.254.
bool nat64(const unsigned char* a) {
  static constexpr unsigned char kPrefix[12] = {0x00, 0x64, 0xFF, 0x9B};
  return std::memcmp(a, kPrefix, sizeof kPrefix) == 0;
}

// fd00:ec2::254, the IPv6 address of a cloud instance's metadata service: a
// unique-local address like any LAN's, so only this one is refused.
bool metadataV6(const unsigned char* a) {
  static constexpr unsigned char kAddress[16] = {0xFD, 0x00, 0x0E, 0xC2, 0, 0, 0, 0,
                                                 0,    0,    0,    0,    0, 0, 0x02, 0x54};
  return std::memcmp(a, kAddress, sizeof kAddress) == 0;
}

// The state of one POST, reached from libcurl's callbacks.
struct Exchange {
  Exchange(const TransportOptions& o, const CallContext& c, ResponseSink& s,
           SteadyClock::time_point due)
      : options(o), ctx(c), sink(s), hardDeadline(due) {}

  const TransportOptions& options;
  const CallContext& ctx;
  ResponseSink& sink;
  SteadyClock::time_point hardDeadline;

  size_t headerBytes = 0;
  ResponseHead current;
  bool headDelivered = false;
  bool sinkStopped = false;
  bool addressRefused = false;
  bool cancelled = false;
  bool deadlinePassed = false;
  SteadyClock::time_point nextPredicateCheck{};

  void deliverHead() {
    headDelivered = true;
    sink.head(current);
  }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t length = size * count;
  ex.headerBytes += length;
  if (ex.headerBytes > ex.options.maxHeaderBytes) return 0;
  const std::string_view line = trimSpaces(std::string_view(data, length));
  if (line.substr(0, 5) == "HTTP/") {
    // A new response head (after an interim 1xx one).
    ex.current = ResponseHead{};
    const size_t space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4)
      ex.current.status = std::atoi(std::string(line.substr(space + 1, 3)).c_str());
  } else if (line.empty()) {
    if (ex.current.status >= 200 && !ex.headDelivered) ex.deliverHead();
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimSpaces(line.substr(colon + 1));
    if (equalFold(name, "Content-Type") && ex.current.contentType.empty()) {
      ex.current.contentType = value;
    } else if (equalFold(name, "X-Generation-Id") && ex.current.generationID.empty()) {
      ex.current.generationID = value;
    }
  }
  return length;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t length = size * count;
  if (!ex.headDelivered) ex.deliverHead();
  if (!ex.sink.body(std::string_view(data, length))) {
    ex.sinkStopped = true;
    return 0;
  }
  return length;
}

// Whether the call must stop now. The nodes and the deadline are checked on every
// turn of the loop; the caller's own predicate (a system call, for a request's
// client) only every kPredicateInterval.
bool shouldStop(Exchange& ex, SteadyClock::time_point now) {
  for (const auto& c : ex.ctx.cancellations) {
    if (c && c->cancelled()) {
      ex.cancelled = true;
      return true;
    }
  }
  if (ex.ctx.cancelledWhen && now >= ex.nextPredicateCheck) {
    ex.nextPredicateCheck = now + kPredicateInterval;
    if (ex.ctx.cancelledWhen()) {
      ex.cancelled = true;
      return true;
    }
  }
  if (now >= ex.hardDeadline) {
    ex.deadlinePassed = true;
    return true;
  }
  return false;
}

// Runs the transfer on its multi handle until it ends or must stop. A cancellation
// of one of the call's nodes wakes the wait at once; otherwise the loop looks again
// at least every kPredicateInterval.
CURLcode drive(CURLM* multi, CURL* easy, Exchange& ex) {
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  {
    std::vector<Cancellation::Hook> wakers;
    for (const auto& c : ex.ctx.cancellations)
      if (c) wakers.push_back(c->onCancel([multi] { curl_multi_wakeup(multi); }));
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        result = CURLE_RECV_ERROR;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left))
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
        break;
      }
      const auto now = SteadyClock::now();
      if (shouldStop(ex, now)) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      const auto wait = std::min<SteadyClock::duration>(kPredicateInterval, ex.hardDeadline - now);
      const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<int64_t>(1, waitMs)), nullptr);
    }
  }
  // Removing an unfinished transfer closes its connection; a finished one stays
  // cached in the multi handle for the next call.
  curl_multi_remove_handle(multi, easy);
  return result;
}

// Called with the resolved address of every connection libcurl is about to make.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& ex = *static_cast<Exchange*>(user);
  if (refusedAddress(&address->addr, address->addrlen)) {
    ex.addressRefused = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::string originOf(std::string_view url) {
  const auto parsed = parseEndpointURL(url);
  if (!parsed) return std::string(url);
  std::string host = parsed->host;
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return parsed->scheme + "://" + host + ":" + std::to_string(parsed->effectivePort());
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

Slist makeList(const std::vector<std::string>& items) {
  curl_slist* list = nullptr;
  for (const std::string& item : items) list = curl_slist_append(list, item.c_str());
  return Slist(list);
}

}  // namespace

bool refusedAddress(const void* address, size_t length) {
  const auto* sa = static_cast<const sockaddr*>(address);
  if (sa->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* in = static_cast<const sockaddr_in*>(address);
    return linkLocalV4(reinterpret_cast<const unsigned char*>(&in->sin_addr));
  }
  if (sa->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* in6 = static_cast<const sockaddr_in6*>(address);
    const unsigned char* a = in6->sin6_addr.s6_addr;
    if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;  // fe80::/10
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) || nat64(a)) return linkLocalV4(a + 12);
    return metadataV6(a);
  }
  return false;
}

// One transfer: the easy handle and the multi handle that drives it. The multi
// keeps the connection cache, so the pair is pooled together.
struct Transport::Pair {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  explicit operator bool() const { return multi != nullptr && easy != nullptr; }
  void cleanup() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    easy = nullptr;
    multi = nullptr;
  }
};

struct Transport::Idle {
  Pair pair;
  std::string origin;
  SteadyClock::time_point since;
};

Transport::Transport(TransportOptions options) : options_(std::move(options)) {
  initCurlOnce();
  options_.concurrency = std::clamp(options_.concurrency, 1, 8);
  reaper_ = std::thread([this] { reapLoop(); });
}

Transport::~Transport() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  reaper_.join();
  closeIdle();
}

Transport::Pair Transport::acquire(const std::string& origin) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->origin != origin) continue;
      Pair pair = it->pair;
      idle_.erase(std::next(it).base());
      curl_easy_reset(pair.easy);  // options go; the multi keeps the connection
      return pair;
    }
  }
  Pair pair{curl_multi_init(), curl_easy_init()};
  if (!pair) {
    pair.cleanup();
    return Pair{};
  }
  curl_multi_setopt(pair.multi, CURLMOPT_MAXCONNECTS, 1L);
  return pair;
}

void Transport::release(Pair pair, const std::string& origin) {
  const size_t maxIdle = std::max<size_t>(options_.concurrency, 4);
  const size_t maxPerOrigin = options_.concurrency;
  Pair evicted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const size_t sameOrigin = std::count_if(
        idle_.begin(), idle_.end(), [&](const Idle& i) { return i.origin == origin; });
    if (sameOrigin >= maxPerOrigin) {
      evicted = pair;
    } else {
      if (idle_.size() >= maxIdle) {
        evicted = idle_.front().pair;
        idle_.erase(idle_.begin());
      }
      idle_.push_back(Idle{pair, origin, SteadyClock::now()});
    }
  }
  evicted.cleanup();
  wake_.notify_all();
}

void Transport::closeIdle() {
  std::vector<Idle> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    all.swap(idle_);
  }
  for (Idle& i : all) i.pair.cleanup();
}

void Transport::reapLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (idle_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const auto oldest = std::min_element(idle_.begin(), idle_.end(), [](const Idle& a, const Idle& b) {
                          return a.since < b.since;
                        })->since;
    if (wake_.wait_until(lock, oldest + options_.idleTimeout) == std::cv_status::no_timeout)
      continue;
    std::vector<Pair> expired;
    const auto now = SteadyClock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - it->since >= options_.idleTimeout) {
        expired.push_back(it->pair);
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    lock.unlock();
    for (Pair& pair : expired) pair.cleanup();
    lock.lock();
  }
}

TransportOutcome Transport::send(const OutgoingRequest& request, const CallContext& ctx,
                                 ResponseSink& sink) {
  const auto start = SteadyClock::now();
  switch (ctx.state(start)) {
    case CallContext::State::Cancelled:
      return TransportOutcome::Cancelled;
    case CallContext::State::DeadlinePassed:
      return TransportOutcome::DeadlinePassed;
    case CallContext::State::Live:
      break;
  }
  auto hardDeadline = start + options_.totalTimeout;
  if (const auto due = ctx.effectiveDeadline()) hardDeadline = std::min(hardDeadline, *due);
  Exchange ex{options_, ctx, sink, hardDeadline};

  const std::string origin = originOf(request.url);
  Pair pair = acquire(origin);
  if (!pair) return TransportOutcome::ConnectFailed;
  CURL* curl = pair.easy;

  const bool post = request.method != "GET";
  std::vector<std::string> headerLines = {"Expect:"};
  if (post) headerLines.push_back("Content-Type: application/json");
  if (!request.bearerToken.empty())
    headerLines.push_back("Authorization: Bearer " + request.bearerToken);
  const Slist headers = makeList(headerLines);
  const Slist connectTo = makeList(options_.connectTo);

  const auto leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(hardDeadline - start);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (post) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN,
                   std::max<long>(1, static_cast<long>(options_.idleTimeout.count() / 1000)));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(options_.connectTimeout, leftMs).count()) + 1);
  // A backstop only: the transfer loop ends the call at the deadline itself, so that
  // a time-out can be told apart from a connection that failed.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(leftMs.count()) + 1000);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &ex);
  if (connectTo) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo.get());
  if (!options_.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.caFile.c_str());

  const CURLcode rc = drive(pair.multi, curl, ex);
  // The lists die with this call: nothing in the pooled handle may point at them.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, nullptr);
  release(pair, origin);

  if (ex.cancelled) return TransportOutcome::Cancelled;
  if (ex.deadlinePassed) return TransportOutcome::DeadlinePassed;
  if (rc == CURLE_OK) {
    if (!ex.headDelivered) return TransportOutcome::ConnectFailed;
    return TransportOutcome::Completed;
  }
  if (ex.sinkStopped) return TransportOutcome::Stopped;
  if (rc == CURLE_OPERATION_TIMEDOUT && SteadyClock::now() >= hardDeadline)
    return TransportOutcome::DeadlinePassed;
  if (!ex.headDelivered)
    return ex.addressRefused ? TransportOutcome::AddressRefused : TransportOutcome::ConnectFailed;
  return TransportOutcome::ReadFailed;
}

}  // namespace tarn::ai
