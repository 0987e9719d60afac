// The server password comparison, which leaks neither content nor length through
// timing: it compares SHA-256 digests, so the work done does not depend on how long
// the configured password is or where the first difference lies. Vault proofs are
// checked by vault/proofs.h.
#pragma once

#include <string_view>

namespace tarn::auth {

// False when no password is configured.
bool passwordMatches(std::string_view configured, std::string_view presented);

}  // namespace tarn::auth
