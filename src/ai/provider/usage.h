// The token counts and inference timings that endpoints report beside a completion.
#pragma once

#include <optional>

#include "httpx/json.h"
#include "store/ai_usage.h"

namespace tarn::ai {

// Token counts read from a reply's usage object: the three totals plus the nested
// cached-prompt and reasoning counts. A count the provider omits, or sends as
// anything but a non-negative integer, is left unset.
using Usage = store::TokenCounts;

Usage usageFromJSON(const Json& usage);
OrderedJson usageToJSON(const Usage& usage);

// A local server's timings ("cache_n", "prompt_n", "predicted_n", "prompt_ms",
// "prompt_per_second", "predicted_ms", "predicted_per_second"), negative values
// dropped and missing rates derived from a count and a positive duration. Nothing
// when no member remains. Used by the debug log only.
std::optional<OrderedJson> inferenceTimings(const Json& raw);

}  // namespace tarn::ai
