// One reviewable suggestion: a replacement of a range of the session's draft. Inside
// the server its offsets are bytes of the draft; views sent to the browser carry
// UTF-16 code units instead (browserView, session/session.h). How a reply's changes
// become hunks is edit/change_hunks.h.
//
// In a session's list: 0 <= start <= end <= draft size; pending hunks neither overlap
// nor share a start; an outdated hunk sits at 0..0.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarn::ai {

inline constexpr std::string_view kDecisionAccepted = "accepted";
inline constexpr std::string_view kDecisionRejected = "rejected";
inline constexpr std::string_view kDecisionOutdated = "outdated";

struct Hunk {
  std::string id;  // 32 lowercase hex digits
  std::string ref;  // the suggestion label ("@5", "@5.1"); empty until published
  size_t start = 0;
  size_t end = 0;
  std::string before;    // the draft's text in [start, end)
  std::string after;     // the proposed replacement
  std::string decision;  // "" while pending, else one of the decisions above
  std::string parentRef;  // the label this suggestion revises, until it has its own

  bool pending() const { return decision.empty(); }
};

}  // namespace tarn::ai
