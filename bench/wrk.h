// Requests per second of one path, measured by wrk on loopback (two threads, 16
// connections, 4 seconds). 0 when wrk failed or saw any reply that was not 2xx, since
// the figure would then measure something else (a 401, say).
#pragma once

#include <cstdio>
#include <regex>
#include <string>

inline double wrkRate(int port, const std::string& path, const std::string& header) {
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
  if (out.find("Non-2xx") != std::string::npos) {
    std::fprintf(stderr, "wrk saw error replies for %s:\n%s\n", path.c_str(), out.c_str());
    return 0;
  }
  return std::stod(m[1]);
}
