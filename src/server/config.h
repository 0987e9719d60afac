// The process settings, read once from the environment at start-up. There is no
// configuration file; changing a setting needs a restart.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/vault_config.h"

namespace tarn::server {

inline constexpr const char* kVersion = "3.1.3";

struct RuntimeConfig {
  std::string appName;
  std::string password;
  std::string port;
  std::string notesDir;
  std::string dbPath;
  bool trustProxy = false;
  bool disableVaultChanges = false;
  bool requireStrongPasswords = false;
  bool openBrowser = false;
  std::chrono::milliseconds artificialDelay{0};
  int aiConcurrency = 0;
};

// Looks up an environment variable; unset and empty are alike ("").
using EnvLookup = std::function<std::string(const std::string&)>;
using SecretReader = std::function<Result<std::string>(const std::string&)>;

EnvLookup processEnv();

// The variable's value, or the content of the file named by NAME_FILE when that is
// set (one trailing "\n" and then one trailing "\r" removed).
Result<std::string> readSecret(const std::string& name, const EnvLookup& env);

Result<RuntimeConfig> loadRuntimeConfig(const std::vector<std::string>& args,
                                        const EnvLookup& env, const SecretReader& secret);

std::chrono::milliseconds parseArtificialRTTDelay(const std::string& text);

// Standard boolean words ("1", "t", "TRUE", "false", ...); "" is false.
Result<bool> parseBool(const std::string& text);

// 0 to 4, as the server scores it; never more lenient than the browser's estimator.
int passwordStrength(const std::string& password);

Status validateRuntimeCredentials(const std::optional<store::VaultConfig>& vault,
                                  const RuntimeConfig& config);
Status validatePlaintextStorage(const std::string& notesDir);

}  // namespace tarn::server
