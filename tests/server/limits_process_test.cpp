// The real binary under operating-system limits an attacker (or a service manager)
// can push it against: a small descriptor limit and a small thread limit. Hundreds of
// connections must neither crash the process nor keep an ordinary client out.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/tarn_process.h"
#include "support/temp_dir.h"

namespace tarn::testing {
namespace {

using namespace std::chrono_literals;

std::map<std::string, std::string> serverEnv(const TempDir& dir) {
  return {{"TARN_PASSWORD", "limits test password 1"},
          {"TARN_DIR", dir.file("notes")},
          {"TARN_DB", dir.file("tarn.db")},
          {"PORT", "0"},
          {"TARN_NO_BROWSER", "1"}};
}

// Opens connections that send nothing (they count against every limit).
std::vector<int> openSilent(const HttpClient& client, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = client.connectRaw();
    if (fd >= 0) fds.push_back(fd);
  }
  return fds;
}

// Served within a few tries: a refused connection may be retried, as clients do.
// Connections that have sent nothing are only closed to make room once they are a
// second old, so the first tries after a flood may be turned away.
bool served(const HttpClient& client) {
  for (int i = 0; i < 60; ++i) {
    if (client.get("/manifest.json").status == 200) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(LimitsProcess, ADescriptorLimitCapsConnectionsInsteadOfFailingAccepts) {
  TempDir dir;
  TarnProcess tarn(serverEnv(dir), {}, [] {
    rlimit limit{128, 128};
    ::setrlimit(RLIMIT_NOFILE, &limit);
  });
  auto port = tarn.waitForPort();
  ASSERT_TRUE(port) << tarn.output();
  HttpClient client(*port);
  auto silent = openSilent(client, 400);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(served(client)) << tarn.output();
  EXPECT_TRUE(tarn.running()) << tarn.output();
  for (int fd : silent) ::close(fd);
  EXPECT_TRUE(served(client)) << tarn.output();
}

// As root the thread limit is not enforced, so the server runs as an unprivileged
// user with a task limit barely above what it starts with.
TEST(LimitsProcess, AThreadLimitDoesNotTakeTheServerDown) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  TarnProcess tarn(serverEnv(dir), {}, [] {
    rlimit limit{24, 24};
    ::setgroups(0, nullptr);
    ::setgid(65534);
    ::setuid(65534);
    ::setrlimit(RLIMIT_NPROC, &limit);
  });
  auto port = tarn.waitForPort();
  ASSERT_TRUE(port) << tarn.output();
  HttpClient client(*port);
  auto silent = openSilent(client, 300);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(served(client));
  EXPECT_TRUE(tarn.running()) << tarn.output();
  for (int fd : silent) ::close(fd);
}

}  // namespace
}  // namespace tarn::testing
