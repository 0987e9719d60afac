// The read-only tools and one round of them.
#include "ai/turn/tools.h"

#include <re2/re2.h>

#include <algorithm>

#include "json/json.h"
#include "ai/cancellation.h"
#include "ai/text/utf8.h"

namespace tarn::ai {
namespace {


// The request is echoed in an error just as in a success, so the model can tell which of several
// calls failed. Errors travel as ordinary results and nothing here throws or ends the turn.
OrderedJson withError(const ToolCall& call, std::string_view error) {
  OrderedJson out = OrderedJson::object();
  out["call"] = toolCallJSON(call);
  out["error"] = error;
  return out;
}

// One character on from `pos` (an invalid byte counts as one).
size_t nextChar(std::string_view text, size_t pos) {
  const auto rune = decodeRune(text.substr(pos));
  return pos + (rune ? rune->size : 1);
}

OrderedJson statsTool(std::string_view text, const ToolCall& call) {
  const TextStats stats = sharedStats(text);
  OrderedJson out = OrderedJson::object();
  out["call"] = toolCallJSON(call);
  out["stats"] = OrderedJson{{"bytes", stats.bytes},
                             {"characters", stats.characters},
                             {"words", stats.words},
                             {"lines", stats.lines},
                             {"paragraphs", stats.paragraphs}};
  return out;
}

// Lists at most kMaxOutlineHeadings headings. A text without any gives a result holding just
// "call", since the "headings" key is left out rather than sent as an empty array.
OrderedJson outlineTool(std::string_view text, const ToolCall& call) {
  OrderedJson headings = OrderedJson::array();
  for (const OutlineHeading& h : outline(text, kMaxOutlineHeadings)) {
    headings.push_back(
        OrderedJson{{"level", h.level}, {"text", h.text}, {"start", h.start}, {"line", h.line}});
  }
  OrderedJson out = OrderedJson::object();
  out["call"] = toolCallJSON(call);
  if (!headings.empty()) out["headings"] = std::move(headings);
  return out;
}

}  // namespace

OrderedJson toolCallJSON(const ToolCall& call) {
  OrderedJson out = OrderedJson::object();
  out["name"] = call.name;
  out["pattern"] = call.pattern;
  out["ignore_case"] = call.ignoreCase;
  out["start"] = call.start;
  out["end"] = call.end;
  return out;
}

std::string excerpt(std::string_view text, size_t s, size_t e) {
  // The test comes before the subtraction because size_t would wrap for a match in the first 40
  // bytes. A match at [100, 105) gives the window 60 to 140, while one at [100, 200) gives 60 to
  // 200, so a long match is shown whole.
  const size_t from = charStart(text, s > kExcerptReach ? s - kExcerptReach : 0);
  const size_t to = charStart(text, std::min(text.size(), std::max(s + kExcerptReach, e)));
  return std::string(text.substr(from, to > from ? to - from : 0));
}

OrderedJson searchTool(std::string_view text, const ToolCall& call, const SearchLimits& limits) {
  // The size is counted in bytes, not characters, and is checked before RE2 compiles anything.
  if (call.pattern.empty() || call.pattern.size() > kMaxPatternBytes)
    return withError(call, kToolPatternSize);
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 re(call.ignoreCase ? "(?i)" + call.pattern : call.pattern, options);
  if (!re.ok()) return withError(call, "invalid RE2 pattern: " + re.error());

  // The limit covers the whole search, not each match. It is measured on the steady clock, so a
  // change of the system time cannot stretch or cut it.
  const auto due = SteadyClock::now() + limits.maxTime;
  OrderedJson matches = OrderedJson::array();
  size_t count = 0;
  // Line numbers are built up step by step: each listed match adds just the newlines between the
  // previous listed start and its own. Counting from the top of the text for each match would scan
  // the same bytes again and again.
  size_t line = 1;
  size_t lastStart = 0;
  // The bound includes text.size() so that a pattern that can match nothing still gets its match
  // at the very end, or in an empty text.
  for (size_t pos = 0; pos <= text.size();) {
    if (SteadyClock::now() > due || (limits.stop && limits.stop()))
      return withError(call, kToolSearchTooExpensive);
    re2::StringPiece found;
    // RE2 gets the whole text plus a start position rather than a shortened view, so the offsets
    // computed from found.data() below count from the start of the shared text.
    if (!re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED,
                  &found, 1))
      break;
    // Tested after a match is found, so exactly maxMatches matches still succeed and one more
    // turns the whole search into an error, dropping the matches already listed.
    if (count == limits.maxMatches) return withError(call, kToolSearchTooExpensive);
    const size_t start = static_cast<size_t>(found.data() - text.data());
    const size_t end = start + found.size();
    ++count;
    // Past the listing limit the loop goes on counting, so "count" can be 500 while "matches"
    // holds 20 entries.
    if (count <= kMaxListedMatches) {
      line += static_cast<size_t>(std::count(text.begin() + lastStart, text.begin() + start, '\n'));
      lastStart = start;
      matches.push_back(OrderedJson{
          {"start", start}, {"end", end}, {"line", line}, {"excerpt", excerpt(text, start, end)}});
    }
    // A non-empty match resumes at its end. An empty one must step a whole character, or the loop
    // would find it forever. For "a*" on "baac" the matches are the empty one at 0, [1, 3), then
    // empty ones at 3 and 4, a count of 4.
    if (end > start) {
      pos = end;
    } else if (end >= text.size()) {
      break;
    } else {
      pos = nextChar(text, end);
    }
  }
  OrderedJson out = OrderedJson::object();
  out["call"] = toolCallJSON(call);
  out["count"] = count;
  if (!matches.empty()) out["matches"] = std::move(matches);
  return out;
}

