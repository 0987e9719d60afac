// The queries of a vault reset: the new vault's row together with an empty note
// history, and the removal of sign-in state from an archived copy of the database.
#pragma once

#include <string>

#include "base/error.h"
#include "store/db.h"
#include "store/vault_config.h"

namespace tarn::store {

// Inside the caller's transaction: rewrites row 1 as an encrypted vault with the
// config's identity, KDF settings, hashes, wrapped keys and epoch (no backup), and
// empties every table of encrypted notes and of the sync history.
Status replaceVaultTx(Tx& tx, const VaultConfig& config);

// Opens the database copy at path, deletes every session and rate-limit row from it
// and closes it again.
Status removeAuthenticationState(const std::string& path);

}  // namespace tarn::store
