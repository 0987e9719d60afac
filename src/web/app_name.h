// The display name of this instance (TARN_APP_NAME): shown in the page title, the
// headings, the manifest and the revision.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarn::web {

inline constexpr std::string_view kDefaultAppName = "TARN";
inline constexpr size_t kMaxAppNameLength = 64;  // Unicode code points

// Checks the raw value of TARN_APP_NAME: trimmed of white space at both ends, empty
// means "TARN"; refuses invalid UTF-8, more than 64 code points and control characters
// (U+0000-U+001F, U+007F-U+009F) with ErrorKind::InvalidInput.
Result<std::string> configuredName(std::string_view raw);

}  // namespace tarn::web
