// Helpers shared by the notes, feed and event-stream tests: a signed-in client, JSON
// replies, and a minimal Server-Sent Events reader over a raw loopback socket (the
// reply head, chunked framing and event blocks decoded by hand, so the tests see
// exactly what the server wrote).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httpx/json.h"
#include "support/test_server.h"

namespace tarn::testing {

inline Json jsonOf(const HttpResponse& r) {
  auto parsed = json::parse(r.body);
  return parsed.ok() ? *parsed : Json("<not json: " + r.body + ">");
}

// A refusal: its status, its code and, when given, its message.
inline void expectError(const HttpResponse& r, int status, const std::string& code,
                        const std::string& message = "") {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(jsonOf(r).value("code", ""), code) << r.body;
  if (!message.empty()) {
    EXPECT_EQ(jsonOf(r).value("error", ""), message);
  }
}

// Makes the server's fault point fail (TARN_FAULT_FAIL) while it lives; a server started
// in its lifetime inherits the setting.
class ScopedFaultFail {
 public:
  explicit ScopedFaultFail(const char* point) { ::setenv("TARN_FAULT_FAIL", point, 1); }
  ~ScopedFaultFail() { ::unsetenv("TARN_FAULT_FAIL"); }
  ScopedFaultFail(const ScopedFaultFail&) = delete;
  ScopedFaultFail& operator=(const ScopedFaultFail&) = delete;
};

inline std::string cookieFrom(const HttpResponse& r, const std::string& name) {
  for (const auto& line : r.headerValues("Set-Cookie")) {
    if (line.rfind(name + "=", 0) != 0) continue;
    std::string value = line.substr(name.size() + 1);
    return value.substr(0, value.find(';'));
  }
  return {};
}

// A client carrying the session cookie of a fresh sign-in.
inline HttpClient signedInClient(TestServer& server) {
  HttpClient client = server.client();
  auto r = client.post("/api/login", Json{{"password", server.options().password}}.dump(),
                       {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 200) << r.body;
  client.cookies = "session=" + cookieFrom(r, "session");
  return client;
}

inline HttpResponse sendJSON(const HttpClient& client, const std::string& method,
                             const std::string& target, const std::string& body) {
  HttpRequest req;
  req.method = method;
  req.target = target;
  req.body = body;
  req.headers = {{"Content-Type", "application/json"}};
  return client.send(req);
}

inline HttpResponse saveNote(const HttpClient& client, const Json& body) {
  return sendJSON(client, "POST", "/api/notes", body.dump());
}

inline HttpResponse deleteNote(const HttpClient& client, const std::string& id,
                               const std::string& query) {
  HttpRequest req;
  req.method = "DELETE";
  req.target = "/api/notes/" + id + query;
  return client.send(req);
}

struct SSEEvent {
  std::string event;  // "" for a block without an event line (the retry block)
  std::string data;
  std::string retry;
};

// One open GET /api/events. Reads lazily; every wait is bounded.
class SSEStream {
 public:
  // receiveBuffer > 0 shrinks the socket's receive buffer (a client that stops
  // reading then fills up quickly).
  SSEStream(const HttpClient& client, int receiveBuffer = 0) {
    fd_ = client.connectRaw();
    if (receiveBuffer > 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    std::string req =
        "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n";
    if (!client.cookies.empty()) req += "Cookie: " + client.cookies + "\r\n";
    req += "\r\n";
    (void)::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~SSEStream() { close(); }
  SSEStream(const SSEStream&) = delete;
  SSEStream& operator=(const SSEStream&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The reply head (status line and headers); empty when none came in time.
  std::string head(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!headDone_ && fill(deadline)) {
    }
    return head_;
  }
  int status() {
    std::string h = head();
    return h.size() > 12 ? std::stoi(h.substr(9, 3)) : 0;
  }
  // The body received so far when the head was not an event stream.
  std::string rawBody() const { return body_; }

  // The next event block; nothing on time-out or end of stream.
  std::optional<SSEEvent> next(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    head(timeout);
    for (;;) {
      size_t end = body_.find("\n\n");
      if (end != std::string::npos) {
        std::string block = body_.substr(0, end);
        body_.erase(0, end + 2);
        return parseBlock(block);
      }
      if (!fill(deadline)) return std::nullopt;
    }
  }
  // The next event with that name, skipping others (heartbeats).
  std::optional<SSEEvent> nextNamed(const std::string& name,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto e = next(left);
      if (!e) return std::nullopt;
      if (e->event == name) return e;
    }
  }
  // Whether the server ended the reply (terminal chunk or connection closed) in time.
  bool endsWithin(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended_) {
      if (!fill(deadline) && !ended_) return false;
    }
    return true;
  }

 private:
  static SSEEvent parseBlock(const std::string& block) {
    SSEEvent e;
    size_t start = 0;
    while (start <= block.size()) {
      size_t nl = block.find('\n', start);
      if (nl == std::string::npos) nl = block.size();
      std::string line = block.substr(start, nl - start);
      if (line.rfind("event: ", 0) == 0) e.event = line.substr(7);
      if (line.rfind("data: ", 0) == 0) e.data = line.substr(6);
      if (line.rfind("retry: ", 0) == 0) e.retry = line.substr(7);
      start = nl + 1;
    }
    return e;
  }

  // Reads more bytes and decodes what it can; false on time-out or end.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0 || ended_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[8192];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    raw_.append(buf, static_cast<size_t>(n));
    decode();
    return true;
  }

  void decode() {
    if (!headDone_) {
      size_t end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      head_ = raw_.substr(0, end + 2);
      raw_.erase(0, end + 4);
      headDone_ = true;
      chunked_ = head_.find("Transfer-Encoding: chunked") != std::string::npos ||
                 head_.find("transfer-encoding: chunked") != std::string::npos;
    }
    if (!chunked_) {
      body_ += raw_;
      raw_.clear();
      return;
    }
    for (;;) {
      size_t line = raw_.find("\r\n");
      if (line == std::string::npos) return;
      size_t size = std::stoul(raw_.substr(0, line), nullptr, 16);
      if (size == 0) {
        ended_ = true;
        return;
      }
      if (raw_.size() < line + 2 + size + 2) return;
      body_ += raw_.substr(line + 2, size);
      raw_.erase(0, line + 2 + size + 2);
    }
  }

  int fd_ = -1;
  std::string raw_;
  std::string head_;
  std::string body_;
  bool headDone_ = false;
  bool chunked_ = false;
  bool ended_ = false;
};

}  // namespace tarn::testing
