// The rules a pushed operation must pass before anything of its push is applied.
// A failure is permanent: the same operation can never pass, so the client drops or
// repairs it instead of retrying.
#pragma once

#include <string_view>

#include "base/error.h"
#include "notesync/wire.h"

namespace tarn::notesync {

inline constexpr size_t kMaxSyncID = 128;
inline constexpr size_t kMaxTitleBytes = 512;
inline constexpr size_t kMaxTagsBytes = 4096;

// ^[A-Za-z0-9_-]{1,128}$: device IDs and operation IDs.
bool validSyncID(std::string_view id);

// The first failing rule wins; its message is one of
//   "invalid sync operation", "invalid note pin operation", "invalid note save
//   operation", "invalid preferences operation", "invalid note delete operation",
//   "unknown sync operation".
// A "prefs.save" record gets the defaults a whole record receives (preference
// Validate), so what is stored later is the validated record.
Status validate(Operation& op);

}  // namespace tarn::notesync
