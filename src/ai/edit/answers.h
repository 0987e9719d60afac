// The assistant's answer text when several model replies (sections, corrections)
// contribute to one turn.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarn::ai {

inline constexpr std::string_view kNoNewChanges = "No new changes were suggested.";
inline constexpr std::string_view kChangesReady = "Suggested changes are ready to review.";
inline constexpr std::string_view kSuggestionsUpdated = "Updated the referenced suggestions.";

// The distinct, non-empty answers joined by blank lines, with the stock sentences
// replaced by `fallback` (what actually happened) or dropped.
std::string mergeAnswers(const std::vector<std::string>& answers, std::string_view fallback);

}  // namespace tarn::ai
