/*
 * A small blocking HTTP/1.1 client for a server on the loopback address. get and post fill in a
 * request and pass it to send, which opens a new connection, writes the request, reads until the
 * server closes or time runs out, and hands the bytes to parseResponse. Asking for "Connection:
 * close" is what lets the end of the stream mark the end of the reply. A failed connection gives
 * an empty response rather than an exception. Compressed bodies are left as they are; gunzip is a
 * separate step for the caller.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cstring>
#include <stdexcept>

namespace tarn::testing {

namespace {

// Header names ignore case. The casts are needed because tolower is undefined for negative char
// values.
bool sameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Joins the chunks by following their hexadecimal sizes. For "5\r\nhello\r\n0\r\n\r\n" the size is
// 5, the data starts at 3, and the next size line is at 3 + 5 + 2 = 10, where 0 ends the loop. A
// body cut off inside a chunk yields the part that arrived.
std::string dechunk(const std::string& body) {
  std::string out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t eol = body.find("\r\n", pos);
    if (eol == std::string::npos) break;
    size_t size = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
    pos = eol + 2;
    if (size == 0) break;
    out += body.substr(pos, size);
    pos += size + 2;
  }
  return out;
}

}  // namespace

// Returns the first match. A missing header and an empty one both give ""; hasHeader tells them
// apart.
std::string HttpResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (sameName(k, name)) return v;
  return {};
}

// Keeps repeated headers apart and in order, as needed for Set-Cookie.
std::vector<std::string> HttpResponse::headerValues(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (sameName(k, name)) out.push_back(v);
  return out;
}

bool HttpResponse::hasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (sameName(k, name)) return true;
  return false;
}

HttpResponse parseResponse(const std::string& raw) {
  HttpResponse resp;
  resp.raw = raw;
  size_t start = 0;
  // Skip interim 1xx replies.
  for (;;) {
    size_t headEnd = raw.find("\r\n\r\n", start);
    // Without a complete header block only raw is filled in, so a test can still look at what
    // arrived.
    if (headEnd == std::string::npos) return resp;
    std::string head = raw.substr(start, headEnd - start);
    size_t lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    size_t sp = statusLine.find(' ');
    // For "HTTP/1.1 200 OK" the number is read after the first space and atoi stops at the next
    // one. A line without a space counts as 0.
    int status = sp == std::string::npos ? 0 : std::atoi(statusLine.c_str() + sp + 1);
    if (status >= 100 && status < 200) {
      // Interim replies have no body, so the next status line follows directly after the blank
      // line.
      start = headEnd + 4;
      continue;
    }
    resp.status = status;
    // A reply with a status line and no headers has no line break in head; starting at its end
    // skips the loop.
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t eol = head.find("\r\n", pos);
      // The last header has no line break of its own, because head was cut before the blank line.
      if (eol == std::string::npos) eol = head.size();
      std::string line = head.substr(pos, eol - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        // Splitting at the first colon leaves later ones in the value, as in a URL or a time.
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        resp.headers.emplace_back(line.substr(0, colon), value);
      }
      pos = eol + 2;
    }
    // Everything after the headers is the body; Content-Length is not consulted, so a mismatch
    // stays visible to the test.
    std::string body = raw.substr(headEnd + 4);
    resp.chunked = sameName(resp.header("Transfer-Encoding"), "chunked");
    resp.body = resp.chunked ? dechunk(body) : body;
    return resp;
  }
}

std::string gunzip(const std::string& compressed) {
  z_stream zs{};
  // 15 asks for the largest window, and adding 16 makes zlib accept only the gzip format.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return {};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  zs.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Truncated input ends here too: with nothing left to read, inflate reports a buffer error,
    // and the result is empty rather than partial.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return {};
    }
    // The space used in buf is what this round produced.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// The caller owns the returned descriptor and has to close it. On failure it is closed here before
// the throw.
int HttpClient::connectRaw() const {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  int one = 1;
  // Sends small writes at once instead of holding them back to be merged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

HttpResponse HttpClient::send(const HttpRequest& request, std::chrono::milliseconds timeout) const {
  int fd = -1;
  try {
    fd = connectRaw();
  } catch (const std::runtime_error&) {
    return HttpResponse{};  // status 0: nobody listening (a killed server, say)
  }
  std::string out = request.method + " " + request.target + " HTTP/1.1\r\n";
  out += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  out += "Connection: close\r\n";
  bool hasLength = false;
  for (const auto& [k, v] : request.headers) {
    out += k + ": " + v + "\r\n";
    // A caller's own framing header suppresses the computed one, so a test can send a length that
    // differs from the body.
    if (sameName(k, "Content-Length") || sameName(k, "Transfer-Encoding")) hasLength = true;
  }
  if (!cookies.empty()) out += "Cookie: " + cookies + "\r\n";
  // POST, PUT and PATCH announce a length of 0 even without a body; other methods announce one
  // only if there is a body.
  if (!hasLength && (!request.body.empty() || request.method == "POST" ||
                     request.method == "PUT" || request.method == "PATCH"))
    out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  out += "\r\n";
  // With sendBody off, the headers still announce the full length but the body is held back.
  if (request.sendBody) out += request.body;
  size_t sent = 0;
  while (sent < out.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process. After such an error the reply is still read, since the server
    // may have answered before closing.
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[65536];
  // The time limit starts after the request is written and covers the whole reply, not each read.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // On a timeout the loop ends and whatever has arrived is parsed, so a reply with complete
    // headers keeps its status.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return parseResponse(raw);
}

HttpResponse HttpClient::get(const std::string& target,
                             std::vector<std::pair<std::string, std::string>> headers) const {
  HttpRequest req;
  req.target = target;
  req.headers = std::move(headers);
  return send(req);
}

// No Content-Type is added; a caller that needs one passes it in headers.
HttpResponse HttpClient::post(const std::string& target, const std::string& body,
                              std::vector<std::pair<std::string, std::string>> headers) const {
  HttpRequest req;
  req.method = "POST";
  req.target = target;
  req.body = body;
  req.headers = std::move(headers);
  return send(req);
}

}  // namespace tarn::testing
