// Parsing of numeric request values (query parameters). Handlers pass the raw text
// and apply their own ranges and error replies; nothing here writes a response.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarn::server {

// A decimal 64-bit integer: an optional "+" or "-" then one or more ASCII digits,
// nothing else (no spaces); nothing on overflow or any other character.
std::optional<int64_t> parseDecimalInt64(std::string_view text);

}  // namespace tarn::server
