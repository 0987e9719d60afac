// Authenticated request throughput: GET /api/check with a session cookie (a session
// lookup and the renewal check on every request) beside a static file from the same
// server in the same run, both measured with wrk on loopback.
//
//   bench static_css_gzip_ref   RATE req/s
//   bench api_check_session     RATE req/s ratio R   (R = check rate / static rate)
#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "support/http_client.h"
#include "support/tarn_process.h"
#include "support/temp_dir.h"

namespace {

double wrkRate(int port, const std::string& path, const std::string& header) {
  std::string cmd = "wrk -t2 -c16 -d4s ";
  if (!header.empty()) cmd += "-H '" + header + "' ";
  cmd += "http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return 0;
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  pclose(pipe);
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    std::fprintf(stderr, "wrk failed: %s\n", out.c_str());
    return 0;
  }
  // Any non-2xx reply means the figure measured something else (a 401, say).
  if (out.find("Non-2xx") != std::string::npos) {
    std::fprintf(stderr, "wrk saw error replies for %s:\n%s\n", path.c_str(), out.c_str());
    return 0;
  }
  return std::stod(m[1]);
}

std::string sessionCookie(const tarn::testing::HttpResponse& r) {
  for (const auto& line : r.headerValues("Set-Cookie")) {
    if (line.rfind("session=", 0) != 0) continue;
    return line.substr(0, line.find(';'));
  }
  return {};
}

}  // namespace

int main() {
  tarn::testing::TempDir dir;
  const std::string password = "bench-password";
  std::map<std::string, std::string> env{{"TARN_PASSWORD", password},
                                         {"TARN_DIR", dir.file("notes")},
                                         {"TARN_DB", dir.file("tarn.db")},
                                         {"PORT", "0"},
                                         {"TARN_NO_BROWSER", "1"}};
  tarn::testing::TarnProcess tarn(env);
  auto port = tarn.waitForPort();
  if (!port) {
    std::fprintf(stderr, "tarn did not start: %s\n", tarn.output().c_str());
    return 1;
  }
  tarn::testing::HttpClient client(*port);
  auto login = client.post("/api/login", R"({"password":")" + password + R"("})");
  const std::string cookie = sessionCookie(login);
  if (login.status != 200 || cookie.empty()) {
    std::fprintf(stderr, "login failed: %d %s\n", login.status, login.body.c_str());
    return 1;
  }

  const double css = wrkRate(*port, "/style.css", "Accept-Encoding: gzip");
  const double check = wrkRate(*port, "/api/check", "Cookie: " + cookie);
  std::printf("bench static_css_gzip_ref %.0f req/s\n", css);
  std::printf("bench api_check_session %.0f req/s ratio %.2f\n", check, css > 0 ? check / css : 0);
  return check > 0 && css > 0 ? 0 : 1;
}
