// The focused hunk and the budgeted line diff. The diff's table holds, for every
// pair of line positions, the length of the longest common run of equal lines after
// them; 16-bit cells suffice because the budget keeps either side under 1,000 lines.
// Lines are interned to small integers first, so filling a cell is one comparison
// whatever the lines' lengths.
#include <string>
#include <unordered_map>

#include "ai/edit/change_hunks.h"
#include "ai/text/utf8.h"

namespace tarn::ai {
namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }


// The text cut after each LF: one more piece than LF characters, the last possibly
// empty. offsets[k] is where piece k starts; offsets.back() is the text's length.
struct Lines {
  std::vector<size_t> offsets;
  std::vector<uint32_t> ids;  // equal pieces share an ID across both texts

  std::string_view piece(std::string_view text, size_t k) const {
    return text.substr(offsets[k], offsets[k + 1] - offsets[k]);
  }
  size_t size() const { return ids.size(); }
};

Lines splitLines(std::string_view text, std::unordered_map<std::string_view, uint32_t>& intern) {
  Lines lines;
  lines.offsets.push_back(0);
  for (size_t pos = 0; pos < text.size(); ++pos)
    if (text[pos] == '\n') lines.offsets.push_back(pos + 1);
  lines.offsets.push_back(text.size());
  for (size_t k = 0; k + 1 < lines.offsets.size(); ++k) {
    const auto [it, added] = intern.emplace(lines.piece(text, k), static_cast<uint32_t>(intern.size()));
    lines.ids.push_back(it->second);
  }
  return lines;
}

}  // namespace

Hunk makeHunk(size_t start, std::string_view before, std::string_view after) {
  Hunk h;
  h.id = newID();
  h.start = start;
  h.end = start + before.size();
  h.before = std::string(before);
  h.after = std::string(after);
  return h;
}

std::optional<Hunk> focusedReplacement(std::string_view old, std::string_view replacement) {
  if (old == replacement) return std::nullopt;
  const size_t shorter = std::min(old.size(), replacement.size());
  size_t prefix = 0;
  while (prefix < shorter && old[prefix] == replacement[prefix]) ++prefix;
  while (prefix > 0 && ((prefix < old.size() && continuation(old[prefix])) ||
                        (prefix < replacement.size() && continuation(replacement[prefix]))))
    --prefix;
  size_t suffix = 0;
  while (suffix < old.size() - prefix && suffix < replacement.size() - prefix &&
         old[old.size() - 1 - suffix] == replacement[replacement.size() - 1 - suffix])
    ++suffix;
  size_t oldEnd = old.size() - suffix;
  size_t newEnd = replacement.size() - suffix;
  // The suffix bytes are equal on both sides, so one test moves both ends.
  while (oldEnd < old.size() && continuation(old[oldEnd])) {
    ++oldEnd;
    ++newEnd;
  }
  return makeHunk(prefix, old.substr(prefix, oldEnd - prefix),
                  replacement.substr(prefix, newEnd - prefix));
}

Result<std::vector<Hunk>> replacementHunksWithBudget(std::string_view old,
                                                     std::string_view replacement,
                                                     std::string_view scope, int64_t& budget) {
  if (scope == "none")
    return Error(std::string(kReplacementWithoutPermission), ErrorKind::InvalidInput);
  if (!validText(replacement, kMaxPassageBytes))
    return Error(std::string(kInvalidReplacement), ErrorKind::InvalidInput);
  std::vector<Hunk> hunks;
  if (old == replacement) return hunks;
  const auto focused = [&] {
    std::vector<Hunk> one;
    if (auto h = focusedReplacement(old, replacement)) one.push_back(std::move(*h));
    return one;
  };
  // Both counts are bounded by the texts' sizes, so the product fits in 64 bits.
  const int64_t cost = static_cast<int64_t>(countLF(old) + 2) * static_cast<int64_t>(countLF(replacement) + 2);
  if (cost > budget || cost > kLineDiffBudget) return focused();
  budget -= cost;

  std::unordered_map<std::string_view, uint32_t> intern;
  const Lines a = splitLines(old, intern);
  const Lines b = splitLines(replacement, intern);
  const size_t n = a.size();
  const size_t m = b.size();
  const size_t width = m + 1;
  std::vector<uint16_t> common((n + 1) * width, 0);
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      common[i * width + j] =
          a.ids[i] == b.ids[j]
              ? static_cast<uint16_t>(common[(i + 1) * width + j + 1] + 1)
              : std::max(common[(i + 1) * width + j], common[i * width + j + 1]);
    }
  }

  size_t i = 0;
  size_t j = 0;
  const auto equalAt = [&] { return i < n && j < m && a.ids[i] == b.ids[j]; };
  while (i < n || j < m) {
    if (equalAt()) {
      ++i;
      ++j;
      continue;
    }
    const size_t i0 = i;
    const size_t j0 = j;
    while ((i < n || j < m) && !equalAt()) {
      const bool takeNew =
          i == n || (j < m && common[i * width + j + 1] > common[(i + 1) * width + j]);
      takeNew ? ++j : ++i;
    }
    const std::string_view oldRun = old.substr(a.offsets[i0], a.offsets[i] - a.offsets[i0]);
    const std::string_view newRun = replacement.substr(b.offsets[j0], b.offsets[j] - b.offsets[j0]);
    if (auto h = focusedReplacement(oldRun, newRun)) {
      h->start += a.offsets[i0];
      h->end += a.offsets[i0];
      hunks.push_back(std::move(*h));
    }
    if (hunks.size() > kMaxHunksPerDiff) return focused();
  }
  return hunks;
}

}  // namespace tarn::ai
