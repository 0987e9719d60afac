// Merging answers: the stock sentences come from the prompt's instructions, so a
// section's claim is replaced by what the turn as a whole produced.
#include "ai/edit/answers.h"

#include <algorithm>

#include "base/text.h"

namespace tarn::ai {

std::string mergeAnswers(const std::vector<std::string>& answers, std::string_view fallback) {
  std::vector<std::string_view> kept;
  for (const std::string& answer : answers) {
    std::string_view text = trimUnicodeSpace(answer);
    if (text == kNoNewChanges && !fallback.empty()) continue;
    if (text == kChangesReady) {
      if (fallback.empty()) continue;
      text = fallback;
    }
    if (text.empty() || std::find(kept.begin(), kept.end(), text) != kept.end()) continue;
    kept.push_back(text);
  }
  if (kept.empty()) return std::string(fallback.empty() ? kNoNewChanges : fallback);
  std::string out;
  for (const std::string_view text : kept) {
    if (!out.empty()) out += "\n\n";
    out += text;
  }
  return out;
}

}  // namespace tarn::ai
