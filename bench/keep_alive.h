// A keep-alive HTTP/1.1 connection to the server on loopback, as a browser keeps
// one, for benchmarks that must not pay a new connection per request.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "bench_util.h"

inline int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One keep-alive HTTP/1.1 connection, as a browser keeps one.
class KeepAlive {
 public:
  // extraHeaders: whole header lines, each ending in "\r\n", sent with every request.
  KeepAlive(int port, std::string cookie, std::string extraHeaders = "")
      : fd_(connectLoopback(port)),
        cookie_(std::move(cookie)),
        extraHeaders_(std::move(extraHeaders)) {}
  ~KeepAlive() { ::close(fd_); }

  // Sends the request and reads the whole reply; returns the status and fills body.
  int request(const std::string& method, const std::string& target, const std::string& payload,
              std::string& body) {
    std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
                      cookie_ + "\r\n" + extraHeaders_;
    if (method == "POST")
      out += "Content-Type: application/json\r\nContent-Length: " +
             std::to_string(payload.size()) + "\r\n";
    out += "\r\n" + payload;
    if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
      fail("send");
    size_t headEnd;
    while ((headEnd = buf_.find("\r\n\r\n")) == std::string::npos) more();
    const std::string head = buf_.substr(0, headEnd);
    buf_.erase(0, headEnd + 4);
    const int status = std::stoi(head.substr(9, 3));
    if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
      body = readChunked();
      return status;
    }
    const size_t cl = head.find("Content-Length: ");
    if (cl == std::string::npos) fail("reply without Content-Length: " + head);
    const size_t length = std::stoul(head.substr(cl + 16));
    while (buf_.size() < length) more();
    body = buf_.substr(0, length);
    buf_.erase(0, length);
    return status;
  }

 private:
  // A chunked body: hexadecimal sizes, each chunk followed by CRLF, ended by size 0.
  std::string readChunked() {
    std::string body;
    for (;;) {
      size_t lineEnd;
      while ((lineEnd = buf_.find("\r\n")) == std::string::npos) more();
      const size_t size = std::stoul(buf_.substr(0, lineEnd), nullptr, 16);
      buf_.erase(0, lineEnd + 2);
      while (buf_.size() < size + 2) more();
      body.append(buf_, 0, size);
      buf_.erase(0, size + 2);
      if (size == 0) return body;
    }
  }

  void more() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) fail("connection closed");
    buf_.append(chunk, static_cast<size_t>(n));
  }

  int fd_;
  std::string cookie_;
  std::string extraHeaders_;
  std::string buf_;
};
