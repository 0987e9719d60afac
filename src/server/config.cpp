/*
 * Turns environment variables and command-line arguments into one RuntimeConfig, and checks that
 * the settings fit what is already stored. loadRuntimeConfig takes its lookups as functions, so it
 * can run without the real environment, and it stops at the first bad setting: a caller gets a
 * whole configuration or an error. The two validate functions stand apart from it. One compares
 * the configuration with the vault's state, the other scans the notes directory for files left by
 * server-side encryption.
 */
#include "server/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zxcvbn.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "note/content.h"
#include "web/assets.h"

namespace tarn::server {

namespace {

// A non-empty value in any of these stops loadRuntimeConfig before it reads a setting.
const char* const kLegacyVariables[] = {
    "TARN_ENCRYPTION_PASSWORD", "TARN_ENCRYPTION_KEY", "TARN_ENCRYPTION_PASSWORD_FILE",
    "TARN_ENCRYPTION_KEY_FILE", "TARN_MIGRATE_ENCRYPTION"};

// Decimal integer with an optional sign, the whole text or nothing.
std::optional<long long> parseInt(const std::string& text) {
  if (text.empty()) return std::nullopt;
  size_t i = text[0] == '+' || text[0] == '-' ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  // Checking the digits first rules out what strtoll would let through, such as leading spaces or
  // trailing text: "+4" gives 4, "4x" and " 4" give nothing.
  for (size_t j = i; j < text.size(); ++j)
    if (text[j] < '0' || text[j] > '9') return std::nullopt;
  // strtoll sets errno only on failure, so a stale ERANGE from an earlier call would reject a good
  // number.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE) return std::nullopt;
  return v;
}

Result<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("open " + path + ": " + std::strerror(errno));
  std::ostringstream out;
  // For an empty file this insertion sets the fail bit on out, not the bad bit on in, so the
  // result is "" and no error.
  out << in.rdbuf();
  if (in.bad()) return Error("read " + path + ": " + std::strerror(errno));
  return out.str();
}

}  // namespace

EnvLookup processEnv() {
  return [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::string(v) : std::string();
  };
}

