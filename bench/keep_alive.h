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
  KeepAlive(int port, std::string cookie)
      : fd_(connectLoopback(port)), cookie_(std::move(cookie)) {}
  ~KeepAlive() { ::close(fd_); }

  // Sends the request and reads the whole reply; returns the status and fills body.
  int request(const std::string& method, const std::string& target, const std::string& payload,
              std::string& body) {
    std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
                      cookie_ + "\r\n";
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
    const size_t cl = head.find("Content-Length: ");
    if (cl == std::string::npos) fail("reply without Content-Length: " + head);
    const size_t length = std::stoul(head.substr(cl + 16));
    while (buf_.size() < length) more();
    body = buf_.substr(0, length);
    buf_.erase(0, length);
    return status;
  }

 private:
  void more() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) fail("connection closed");
    buf_.append(chunk, static_cast<size_t>(n));
  }

  int fd_;
  std::string cookie_;
  std::string buf_;
};
