// The read-only tools a model may ask for instead of answering: search (RE2 only, so
// a pattern taken from note text cannot make the server backtrack), read, outline and
// stats over the shared text, and the round that runs a batch of them within the
// room left in the model's window.
//
// Tool errors are results handed back to the model, never failures of the turn.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/edit/plan.h"
#include "ai/edit/text_stats.h"
#include "ai/reply.h"
#include "httpx/json.h"

namespace tarn::ai {

inline constexpr size_t kMaxPatternBytes = 1024;
inline constexpr size_t kMaxListedMatches = 20;
inline constexpr size_t kMaxReadBytes = 16384;
inline constexpr size_t kMaxOutlineHeadings = 200;
inline constexpr size_t kMaxRoundResultBytes = 32768;
inline constexpr size_t kExcerptReach = 40;

inline constexpr std::string_view kToolPatternSize = "pattern must be 1 to 1024 bytes";
inline constexpr std::string_view kToolUnknown = "unknown tool";
inline constexpr std::string_view kToolWindowFull =
    "context window is full; answer with the results you have";
inline constexpr std::string_view kToolSearchTooExpensive =
    "search too expensive; use a more specific pattern";

// How much one search may spend: counting matches from each match end is quadratic
// for some patterns, so the count and the time are both capped; `stop` (may be
// empty) is polled between matches so that a cancelled turn ends promptly.
struct SearchLimits {
  size_t maxMatches = 100000;
  std::chrono::milliseconds maxTime{2000};
  std::function<bool()> stop;
};

struct ToolMatch {
  size_t start = 0;
  size_t end = 0;
  size_t line = 0;
  std::string excerpt;
};

OrderedJson toolCallJSON(const ToolCall& call);

// The text around [s, e): 40 bytes either side (more when the match is longer), both
// ends moved back to character starts.
std::string excerpt(std::string_view text, size_t s, size_t e);

// Each returns the tool result object {"call", ...} (see toolResult in the format).
OrderedJson searchTool(std::string_view text, const ToolCall& call,
                              const SearchLimits& limits = {});
OrderedJson readTool(std::string_view text, const ToolCall& call);
OrderedJson runTool(std::string_view text, const ToolCall& call,
                           const SearchLimits& limits = {});

// The tools of one request: the shared text, its scope and the rounds left.
struct TurnTools {
  std::string_view source;
  std::string scope;
  ToolState* state = nullptr;
  SearchLimits limits;

  // One round: uses up a round, runs the calls in order and keeps the results' JSON
  // within min(budget, 32 KiB) in total, replacing a result that does not fit by the
  // window-full error.
  std::vector<OrderedJson> run(const std::vector<ToolCall>& calls, int64_t budget);
};

}  // namespace tarn::ai
