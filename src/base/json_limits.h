// Limits a JSON text must meet before any parser sees it.
//
// The parser takes a NUL byte for the end of its input, so "{...}\0{garbage" would
// pass as the first object; and a value nested tens of thousands of levels deep
// parses fine but overflows the stack when it is later copied, compared or
// destroyed recursively. One linear pass over the text, aware of strings, refuses
// both before the parse. JSON never allows a raw NUL, inside strings or out.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tarn {

// Arrays and objects nested deeper than this are refused. Far beyond any record the
// server reads (preferences nest four levels), far below what recursion can bear.
inline constexpr int kMaxJSONDepth = 512;

// InvalidInput when the text holds a NUL byte or nests deeper than maxDepth.
Status checkJSONLimits(std::string_view text, int maxDepth = kMaxJSONDepth);

}  // namespace tarn
