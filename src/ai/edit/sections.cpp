// Cutting a long text into sections: boundaries at top-level blocks (and list
// items, so that one long list can still be split), packed greedily under the byte
// and token limits; the wave balancing; and the sections a set of references needs.
#include <algorithm>

#include "ai/edit/markdown_blocks.h"
#include "ai/edit/plan.h"
#include "ai/provider/budget.h"

namespace tarn::ai {
namespace {

constexpr std::string_view kPlanTooManyLines =
    "note has too many lines to plan safely; share a smaller selection";
constexpr std::string_view kPlanTooLarge =
    "shared text is too large to process safely; share a smaller selection";
constexpr std::string_view kPlanLineTooLarge =
    "a Markdown line is too large to process safely; share a smaller selection";
constexpr std::string_view kPlanNestingTooDeep =
    "markdown nesting is too deep; share a smaller selection";
constexpr std::string_view kPlanCannotLocate =
    "could not locate Markdown blocks safely; share a smaller selection";
constexpr std::string_view kPlanPassageTooLarge =
    "a passage is too large to process safely; share a smaller selection";

Error planError(std::string_view message) { return Error(std::string(message), ErrorKind::TooLarge); }

// The per-message overhead is added here as in runEstimate below, so both compare with the same
// target.
int64_t documentEstimate(std::string_view text) { return estimateTextTokens(text) + kTokensPerMessage; }

}  // namespace

OrderedJson referenceJSON(const Reference& r) {
  OrderedJson out = OrderedJson::object();
  out["ref"] = r.ref;
  out["status"] = r.status;
  if (!r.before.empty()) out["before"] = r.before;
  if (!r.after.empty()) out["after"] = r.after;
  out["details_available"] = r.available;
  out["editable_here"] = r.editableHere;
  return out;
}

// The last test settles an empty reference on a boundary: with sections 0..10 and 10..20, one at
// 10..10 belongs to the second only, while one at 20..20 belongs to the last because b equals
// length.
bool editableIn(const Reference& r, size_t a, size_t b, size_t length) {
  return r.status != "superseded" && r.status != "undone" && r.available && r.positioned &&
         a <= r.start && r.end <= b && (r.start < b || b == length);
}

Result<std::vector<Section>> planSections(std::string_view text, int64_t target) {
  ParsedText parsed(text);
  return planSections(parsed, target);
}

// The sections returned run back to back: the first starts at 0, each later one starts where its
// predecessor ended, and the last ends at the text's size. The cheap checks on size and line facts
// come before starts(), which is needed only when the text must really be cut.
Result<std::vector<Section>> planSections(ParsedText& parsed, int64_t target) {
  const std::string_view text = parsed.text();
  // Empty text gives one empty section, not an empty list.
  if (text.empty()) return std::vector<Section>{{0, 0}};
  const LineFacts& facts = parsed.facts();
  if (facts.lineFeeds > kMaxBlockLines) return planError(kPlanTooManyLines);
  const int64_t estimate = documentEstimate(text);
  // A target of 1000 admits an estimate of up to 64000.
  if (64 * target < estimate) return planError(kPlanTooLarge);
  // A text that fits whole skips the line length, nesting and block checks, which matter only for
  // cutting.
  if (target >= estimate && text.size() <= kMaxSectionBytes)
    return std::vector<Section>{{0, text.size()}};
  if (facts.longestLine > kMaxSectionBytes) return planError(kPlanLineTooLarge);
  if (facts.deepestQuote > kMaxQuoteDepth) return planError(kPlanNestingTooDeep);
  const BlockStarts* found = parsed.starts();
  if (!found) return planError(kPlanCannotLocate);
  std::vector<size_t> bounds = found->items;
  // The text's size closes the list, so block k is always bounds[k] to bounds[k + 1], the last
  // block included.
  bounds.push_back(text.size());

  // ASCII bytes before each boundary, so that any run's estimate costs O(1).
  std::vector<size_t> asciiBefore(bounds.size(), 0);
  for (size_t k = 0; k + 1 < bounds.size(); ++k) {
    size_t ascii = 0;
    for (size_t pos = bounds[k]; pos < bounds[k + 1]; ++pos)
      ascii += static_cast<unsigned char>(text[pos]) < 128;
    asciiBefore[k + 1] = asciiBefore[k] + ascii;
  }
  // Three ASCII bytes count as one token, rounded up, and each other byte as one: 10 ASCII and 2
  // other bytes give 4 + 2 plus the message overhead. The overhead counts once per run, so
  // estimates of single blocks must not be added up.
  const auto runEstimate = [&](size_t from, size_t to) {
    const int64_t ascii = static_cast<int64_t>(asciiBefore[to] - asciiBefore[from]);
    const int64_t other = static_cast<int64_t>(bounds[to] - bounds[from]) - ascii;
    return (ascii + 2) / 3 + other + kTokensPerMessage;
  };

  std::vector<Section> ranges;
  Section open{0, 0};
  size_t openFrom = 0;  // index of the open range's first boundary
  for (size_t k = 0; k + 1 < bounds.size(); ++k) {
    // A block is never cut, so one over either limit fails the plan. This also guarantees that a
    // block which opens a new range below fits there.
    if (bounds[k + 1] - bounds[k] > kMaxSectionBytes || runEstimate(k, k + 1) > target)
      return planError(kPlanPassageTooLarge);
    // Closes the range before the block that would overflow it. With room for 250 tokens besides
    // the overhead, blocks of 300 ASCII bytes (100 tokens each) go two to a section. The first
    // test keeps an empty range from being pushed.
    if (open.end > open.start &&
        (bounds[k + 1] - open.start > kMaxSectionBytes || runEstimate(openFrom, k + 1) > target)) {
      ranges.push_back(open);
      open = Section{bounds[k], bounds[k]};
      openFrom = k;
    }
    open.end = bounds[k + 1];
  }
  // The loop closes a range only when another block follows, so the last one is still open here.
  ranges.push_back(open);
  if (ranges.size() > kMaxSections) return planError(kPlanTooLarge);
  return ranges;
}

int64_t balancedTarget(std::string_view text, int64_t estimated, int64_t target, int64_t parallel,
                       int64_t contextTokens) {
  ParsedText parsed(text);
  return balancedTarget(parsed, estimated, target, parallel, contextTokens);
}

// Sections run `parallel` at a time, and uneven blocks can yield more of them than the estimate
// suggests. The target grows until the real plan needs no more waves than estimated: 10000 tokens
// at 1000 each with 4 in parallel make 10 sections, so 3 waves; a plan of 13 sections would need a
// fourth and raises the target. Both target and parallel must be above zero, as they divide.
int64_t balancedTarget(ParsedText& text, int64_t estimated, int64_t target, int64_t parallel,
                       int64_t contextTokens) {
  const auto ceilDiv = [](int64_t a, int64_t b) { return (a + b - 1) / b; };
  const int64_t waves = ceilDiv(ceilDiv(estimated, target), parallel);
  while (target < kMaxSectionTokens) {
    // The clamp applies to the trial plan only; the target returned is not cut to contextTokens.
    auto ranges = planSections(text, std::max(kMinSectionTokens, std::min(contextTokens, target)));
    // A failed plan ends the search with the target reached so far; its error is not passed on.
    if (!ranges) break;
    if (ceilDiv(static_cast<int64_t>(ranges->size()), parallel) <= waves) break;
    // Grows by an eighth each time: 1000, 1125, 1265.
    target = std::min(target + target / 8, kMaxSectionTokens);
  }
  return target;
}

std::vector<Section> referencedSections(const std::vector<Reference>& references,
                                        std::string_view text, const std::vector<Section>& sections) {
  if (references.empty() || sections.empty()) return sections;
  const size_t length = text.size();
  std::vector<Section> wanted;
  for (const Reference& r : references) {
    if (!editableIn(r, 0, length, length)) continue;
    std::optional<size_t> first;
    std::optional<size_t> last;
    for (size_t k = 0; k < sections.size(); ++k) {
      const Section& s = sections[k];
      // A start on a boundary belongs to the section that begins there; only the end of the text
      // falls to the section before it.
      if (s.start <= r.start && (r.start < s.end || (r.start == s.end && s.end == length))) first = k;
      // An end on a boundary stays with the section it closes: with 0..10 and 10..20, a reference
      // 4..10 needs the first alone, 4..12 both.
      if (s.start < r.end && r.end <= s.end) last = k;
    }
    // For an empty reference on a boundary the end test would pick the section before `first`, and
    // the reference would be dropped below.
    if (r.start == r.end) last = first;
    if (!first || !last || *last < *first) continue;
    wanted.push_back(Section{sections[*first].start, sections[*last].end});
  }
  std::sort(wanted.begin(), wanted.end(),
            [](const Section& a, const Section& b) { return a.start < b.start; });
  std::vector<Section> merged;
  for (const Section& s : wanted) {
    // Only real overlap merges; ranges that merely touch, such as 0..10 and 10..20, stay separate.
    // The sort by start makes comparing with the last merged range enough.
    if (!merged.empty() && s.start < merged.back().end) {
      merged.back().end = std::max(merged.back().end, s.end);
      continue;
    }
    merged.push_back(s);
  }
  // When no reference could be placed, the first section stands in, so the result is not empty.
  if (merged.empty()) merged.push_back(sections.front());
  return merged;
}

}  // namespace tarn::ai
