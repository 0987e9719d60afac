// Static-file throughput of the real server beside a bare Beast "hello" server (the
// floor), both measured with wrk on loopback in the same run; start-up time to the
// first served request on an empty database; idle resident memory.
//
//   bench static_css_gzip   RATE req/s ratio R   (R = floor rate / measured rate)
//   bench manifest_json     RATE req/s ratio R
//   bench startup_first_request MS ms
//   bench idle_rss          KIB KiB
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "support/http_client.h"
#include "support/tarn_process.h"
#include "support/temp_dir.h"
#include "wrk.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// The floor: the smallest Beast server of the same shape as Tarn's (a thread per
// connection, keep-alive), answering a fixed body.
class HelloServer {
 public:
  HelloServer() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~HelloServer() {
    stopping_ = true;
    // Closing alone does not wake a thread blocked in accept(); shutting the socket
    // down does.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  void acceptLoop() {
    while (!stopping_) {
      boost::system::error_code ec;
      tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      std::thread(&HelloServer::session, std::move(socket)).detach();
    }
  }
  static void session(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    socket.set_option(tcp::no_delay(true));
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(socket, buffer, req, ec);
      if (ec) return;
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = "hello, world\n";
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec || !res.keep_alive()) return;
    }
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

long rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace

int main() {
  tarn::testing::TempDir dir;
  std::map<std::string, std::string> env{{"TARN_PASSWORD", "bench-password"},
                                         {"TARN_DIR", dir.file("notes")},
                                         {"TARN_DB", dir.file("tarn.db")},
                                         {"PORT", "0"},
                                         {"TARN_NO_BROWSER", "1"}};
  auto started = std::chrono::steady_clock::now();
  tarn::testing::TarnProcess tarn(env);
  auto port = tarn.waitForPort();
  if (!port) {
    std::fprintf(stderr, "tarn did not start: %s\n", tarn.output().c_str());
    return 1;
  }
  tarn::testing::HttpClient client(*port);
  while (client.get("/").status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double startupMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();

  std::this_thread::sleep_for(std::chrono::seconds(1));
  long idle = rssKiB(tarn.pid());

  HelloServer floor;
  double floorRate = wrkRate(floor.port(), "/", "");
  double css = wrkRate(*port, "/style.css", "Accept-Encoding: gzip");
  double manifest = wrkRate(*port, "/manifest.json", "");

  std::printf("bench static_css_gzip %.0f req/s ratio %.2f\n", css, css > 0 ? floorRate / css : 0);
  std::printf("bench manifest_json %.0f req/s ratio %.2f\n", manifest,
              manifest > 0 ? floorRate / manifest : 0);
  std::printf("bench hello_floor %.0f req/s\n", floorRate);
  std::printf("bench startup_first_request %.1f ms\n", startupMs);
  std::printf("bench idle_rss %ld KiB\n", idle);
  std::fflush(stdout);
  return 0;
}
