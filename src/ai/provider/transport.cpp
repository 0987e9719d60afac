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

bool linkLocalV4(const unsigned char* a) { return a[0] == 169 && a[1] == 254; }

// The state of one POST, reached from libcurl's callbacks.
struct Exchange {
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

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& ex = *static_cast<Exchange*>(user);
  const auto now = SteadyClock::now();
  switch (ex.ctx.state(now)) {
    case CallContext::State::Cancelled:
      ex.cancelled = true;
      return 1;
    case CallContext::State::DeadlinePassed:
      ex.deadlinePassed = true;
      return 1;
    case CallContext::State::Live:
      break;
  }
  if (now >= ex.hardDeadline) {
    ex.deadlinePassed = true;
    return 1;
  }
  return 0;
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
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return linkLocalV4(a + 12);
    return false;
  }
  return false;
}

struct Transport::Idle {
  CURL* handle = nullptr;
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

void* Transport::acquire(const std::string& origin) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->origin != origin) continue;
      CURL* handle = it->handle;
      idle_.erase(std::next(it).base());
      curl_easy_reset(handle);  // options go; the connection stays
      return handle;
    }
  }
  return curl_easy_init();
}

void Transport::release(void* handle, const std::string& origin) {
  const size_t maxIdle = std::max<size_t>(options_.concurrency, 4);
  const size_t maxPerOrigin = options_.concurrency;
  CURL* evicted = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const size_t sameOrigin = std::count_if(
        idle_.begin(), idle_.end(), [&](const Idle& i) { return i.origin == origin; });
    if (sameOrigin >= maxPerOrigin) {
      evicted = static_cast<CURL*>(handle);
    } else {
      if (idle_.size() >= maxIdle) {
        evicted = idle_.front().handle;
        idle_.erase(idle_.begin());
      }
      idle_.push_back(Idle{static_cast<CURL*>(handle), origin, SteadyClock::now()});
    }
  }
  if (evicted) curl_easy_cleanup(evicted);
  wake_.notify_all();
}

void Transport::closeIdle() {
  std::vector<Idle> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    all.swap(idle_);
  }
  for (Idle& i : all) curl_easy_cleanup(i.handle);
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
    std::vector<CURL*> expired;
    const auto now = SteadyClock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - it->since >= options_.idleTimeout) {
        expired.push_back(it->handle);
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    lock.unlock();
    for (CURL* handle : expired) curl_easy_cleanup(handle);
    lock.lock();
  }
}

TransportOutcome Transport::post(const PostRequest& request, const CallContext& ctx,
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
  if (ctx.deadline) hardDeadline = std::min(hardDeadline, *ctx.deadline);
  Exchange ex{options_, ctx, sink, hardDeadline};

  const std::string origin = originOf(request.url);
  CURL* curl = static_cast<CURL*>(acquire(origin));
  if (curl == nullptr) return TransportOutcome::ConnectFailed;

  std::vector<std::string> headerLines = {"Content-Type: application/json", "Expect:"};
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
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN,
                   std::max<long>(1, static_cast<long>(options_.idleTimeout.count() / 1000)));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(options_.connectTimeout, leftMs).count()) + 1);
  // A backstop only: the progress callback ends the call at the deadline itself, so
  // that a time-out can be told apart from a connection that failed.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(leftMs.count()) + 1000);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &ex);
  if (connectTo) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo.get());
  if (!options_.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.caFile.c_str());

  const CURLcode rc = curl_easy_perform(curl);
  // The lists die with this call: nothing in the pooled handle may point at them.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, nullptr);
  release(curl, origin);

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
