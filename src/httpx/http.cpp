/*
 * Looks up header fields, query parameters and cookies in a request, and supplies the reply
 * helpers that need no connection. Lookups scan the stored text on each call and return copies, so
 * results outlive the request. Query values are percent-decoded through unescape, while cookie
 * values are taken as sent. The default ResponseWriter::stream drives a source on the calling
 * thread, alternating between asking for a piece, sending it and sleeping on a WakeSignal.
 */
#include "httpx/http.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>

#include "base/text.h"

namespace tarn::httpx {

// Header names are ASCII, so folding needs no locale; this runs for every header
// lookup of every request.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    // Only A to Z fold: 'K' (75) becomes 'k' (107), while '@' (64) and '`' (96) stay different
    // although they too are 32 apart.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (equalFold(k, name)) return v;
  // An absent field and one with an empty value look the same here; has() tells them apart.
  return {};
}

bool Headers::has(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (equalFold(k, name)) return true;
  return false;
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (equalFold(k, name)) out.push_back(v);
  return out;
}

void Headers::set(std::string_view name, std::string_view value) {
  // Removing first drops duplicates in any letter case; the new value then goes to the end of the
  // field order.
  remove(name);
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalFold(f.first, name); });
}

std::optional<std::string> unescape(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both hex digits must be present: "%41" passes with i = 0 and size 3, while "%4" fails the
      // whole text.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F", hi is 2 and lo is 15, giving 47, which is '/'. The decoded byte is not scanned
      // again, so "%2541" becomes "%41".
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Request::pathParam(const std::string& name) const {
  auto it = pathParams.find(name);
  return it == pathParams.end() ? std::string() : it->second;
}

namespace {
// Calls fn(key, value) for each decoded "key=value" pair of the raw query until fn
// returns true.
template <typename Fn>
void forEachQueryPair(std::string_view raw, Fn fn) {
  size_t pos = 0;
  // The last pair sets pos to size + 1, which ends the loop. At pos == size, as after a trailing
  // '&', substr is still valid and gives an empty pair, which is skipped.
  while (pos <= raw.size()) {
    size_t amp = raw.find('&', pos);
    if (amp == std::string_view::npos) amp = raw.size();
    std::string_view pair = raw.substr(pos, amp - pos);
    pos = amp + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), true);
    // A key without '=' counts as present with an empty value, so hasQuery finds "flag" in
    // "a=1&flag".
    auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                              : unescape(pair.substr(eq + 1), true);
    // A malformed escape drops only its own pair; later pairs are still looked at.
    if (!key || !value) continue;
    if (fn(*key, *value)) return;
  }
}
}  // namespace

std::string Request::query(std::string_view name) const {
  std::string found;
  forEachQueryPair(rawQuery, [&](const std::string& k, const std::string& v) {
    if (k != name) return false;
    found = v;
    return true;
  });
  return found;
}

bool Request::hasQuery(std::string_view name) const {
  bool found = false;
  forEachQueryPair(rawQuery, [&](const std::string& k, const std::string&) {
    found = k == name;
    return found;
  });
  return found;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (const std::string& line : headers.values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      part = trimSpacesAndTabs(part);
      // Splitting at the first '=' keeps later ones in the value: "t=ab==" gives "ab==". Names are
      // compared with case, unlike header names.
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      // One pair of surrounding quotes is removed; the size check keeps a lone '"' from counting
      // as both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

Result<std::string> Request::readBody(int64_t limit) const {
  // A request without a body source reads as an empty body, not as an error, and a negative limit
  // counts as 0.
  if (!body) return std::string();
  return body->readAll(limit < 0 ? 0 : limit);
}

namespace {

// Wake-ups of a source driven on the caller's thread. Shared with the source's wake
// function, which may outlive the call (a publisher holding it).
struct WakeSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;

  void wake() {
    {
      std::lock_guard<std::mutex> lock(mu);
      // The flag remembers a wake that comes while nobody waits, such as during next(), so the
      // following wait returns at once. Several wakes before a wait merge into one.
      woken = true;
    }
    cv.notify_all();
  }
  void waitUntil(SteadyTime deadline) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_until(lock, deadline, [&] { return woken; });
    // Cleared under the lock and before the source is asked again, so a wake arriving after this
    // point triggers another round.
    woken = false;
  }
};

}  // namespace

Status ResponseWriter::stream(std::shared_ptr<StreamSource> source) {
  auto signal = std::make_shared<WakeSignal>();
  source->start([signal] { signal->wake(); });
  Status result = okStatus();
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    StreamSource::Piece piece = source->next(now);
    if (!piece.data.empty()) {
      // Each piece gets a fresh deadline, counted from before next() was called, so a long stream
      // is not cut off by the response's default deadline.
      setWriteDeadline(now + source->writeWindow());
      result = write(piece.data);
      if (result.ok()) result = flush();
      if (!result.ok()) break;
    }
    // Checked after the write, because the last piece may carry data too.
    if (piece.end) break;
    // Bounded so that a far-away wake time never overflows the wait's clock.
    signal->waitUntil(std::min(piece.wakeAt, now + std::chrono::hours(1)));
  }
  // Reached both when the source ends and when a write fails, so stop() follows the last next() in
  // either case.
  source->stop();
  return result;
}

void writePlainError(ResponseWriter& w, int status, std::string_view message) {
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.headers().set("X-Content-Type-Options", "nosniff");
  // A length set earlier for another body would not match this message.
  w.headers().remove("Content-Length");
  w.writeHeader(status);
  std::string body(message);
  body.push_back('\n');
  (void)w.write(body);
}

std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 423: return "Locked";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Codes not listed give an empty phrase, so callers must cope with "".
    default: return "";
  }
}

}  // namespace tarn::httpx