Result<std::string> readSecret(const std::string& name, const EnvLookup& env) {
  std::string file = env(name + "_FILE");
  // The file wins when both variables are set. If it cannot be read the call fails and does not
  // fall back to the plain variable.
  if (file.empty()) return env(name);
  auto content = readWholeFile(file);
  if (!content.ok()) return content.error();
  std::string text = std::move(content).value();
  // Editors often end a file with a line break. "pw\r\n" becomes "pw", but "pw\n\n" keeps one
  // "\n", and spaces stay part of the secret.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

// Words must match exactly, so "yes" and "tRUE" are errors.
Result<bool> parseBool(const std::string& text) {
  static const char* const yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const no[] = {"0", "f", "F", "FALSE", "false", "False", ""};
  for (const char* word : yes)
    if (text == word) return true;
  for (const char* word : no)
    if (text == word) return false;
  return Error("parsing \"" + text + "\": invalid syntax");
}

// Never fails, unlike the other settings: "250" gives 250 ms, "90000" is cut to 60000, and "",
// "abc" or "-5" give no delay.
std::chrono::milliseconds parseArtificialRTTDelay(const std::string& text) {
  auto value = parseInt(std::string(trimASCIISpace(text)));
  if (!value || *value < 1) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(std::min<long long>(*value, 60000));
}

Result<RuntimeConfig> loadRuntimeConfig(const std::vector<std::string>& args,
                                        const EnvLookup& env, const SecretReader& secret) {
  for (const char* name : kLegacyVariables) {
    if (!env(name).empty())
      return Error(std::string(name) +
                   " is no longer supported: server-side encryption was removed; export "
                   "existing server-encrypted notes with the previous version before upgrading");
  }
  RuntimeConfig config;
  auto name = web::configuredName(env("TARN_APP_NAME"));
  if (!name.ok()) return name.error().wrap("app name");
  config.appName = *name;

  auto password = secret("TARN_PASSWORD");
  if (!password.ok()) return password.error().wrap("password");
  config.password = *password;

  auto strong = parseBool(env("TARN_REQUIRE_STRONG_PASSWORDS"));
  if (!strong.ok())
    return strong.error().wrap("TARN_REQUIRE_STRONG_PASSWORDS must be true, false, 1, or 0");
  config.requireStrongPasswords = *strong;

  auto disable = parseBool(env("TARN_DISABLE_VAULT_CHANGES"));
  if (!disable.ok())
    return disable.error().wrap("TARN_DISABLE_VAULT_CHANGES must be true, false, 1, or 0");
  config.disableVaultChanges = *disable;

  // Unset or empty means 4. Values outside the range are refused and not clamped, so "0" and "9"
  // both stop start-up.
  std::string concurrency = env("TARN_AI_CONCURRENCY");
  auto ai = parseInt(concurrency.empty() ? "4" : concurrency);
  if (!ai || *ai < 1 || *ai > 8) return Error("TARN_AI_CONCURRENCY must be an integer from 1 to 8");
  config.aiConcurrency = static_cast<int>(*ai);

  auto orDefault = [&](const char* var, const char* fallback) {
    std::string v = env(var);
    return v.empty() ? std::string(fallback) : v;
  };
  config.port = orDefault("PORT", "8080");
  config.notesDir = orDefault("TARN_DIR", "./notes");
  config.dbPath = orDefault("TARN_DB", "./tarn.db");
  // Only "1" turns this on. It does not go through parseBool, so "true" leaves it off without an
  // error.
  config.trustProxy = env("TARN_TRUST_PROXY") == "1";
  bool noBrowserArg = false;
  for (const auto& arg : args)
    if (arg == "--no-browser") noBrowserArg = true;
  // Either the argument or the variable is enough to keep the browser closed.
  config.openBrowser = !noBrowserArg && env("TARN_NO_BROWSER") != "1";
  config.artificialDelay = parseArtificialRTTDelay(env("ARTIFICIAL_RTT_DELAY_MS"));
  return config;
}

// The estimator returns bits of entropy, which become a number of guesses that the thresholds turn
// into a score. 30 bits are about 1.07e9 guesses, above 1e8 and below 1e10, so the score is 3; 34
// bits are about 1.7e10 and reach 4.
int passwordStrength(const std::string& password) {
  double bits = ZxcvbnMatch(password.c_str(), nullptr, nullptr);
  double guesses = std::pow(2.0, bits);
  int score = guesses < 1e3 + 5 ? 0 : guesses < 1e6 + 5 ? 1 : guesses < 1e8 + 5 ? 2
            : guesses < 1e10 + 5 ? 3 : 4;
  // The C estimator rates short random strings far higher than the browser's does.
  // The browser's brute-force model needs at least 11 characters for the top score,
  // so the server never calls a shorter password strong.
  size_t codePoints = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte letter counts
  // as one character.
  for (unsigned char c : password)
    if ((c & 0xC0) != 0x80) ++codePoints;
  if (codePoints < 11 && score > 3) score = 3;
  return score;
}

// An empty password is accepted only once the vault is encrypted. A password that is set must
// still score 4 under the strong-password rule, even if the vault no longer needs it; because of
// the cap in passwordStrength, that takes at least 11 characters.
Status validateRuntimeCredentials(const std::optional<store::VaultConfig>& vault,
                                  const RuntimeConfig& config) {
  bool preparing = vault && vault->mode == store::kVaultModePreparing;
  if (config.disableVaultChanges && preparing)
    return Error("TARN_DISABLE_VAULT_CHANGES cannot be enabled while a vault migration is in progress");
  if (!store::vaultEncrypted(vault) && config.password.empty())
    return Error("TARN_PASSWORD environment variable is required until the vault is encrypted");
  if (config.requireStrongPasswords && !config.password.empty() &&
      passwordStrength(config.password) < 4)
    return Error("TARN_PASSWORD must be strong when TARN_REQUIRE_STRONG_PASSWORDS is enabled");
  return okStatus();
}

namespace {

// The first up to five bytes of an entry that is, or links to, a regular file; nothing
// for anything else (a directory, a FIFO, a device, a dangling or looping link). The
// open never blocks: a FIFO swapped in after the stat still cannot stall start-up.
Result<std::optional<std::string>> regularFileHead(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // The entry may be a dangling link, or may have vanished since the directory was listed;
    // neither should stop start-up.
    if (errno == ENOENT || errno == ELOOP) return std::optional<std::string>();
    return Error("stat " + path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return std::optional<std::string>();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP) return std::optional<std::string>();
    return Error("open " + path + ": " + std::strerror(errno));
  }
  // Checks the opened descriptor again, because the path may have come to name something else
  // between stat and open.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::optional<std::string>();
  }
  char head[5];
  size_t got = 0;
  // A read may return fewer bytes than asked for, so it repeats until five are there or the file
  // ends. A three-byte file yields three.
  while (got < sizeof head) {
    const ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Error("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Error("close " + path + ": " + std::strerror(errno));
  return std::optional<std::string>(std::string(head, got));
}

}  // namespace

// Looks at the directory's own entries only, without descending, and returns at the first problem
// found.
Status validatePlaintextStorage(const std::string& notesDir) {
  DIR* dir = opendir(notesDir.c_str());
  if (!dir) return Error("open " + notesDir + ": " + std::strerror(errno));
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, closedir);
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The name alone is enough here, whatever kind of entry it is.
    if (name == ".tarn-crypto.json")
      return Error(
          "server-side encryption metadata found; export the notes with the previous version "
          "before upgrading");
    bool examined = name.ends_with(".md") || name.starts_with(".tarn-stage-");
    if (!examined) continue;
    auto head = regularFileHead(notesDir + "/" + name);
    if (!head.ok()) return head.error();
    // An empty head means the entry is not a regular file, so it is passed over.
    if (*head && note::hasLegacyEncryptedHeader(**head))
      return Error("server-encrypted file \"" + name +
                   "\" found; export the notes with the previous version before upgrading");
  }
  return okStatus();
}

}  // namespace tarn::server
