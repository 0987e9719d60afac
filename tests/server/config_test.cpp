// Reading the environment into the settings record, secrets from files, the
// credential rules and the check for leftovers of server-side encryption.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "server/config.h"
#include "support/temp_dir.h"

namespace tarn::server {
namespace {

using Env = std::map<std::string, std::string>;

// Checks how environment variables, arguments and secret files become a RuntimeConfig, then the
// two start-up checks on credentials and on the notes directory. lookup() turns a map into an
// environment in which an unset name reads as an empty string, and it keeps its own copy of the
// map. load() hands that same lookup to the loader and to readSecret, so plain settings and
// secrets come from one map. The credential tests skip load() and fill in the record directly,
// which lets them combine any vault mode with any password.
EnvLookup lookup(const Env& env) {
  return [env](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

// Supplies a password unless the case has the TARN_PASSWORD key, even with an empty value. env is
// taken by value, so the addition does not reach the caller's table.
Result<RuntimeConfig> load(Env env, std::vector<std::string> args = {}) {
  if (!env.count("TARN_PASSWORD")) env["TARN_PASSWORD"] = "secret";
  auto l = lookup(env);
  return loadRuntimeConfig(args, l, [&](const std::string& name) { return readSecret(name, l); });
}

TEST(ConfigTest, defaults) {
  auto c = load({});
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->appName, "TARN");
  EXPECT_EQ(c->port, "8080");
  EXPECT_EQ(c->notesDir, "./notes");
  EXPECT_EQ(c->dbPath, "./tarn.db");
  EXPECT_EQ(c->aiConcurrency, 4);
  EXPECT_FALSE(c->trustProxy);
  EXPECT_TRUE(c->openBrowser);
  EXPECT_EQ(c->artificialDelay.count(), 0);
}

TEST(ConfigTest, Errors) {
  const std::string concurrency = "TARN_AI_CONCURRENCY must be an integer from 1 to 8";
  // Both ends of the 1 to 8 range are covered: 0 and 9 fail, 8 and "+1" pass. In the password file
  // case load() has also set TARN_PASSWORD, yet the unreadable file is still an error: there is no
  // falling back to the direct value.
  struct Case {
    Env env;
    std::string error;  // "" = accepted
  } cases[] = {
      {{{"TARN_AI_CONCURRENCY", "0"}}, concurrency},
      {{{"TARN_AI_CONCURRENCY", "9"}}, concurrency},
      {{{"TARN_AI_CONCURRENCY", "four"}}, concurrency},
      {{{"TARN_AI_CONCURRENCY", "8"}}, ""},
      {{{"TARN_AI_CONCURRENCY", "+1"}}, ""},
      {{{"TARN_REQUIRE_STRONG_PASSWORDS", "yes"}},
       "TARN_REQUIRE_STRONG_PASSWORDS must be true, false, 1, or 0: parsing \"yes\": invalid syntax"},
      {{{"TARN_DISABLE_VAULT_CHANGES", "on"}},
       "TARN_DISABLE_VAULT_CHANGES must be true, false, 1, or 0: parsing \"on\": invalid syntax"},
      {{{"TARN_APP_NAME", "a\tb"}}, "app name: TARN_APP_NAME must not contain control characters"},
      {{{"TARN_MIGRATE_ENCRYPTION", "1"}, {"TARN_ENCRYPTION_KEY", "k"}},
       "TARN_ENCRYPTION_KEY is no longer supported: server-side encryption was removed; export "
       "existing server-encrypted notes with the previous version before upgrading"},
      {{{"TARN_PASSWORD_FILE", "/nonexistent/password"}},
       "password: open /nonexistent/password: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = load(c.env);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().message();
    } else {
      // Stops here if loading succeeded, because the next line reads the error.
      ASSERT_FALSE(got.ok()) << c.error;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(ConfigTest, SwitchesAndDelays) {
  // The switches do not parse alike: TARN_TRUST_PROXY and TARN_NO_BROWSER react to "1" but not to
  // "true", while TARN_REQUIRE_STRONG_PASSWORDS accepts "TRUE". A delay never fails the load: "
  // 150 " is trimmed to 150, "-5" and "abc" become 0, and 999999 is capped at 60000. Loading also
  // accepts the password "x" with strong passwords required, as rating it is left to
  // validateRuntimeCredentials.
  struct Case {
    Env env;
    std::vector<std::string> args;
    bool trustProxy, openBrowser, strong;
    int delayMs;
  } cases[] = {
      {{{"TARN_TRUST_PROXY", "true"}}, {}, false, true, false, 0},
      {{{"TARN_TRUST_PROXY", "1"}}, {}, true, true, false, 0},
      {{{"TARN_NO_BROWSER", "true"}}, {}, false, true, false, 0},
      {{{"TARN_NO_BROWSER", "1"}}, {}, false, false, false, 0},
      {{}, {"x", "--no-browser"}, false, false, false, 0},
      {{{"TARN_REQUIRE_STRONG_PASSWORDS", "TRUE"}, {"TARN_PASSWORD", "x"}}, {}, false, true, true, 0},
      {{{"ARTIFICIAL_RTT_DELAY_MS", "  150 "}}, {}, false, true, false, 150},
      {{{"ARTIFICIAL_RTT_DELAY_MS", "-5"}}, {}, false, true, false, 0},
      {{{"ARTIFICIAL_RTT_DELAY_MS", "abc"}}, {}, false, true, false, 0},
      {{{"ARTIFICIAL_RTT_DELAY_MS", "999999"}}, {}, false, true, false, 60000},
  };
  for (const auto& c : cases) {
    auto got = load(c.env, c.args);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->trustProxy, c.trustProxy);
    EXPECT_EQ(got->openBrowser, c.openBrowser);
    EXPECT_EQ(got->requireStrongPasswords, c.strong);
    EXPECT_EQ(got->artificialDelay.count(), c.delayMs);
  }
}

TEST(ConfigTest, ReadSecretDropsOneLineEnding) {
  testing::TempDir dir;
  // One ending is "\r\n", "\n" or "\r". So "pw\n\r" loses only the final "\r" and keeps its "\n",
  // while "pw\r\n" loses both characters.
  struct Case {
    std::string content, want;
  } cases[] = {
      {"pw\r\n", "pw"}, {"pw\n\n", "pw\n"}, {"pw\r", "pw"}, {"pw", "pw"}, {"pw\n\r", "pw\n"},
  };
  for (const auto& c : cases) {
    std::string path = dir.file("secret");
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before readSecret opens the file. Binary mode keeps the line endings as written.
    std::ofstream(path, std::ios::binary) << c.content;
    // Both variables are set to show that X_FILE wins over X.
    auto got = readSecret("X", lookup({{"X_FILE", path}, {"X", "ignored"}}));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ(*readSecret("X", lookup({{"X", "direct"}})), "direct");
}

TEST(ConfigTest, CredentialRulesInTheirOrder) {
  const std::string migrating =
      "TARN_DISABLE_VAULT_CHANGES cannot be enabled while a vault migration is in progress";
  const std::string required =
      "TARN_PASSWORD environment variable is required until the vault is encrypted";
  const std::string weak =
      "TARN_PASSWORD must be strong when TARN_REQUIRE_STRONG_PASSWORDS is enabled";
  const std::string strongPassword = "quartz lantern mosaic orbit 1987 drizzle";
  // The rules run in the order migration, required, strength, and the first broken one is
  // reported. With mode "preparing", changes disabled and no password, two rules are broken but
  // only the migration message appears. A password is required with no vault row or while
  // preparing; in "cleaning" and "encrypted" it may be missing. Disabling vault changes is refused
  // only in "preparing".
  struct Case {
    const char* mode;  // "" for no vault row
    bool disableChanges;
    bool requireStrong;
    std::string password;
    std::string error;  // "" when start-up may go on
  } cases[] = {
      {"", false, false, "", required},
      {"", false, false, "x", ""},
      {"preparing", false, false, "", required},
      {"preparing", true, false, "", migrating},  // the migration rule comes first
      {"preparing", true, false, "x", migrating},
      {"cleaning", false, false, "", ""},
      {"encrypted", false, false, "", ""},
      {"encrypted", true, true, "", ""},          // nothing to rate when there is none
      {"encrypted", false, true, "password1", weak},  // a configured one is still rated
      {"", true, false, "x", ""},
      {"", false, true, "password1", weak},
      {"", false, true, "Xk4#pQ9!", weak},  // random but short: the browser calls it weak
      {"", false, true, strongPassword, ""},
      {"preparing", false, true, "", required},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " disable=" + std::to_string(c.disableChanges) +
                 " strong=" + std::to_string(c.requireStrong) + " password=" + c.password);
    std::optional<store::VaultConfig> vault;
    // No row is passed as an empty optional, which is not the same as a row whose mode is an empty
    // string.
    if (*c.mode) {
      vault.emplace();
      vault->mode = c.mode;
    }
    RuntimeConfig config;
    config.disableVaultChanges = c.disableChanges;
    config.requireStrongPasswords = c.requireStrong;
    config.password = c.password;
    const Status st = validateRuntimeCredentials(vault, config);
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.error);
  }
}

TEST(ConfigTest, PlaintextStorageRefusesServerEncryptedLeftovers) {
  // A file is refused for its leading bytes only under certain names: the same content fails as
  // note.md and passes as note.txt. Three bytes of the prefix are not enough, so short.md passes.
  // The .tarn-crypto.json file is refused although its content lacks the prefix.
  struct Case {
    std::string name, content;
    bool ok;
  } cases[] = {
      {"note.md", std::string("MDN2\x01rest", 9), false},
      {".tarn-stage-abc", std::string("MDN2\x01", 5), false},
      {"note.txt", std::string("MDN2\x01rest", 9), true},
      {"short.md", "MDN", true},
      {"plain.md", "# hello", true},
      {".tarn-crypto.json", "{}", false},
  };
  for (const auto& c : cases) {
    // Each case needs a new directory, or a refused file from an earlier case would make the later
    // ones fail too.
    testing::TempDir dir;
    std::ofstream(dir.file(c.name), std::ios::binary) << c.content;
    auto st = validatePlaintextStorage(dir.path());
    EXPECT_EQ(st.ok(), c.ok) << c.name;
    // One case also pins the full message, which must name the offending file.
    if (c.name == "note.md") {
      EXPECT_EQ(st.error().message(),
                "server-encrypted file \"note.md\" found; export the notes with the previous "
                "version before upgrading");
    }
  }
}

}  // namespace
}  // namespace tarn::server
