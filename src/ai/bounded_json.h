// JSON parsing for text that comes from AI endpoints: one value, nothing but white
// space after it, strict UTF-8, and a nesting limit so that a hostile reply (a
// megabyte of "[") is refused early instead of building a deep tree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "httpx/json.h"

namespace tarn::ai {

inline constexpr size_t kMaxJSONDepth = 128;

Result<httpx::Json> parseBoundedJSON(std::string_view text, size_t maxDepth = kMaxJSONDepth);

// The JSON text of a document sent to a model: as the server encodes replies, without
// the trailing line feed.
std::string modelJSON(const httpx::OrderedJson& value);

}  // namespace tarn::ai
