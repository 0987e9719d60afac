// Tarn behind a real TLS-terminating reverse proxy (Debian's nginx, started on a free
// loopback port with a throw-away certificate), with the configuration the README
// gives: a browser-like client signs in, saves a note and follows the event stream
// through the proxy. Without the forwarded scheme the cross-origin guard would refuse
// the writes, so this is what proves the README's configuration right.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "support/http_client.h"
#include "support/tarn_process.h"
#include "support/temp_dir.h"

namespace tarn::testing {
namespace {

using namespace std::chrono_literals;

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// The server block of the README, pointed at this test's ports and files.
std::string nginxConfig(const TempDir& dir, int proxyPort, int tarnPort) {
  return "worker_processes 1;\n"
         "error_log " +
         dir.file("nginx-error.log") +
         ";\n"
         "pid " +
         dir.file("nginx.pid") +
         ";\n"
         "events { worker_connections 64; }\n"
         "http {\n"
         "  access_log off;\n"
         "  client_body_temp_path " +
         dir.file("body") +
         ";\n"
         "  proxy_temp_path " +
         dir.file("proxy") +
         ";\n"
         "  fastcgi_temp_path " +
         dir.file("fastcgi") +
         ";\n"
         "  uwsgi_temp_path " +
         dir.file("uwsgi") +
         ";\n"
         "  scgi_temp_path " +
         dir.file("scgi") +
         ";\n"
         "  server {\n"
         "    listen 127.0.0.1:" +
         std::to_string(proxyPort) +
         " ssl;\n"
         "    ssl_certificate " +
         dir.file("cert.pem") +
         ";\n"
         "    ssl_certificate_key " +
         dir.file("key.pem") +
         ";\n"
         "    client_max_body_size 8m;\n"
         "    location / {\n"
         "      proxy_pass http://127.0.0.1:" +
         std::to_string(tarnPort) +
         ";\n"
         "      proxy_http_version 1.1;\n"
         "      proxy_set_header Host $http_host;\n"
         "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
         "      proxy_set_header X-Forwarded-Proto $scheme;\n"
         "      proxy_set_header Connection \"\";\n"
         "      proxy_buffering off;\n"
         "      proxy_read_timeout 1h;\n"
         "    }\n"
         "  }\n"
         "}\n";
}

class Nginx {
 public:
  Nginx(const std::string& config) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/sbin/nginx", "nginx", "-c", config.c_str(), "-g", "daemon off;",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Nginx() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

TEST(ReverseProxy, SignInSaveAndEventsThroughATLSProxy) {
  if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  TempDir dir;
  TarnProcess tarn({{"TARN_PASSWORD", "proxy test password 1"},
                    {"TARN_DIR", dir.file("notes")},
                    {"TARN_DB", dir.file("tarn.db")},
                    {"TARN_TRUST_PROXY", "1"},
                    {"PORT", "0"},
                    {"TARN_NO_BROWSER", "1"}});
  auto tarnPort = tarn.waitForPort();
  ASSERT_TRUE(tarnPort) << tarn.output();

  std::string certOut =
      run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
          dir.file("key.pem") + " -out " + dir.file("cert.pem"));
  ASSERT_EQ(::access(dir.file("cert.pem").c_str(), R_OK), 0) << certOut;
  const int proxyPort = freePort();
  { std::ofstream(dir.file("nginx.conf")) << nginxConfig(dir, proxyPort, *tarnPort); }
  Nginx nginx(dir.file("nginx.conf"));
  const std::string origin = "https://127.0.0.1:" + std::to_string(proxyPort);
  // A browser sends these on every write; curl does not, so they are added.
  const std::string curl = "curl -sk --max-time 10 -b " + dir.file("cookies") + " -c " +
                           dir.file("cookies") + " -H 'Origin: " + origin +
                           "' -H 'Sec-Fetch-Site: same-origin' ";
  std::string reply;
  for (int i = 0; i < 50; ++i) {  // nginx needs a moment to listen
    reply = run(curl + origin + "/manifest.json");
    if (reply.find("\"name\"") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(reply.find("\"name\""), std::string::npos) << reply;

  reply =
      run(curl +
          "-i -H 'Content-Type: application/json' -d '{\"password\":\"proxy test password 1\"}' " +
          origin + "/api/login");
  ASSERT_NE(reply.find("HTTP/1.1 200"), std::string::npos) << reply;
  // Behind TLS the cookies are marked Secure.
  EXPECT_NE(reply.find("Secure"), std::string::npos) << reply;

  // Follow the event stream while a note is saved.
  std::string events;
  std::thread follower([&] { events = run(curl + "-N --max-time 4 " + origin + "/api/events"); });
  std::this_thread::sleep_for(1s);
  reply = run(curl +
              "-H 'Content-Type: application/json' -d '{\"title\":\"Through the "
              "proxy\",\"content\":\"hello\"}' " +
              origin + "/api/notes");
  EXPECT_NE(reply.find("\"id\""), std::string::npos) << reply;
  follower.join();
  EXPECT_NE(events.find("event: server"), std::string::npos) << events;
  EXPECT_NE(events.find("event: change"), std::string::npos) << events;

  reply = run(curl + origin + "/api/notes");
  EXPECT_NE(reply.find("Through the proxy"), std::string::npos) << reply;
}

}  // namespace
}  // namespace tarn::testing
