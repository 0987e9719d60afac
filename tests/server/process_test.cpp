// The real executable: version switch, fatal start-up errors, odd entries in the
// notes directory, serving, a clean exit on SIGTERM (also while start-up is still
// waiting), and the state the browser launcher hands its child.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "support/http_client.h"
#include "support/tarn_process.h"
#include "support/temp_dir.h"
#include "support/vault_fixture.h"
#include "store/migrations.h"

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

// The start-up rules that depend on the vault row: the password becomes optional and
// leftovers of the removed server-side encryption stop mattering once the encrypted
// notes are authoritative.
TEST(ProcessTest, StartUpFollowsTheVaultMode) {
  struct Case {
    const char* mode;
    std::map<std::string, std::string> env;
    std::string message;  // "" when the server starts
  } cases[] = {
      {"encrypted", {}, ""},
      {"cleaning", {}, ""},
      {"encrypted", {{"TARN_DISABLE_VAULT_CHANGES", "1"}}, ""},
      {"preparing", {}, "TARN_PASSWORD environment variable is required until the vault is "
                        "encrypted"},
      {"preparing", {{"TARN_DISABLE_VAULT_CHANGES", "true"}},
       "TARN_DISABLE_VAULT_CHANGES cannot be enabled while a vault migration is in progress"},
      {"preparing", {{"TARN_PASSWORD", "pw"}}, "notes storage: server-encrypted file"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.message);
    TempDir dir;
    {
      auto db = store::DB::open(dir.file("tarn.db"));
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE(store::initDB(**db, "").ok());
      VaultFixture vault;
      vault.mode = c.mode;
      ASSERT_TRUE(writeVaultConfig(**db, vault).ok());
    }
    std::filesystem::create_directories(dir.file("notes"));
    std::ofstream(dir.file("notes/old.md"), std::ios::binary) << std::string("MDN2\x01rest", 9);
    c.env["TARN_DIR"] = dir.file("notes");
    c.env["TARN_DB"] = dir.file("tarn.db");
    c.env["PORT"] = "0";
    TarnProcess p(c.env, {"--no-browser"});
    if (c.message.empty()) {
      EXPECT_TRUE(p.waitForPort()) << p.output();
      p.signal(SIGTERM);
      EXPECT_EQ(p.wait(), 0);
      continue;
    }
    EXPECT_EQ(p.wait(), 1);
    EXPECT_NE(p.output().find(c.message), std::string::npos) << p.output();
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

std::map<std::string, std::string> serverEnv(const TempDir& dir) {
  return {{"TARN_PASSWORD", "pw"},
          {"TARN_DIR", dir.file("notes")},
          {"TARN_DB", dir.file("tarn.db")},
          {"PORT", "0"},
          {"TARN_NO_BROWSER", "1"}};
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The leftover check opens every "*.md" entry: a FIFO there used to hang start-up
// for ever and a link loop used to stop it. Links are followed as the check reads
// files; whatever is not a regular file is skipped.
TEST(ProcessTest, StartUpSkipsNotesEntriesThatAreNotRegularFiles) {
  TempDir dir;
  const std::string notes = dir.file("notes");
  std::filesystem::create_directories(notes + "/folder.md");
  ASSERT_EQ(::mkfifo((notes + "/x.md").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((notes + "/.tarn-stage-fifo").c_str(), 0600), 0);
  writeFile(dir.file("elsewhere.md"), "# plain");
  std::filesystem::create_symlink(dir.file("elsewhere.md"), notes + "/linked.md");
  std::filesystem::create_symlink(notes + "/loop.md", notes + "/loop.md");
  std::filesystem::create_symlink(dir.file("gone.md"), notes + "/dangling.md");
  std::filesystem::create_symlink(notes + "/folder.md", notes + "/dir-link.md");
  std::filesystem::create_symlink(notes + "/x.md", notes + "/fifo-link.md");

  TarnProcess p(serverEnv(dir), {"--no-browser"});
  ASSERT_TRUE(p.waitForPort(std::chrono::seconds(10))) << p.output();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(std::chrono::seconds(6)), 0) << p.output();

  // A link is followed: an old encrypted file behind one is still found.
  writeFile(dir.file("old.md"), std::string("MDN2\x01rest", 9));
  std::filesystem::create_symlink(dir.file("old.md"), notes + "/enc.md");
  TarnProcess refused(serverEnv(dir), {"--no-browser"});
  EXPECT_EQ(refused.wait(std::chrono::seconds(10)), 1);
  EXPECT_NE(refused.output().find("notes storage: server-encrypted file \"enc.md\" found"),
            std::string::npos)
      << refused.output();
}

// A password file may be a pipe that nobody writes yet: SIGTERM still ends the
// process at once, as at any other moment of start-up.
TEST(ProcessTest, SigtermEndsAStartUpThatIsStillWaiting) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("password").c_str(), 0600), 0);
  auto env = serverEnv(dir);
  env.erase("TARN_PASSWORD");
  env["TARN_PASSWORD_FILE"] = dir.file("password");
  TarnProcess p(env, {"--no-browser"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(p.running()) << p.output();
  const auto begun = std::chrono::steady_clock::now();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(std::chrono::seconds(5)), 0) << p.output();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2));
  EXPECT_NE(p.output().find("shutting down..."), std::string::npos) << p.output();
}

// The server blocks SIGINT and SIGTERM and ignores SIGPIPE; the browser it starts
// must get neither.
TEST(ProcessTest, TheBrowserStartsWithNoSignalBlockedOrIgnored) {
  TempDir dir;
  const std::string bin = dir.file("bin");
  std::filesystem::create_directories(bin);
  const std::string report = dir.file("signals");
  // The shell reads its own status with a builtin: a forked grep could catch the shell
  // inside a fork of its own, when the shell blocks every signal for a moment.
  writeFile(bin + "/xdg-open",
            "#!/bin/sh\nwhile IFS= read -r line; do case \"$line\" in SigBlk:*|SigIgn:*) "
            "printf '%s\\n' \"$line\";; esac; done < /proc/$$/status > " + report +
                ".part && mv " + report + ".part " + report + "\n");
  std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
  auto env = serverEnv(dir);
  env.erase("TARN_NO_BROWSER");
  env["PATH"] = bin + ":/usr/bin:/bin";
  TarnProcess p(env);
  ASSERT_TRUE(p.waitForPort()) << p.output();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(report) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream in(report);
  std::string label, blocked, ignored;
  in >> label >> blocked >> label >> ignored;
  // Signals 32 and 33 are the C library's own (thread cancellation, set*id); its
  // spawn leaves them ignored and every program's C library claims them anew.
  const uint64_t libcOwn = uint64_t{3} << 31;
  EXPECT_EQ(std::stoull(blocked, nullptr, 16), 0u) << blocked;
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & ~libcOwn, 0u) << ignored;
}

}  // namespace
}  // namespace tarn::testing