OrderedJson readTool(std::string_view text, const ToolCall& call) {
  const int64_t length = static_cast<int64_t>(text.size());
  // A start equal to the length is accepted and yields an empty read. An end past the text is no
  // error either, because it is clamped below.
  if (call.start < 0 || call.end < call.start || call.start > length) {
    return withError(call, "start and end must satisfy 0 <= start <= end; the shared text has " +
                               std::to_string(length) + " bytes");
  }
  const size_t start = charStart(text, static_cast<size_t>(call.start));
  const size_t wanted = static_cast<size_t>(std::min(length, call.end));
  // Both ends move back to character starts, so the returned "start" and "end" can differ from
  // those asked for. For 0 to 50000 in a text of 100000 one-byte characters, stop is 16384 and
  // "truncated" is set. The model can go on from "end".
  const size_t stop = charStart(text, std::min(wanted, start + kMaxReadBytes));
  OrderedJson out = OrderedJson::object();
  out["call"] = toolCallJSON(call);
  out["start"] = start;
  out["end"] = stop;
  if (stop > start) out["text"] = text.substr(start, stop - start);
  if (stop < wanted) out["truncated"] = true;
  return out;
}

OrderedJson runTool(std::string_view text, const ToolCall& call, const SearchLimits& limits) {
  if (call.name == "read") return readTool(text, call);
  if (call.name == "stats") return statsTool(text, call);
  if (call.name == "search") return searchTool(text, call, limits);
  if (call.name == "outline") return outlineTool(text, call);
  return withError(call, kToolUnknown);
}

std::vector<OrderedJson> TurnTools::run(const std::vector<ToolCall>& calls, int64_t budget) {
  // A round is used up even if every call in it fails. The count stops at zero, and without a
  // state no rounds are tracked.
  if (state && state->rounds > 0) --state->rounds;
  int64_t room = std::min<int64_t>(budget, static_cast<int64_t>(kMaxRoundResultBytes));
  std::vector<OrderedJson> results;
  results.reserve(calls.size());
  for (const ToolCall& call : calls) {
    OrderedJson result = runTool(source, call, limits);
    // The encoded JSON is measured, so the echoed call and the escaping count against the room as
    // well as the text itself.
    int64_t size = static_cast<int64_t>(json::encode(result).size());
    // A result that does not fit is replaced, not cut, and the loop goes on: a smaller result
    // later in the batch may still fit. Each call thus gets exactly one result, in the order
    // asked.
    if (size > room) {
      result = withError(call, kToolWindowFull);
      size = static_cast<int64_t>(json::encode(result).size());
    }
    room -= size;
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace tarn::ai
