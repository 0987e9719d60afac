// The instance identity: a random identifier created with the database (by migration
// 18, or by 19 where 18 left none) and kept for its whole life. Clients compare it to
// notice that the server's database was replaced.
#pragma once

#include <string>

#include "base/error.h"
#include "store/db.h"

namespace tarn::store {

// `instance_id` of row 1 of `instance_metadata`; a NotFound error when the row is missing.
Result<std::string> instanceID(DB& db);
Result<std::string> instanceIDTx(Conn& conn);

// A new identity: 16 random bytes as 32 lowercase hexadecimal digits.
Result<std::string> newInstanceID();

}  // namespace tarn::store
