// The one strict JSON parse of the process: a single value followed only by white
// space, no NUL byte anywhere, nesting within kMaxJSONDepth (base/json_limits.h),
// strings in valid UTF-8. Request bodies and stored JSON texts alike go through it.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "base/error.h"

namespace tarn {

// InvalidInput when the text is not one such JSON value.
Result<nlohmann::json> parseJSONText(std::string_view text);

}  // namespace tarn
