// The floor for HTTP figures: a bare asynchronous Beast server that answers every
// request on a kept-alive connection with the same fixed bytes, on as many I/O threads
// as Tarn uses. Given Tarn's own reply to a request, it measures what serving those
// bytes costs with nothing else in the way: no routing, guards, database or handler.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class FloorServer {
 public:
  explicit FloorServer(std::string reply, int threads = 2)
      : reply_(std::make_shared<const std::string>(std::move(reply))),
        acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~FloorServer() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

  // A raw reply made reusable on a kept-alive connection: its "Connection: close"
  // line (the test client asks for one) is dropped.
  static std::string keepAliveReply(std::string raw) {
    const std::string closeLine = "Connection: close\r\n";
    if (auto at = raw.find(closeLine); at != std::string::npos) raw.erase(at, closeLine.size());
    return raw;
  }

 private:
  using tcp = boost::asio::ip::tcp;

  struct Session : std::enable_shared_from_this<Session> {
    Session(tcp::socket s, std::shared_ptr<const std::string> r)
        : socket(std::move(s)), reply(std::move(r)) {}
    void read() {
      request = {};
      boost::beast::http::async_read(
          socket, buffer, request,
          [self = shared_from_this()](boost::system::error_code ec, size_t) {
            if (ec) return;
            boost::asio::async_write(self->socket, boost::asio::buffer(*self->reply),
                                     [self](boost::system::error_code ec, size_t) {
                                       if (!ec) self->read();
                                     });
          });
    }
    tcp::socket socket;
    std::shared_ptr<const std::string> reply;
    boost::beast::flat_buffer buffer;
    boost::beast::http::request<boost::beast::http::string_body> request;
  };

  void accept() {
    acceptor_.async_accept(boost::asio::make_strand(ioc_),
                           [this](boost::system::error_code ec, tcp::socket socket) {
                             if (!ec) {
                               socket.set_option(tcp::no_delay(true));
                               std::make_shared<Session>(std::move(socket), reply_)->read();
                             }
                             accept();
                           });
  }

  std::shared_ptr<const std::string> reply_;
  boost::asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};
