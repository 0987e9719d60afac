// The real executable: version switch, fatal start-up errors, serving, and a clean
// exit on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <regex>

#include "support/http_client.h"
#include "support/tarn_process.h"
#include "support/temp_dir.h"

namespace tarn::testing {
namespace {

TEST(ProcessTest, VersionSwitchWinsOverABadEnvironment) {
  TarnProcess p({{"TARN_AI_CONCURRENCY", "nine"}}, {"--no-browser", "-version"});
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.output(), "3.1.3\n");
}

TEST(ProcessTest, StartUpErrorsAreFatalWithTheirMessage) {
  TempDir dir;
  struct Case {
    std::map<std::string, std::string> env;
    std::string message;
  } cases[] = {
      {{}, "TARN_PASSWORD environment variable is required until the vault is encrypted"},
      {{{"TARN_PASSWORD", "x"}, {"TARN_AI_CONCURRENCY", "0"}},
       "TARN_AI_CONCURRENCY must be an integer from 1 to 8"},
      {{{"TARN_PASSWORD", "x"}, {"TARN_DB", dir.file("missing/dir/tarn.db")}}, "database: "},
  };
  for (auto& c : cases) {
    c.env["TARN_DIR"] = dir.file("notes");
    if (!c.env.count("TARN_DB")) c.env["TARN_DB"] = dir.file("tarn.db");
    c.env["PORT"] = "0";
    TarnProcess p(c.env, {"--no-browser"});
    EXPECT_EQ(p.wait(), 1) << c.message;
    std::string out = p.output();
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    // One log line, date-stamped, no trace.
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"))) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
}

TEST(ProcessTest, ServesAndShutsDownCleanlyOnSigterm) {
  TempDir dir;
  TarnProcess p({{"TARN_PASSWORD", "pw"},
                 {"TARN_DIR", dir.file("notes")},
                 {"TARN_DB", dir.file("tarn.db")},
                 {"PORT", "0"},
                 {"TARN_NO_BROWSER", "1"}});
  auto port = p.waitForPort();
  ASSERT_TRUE(port) << p.output();
  EXPECT_NE(p.output().find("(notes: " + dir.file("notes") + ", db: " + dir.file("tarn.db") + ")"),
            std::string::npos);
  EXPECT_EQ(HttpClient(*port).get("/").status, 200);

  struct stat st;
  ASSERT_EQ(::stat(dir.file("tarn.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.file("notes").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  auto begun = std::chrono::steady_clock::now();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(std::chrono::seconds(6)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
  EXPECT_NE(p.output().find("shutting down..."), std::string::npos);
}

}  // namespace
}  // namespace tarn::testing
