// The request body that brings a new vault into being, shared by the migration start
// (the server password under "old_password") and the reset ("password"): the server
// password, the new vault ID, KDF settings, both proofs and both wrapped keys. The
// wrapped keys are kept as the exact text the browser sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "httpx/http.h"
#include "store/vault_config.h"
#include "vault/new_vault.h"

namespace tarn::server {

inline constexpr int64_t kNewVaultBodyLimit = 32768;

struct NewVaultRequest {
  std::string password;
  vault::NewVaultCredentials credentials;
};

// Reads the body. Unparsable JSON is answered 400 "invalid_request"; members of the
// wrong type or unknown members are answered 400 with the route's own code and
// message. False once it has replied.
bool decodeNewVaultRequest(httpx::ResponseWriter& w, httpx::Request& r,
                           std::string_view passwordKey, std::string_view invalidCode,
                           std::string_view invalidMessage, NewVaultRequest& request);

// The vault row for checked credentials: hashes of the proofs, the wrapped keys as
// sent, at the given epoch.
store::VaultConfig newVaultRow(const vault::NewVaultCredentials& credentials, int64_t epoch);

}  // namespace tarn::server
