// Anchors are located all at once (snippet_search.h), so a reply's cost is linear in
// the target and its snippets however many changes it carries; the checks then run
// change by change so that the first faulty change, in reply order, is the one
// reported.
#include "ai/edit/anchors.h"

#include <cstdint>

#include <algorithm>

#include "ai/edit/blocks.h"
#include "ai/ids.h"

namespace tarn::ai {
namespace {

constexpr size_t kNotFound = std::string_view::npos;

struct Span {
  size_t start = 0;
  size_t end = 0;
  const std::string* replacement = nullptr;
};

Error anchorFault(const BlockChange& change, bool missing, std::string_view reason,
                  AnchorError* out) {
  if (out) *out = AnchorError{change, missing, std::string(reason)};
  return Error(std::string(reason), ErrorKind::InvalidInput);
}


}  // namespace

Result<std::string> applyCompactChanges(std::string_view target,
                                        const std::vector<BlockChange>& changes,
                                        AnchorError* anchor) {
  // The projected size needs only the snippets' lengths, so it is checked before
  // any search: a target that cannot fit costs no scanning. Overlapping spans
  // (refused below) may count bytes twice, so the sum is signed.
  int64_t projected = static_cast<int64_t>(target.size());
  for (const BlockChange& change : changes) {
    const size_t replaced = change.before.empty() ? target.size() : change.before.size();
    projected += static_cast<int64_t>(change.after.size()) - static_cast<int64_t>(replaced);
  }
  const bool tooLarge = projected > static_cast<int64_t>(kMaxPassageBytes);

  std::vector<SnippetHit> hits;
  if (!tooLarge) {
    std::vector<std::string_view> anchors;
    anchors.reserve(changes.size());
    for (const BlockChange& change : changes) anchors.push_back(change.before);
    hits = locateSnippets(target, anchors);
  }

  std::vector<Span> spans;
  spans.reserve(changes.size());
  for (size_t k = 0; k < changes.size(); ++k) {
    const BlockChange& change = changes[k];
    if (!validText(change.before, kMaxPassageBytes) || !validText(change.after, kMaxPassageBytes))
      return refused(kInvalidReplacementText);
    if (tooLarge) continue;
    if (change.before.empty()) {
      const auto [first, last] = blockBodyBounds(target);
      if (first != last || changes.size() != 1) return refused(kEmptyAnchorMisused);
      spans.push_back(Span{0, target.size(), &change.after});
      continue;
    }
    const size_t at = hits[k].first;
    if (at == kNotFound) return anchorFault(change, true, kAnchorMissing, anchor);
    if (hits[k].repeated) return anchorFault(change, false, kAnchorAmbiguous, anchor);
    spans.push_back(Span{at, at + change.before.size(), &change.after});
  }

  if (tooLarge) return refused(kPassageTooLarge);
  std::stable_sort(spans.begin(), spans.end(),
                   [](const Span& a, const Span& b) { return a.start < b.start; });
  for (size_t k = 1; k < spans.size(); ++k) {
    if (spans[k].start < spans[k - 1].end || spans[k].start == spans[k - 1].start)
      return refused(kAnchorsOverlap);
  }

  std::string out;
  out.reserve(static_cast<size_t>(std::max<int64_t>(projected, 0)));
  size_t copied = 0;
  for (const Span& s : spans) {
    out.append(target.substr(copied, s.start - copied)).append(*s.replacement);
    copied = s.end;
  }
  out.append(target.substr(copied));
  return out;
}

std::optional<OrderedJson> diagnoseAnchor(const Json& request,
                                                 const std::vector<BlockChange>& changes,
                                                 const AnchorError& fault) {
  const auto it = std::find(changes.begin(), changes.end(), fault.change);
  if (it == changes.end()) return std::nullopt;
  OrderedJson diagnostic = OrderedJson::object();
  diagnostic["change_index"] = static_cast<size_t>(it - changes.begin());
  diagnostic["id"] = fault.change.id;
  diagnostic["before"] = fault.change.before;
  const std::string& before = fault.change.before;
  if (!fault.missing || before.empty() || !request.is_object()) return diagnostic;
  const auto scope = request.find("scope");
  if (scope == request.end() || !scope->is_string() || *scope == "none") return diagnostic;
  const auto blocks = request.find("blocks");
  if (blocks == request.end() || !blocks->is_array()) return diagnostic;

  std::string match;
  for (const Json& block : *blocks) {
    if (!block.is_object()) continue;
    const auto id = block.find("id");
    const auto text = block.find("text");
    if (id == block.end() || text == block.end() || !id->is_string() || !text->is_string())
      continue;
    const std::string& body = text->get_ref<const std::string&>();
    const size_t at = findSnippet(body, before, 0);
    if (at == kNotFound) continue;
    // Its own block, a second holder or a repeat: the text is no sure pointer.
    if (*id == fault.change.id || !match.empty() || findSnippet(body, before, at + 1) != kNotFound)
      return diagnostic;
    match = id->get<std::string>();
  }
  if (!match.empty()) diagnostic["matching_block_id"] = match;
  return diagnostic;
}

}  // namespace tarn::ai
