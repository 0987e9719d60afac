// Labels in prompts, replies to hunks, and publication.
#include "ai/turn/suggestions.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <set>

#include "ai/edit/blocks.h"
#include "ai/edit/change_hunks.h"
#include "ai/text/utf8.h"

namespace tarn::ai {
namespace {


// RE2 reads its input as UTF-8, so a code point has to be encoded before referenceWord can match
// it. The lead byte carries the top bits and each further byte carries six. U+00E9 takes the
// two-byte branch: 0xC0 | 3 gives 0xC3, and 0x80 | 0x29 gives 0xA9.
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Whether the character starting at `pos` (or ending just before it, with `before`)
// is a reference-word character; an invalid byte is not.
bool wordAt(std::string_view text, size_t pos) {
  if (pos >= text.size()) return false;
  const auto rune = decodeRune(text.substr(pos));
  return rune && referenceWord(rune->value);
}
// The character before `pos` may be several bytes long, so charStart steps back to its first byte
// before decoding. At 0 there is no neighbour, and the early return keeps pos - 1 from wrapping.
bool wordBefore(std::string_view text, size_t pos) {
  if (pos == 0) return false;
  return wordAt(text, charStart(text, pos - 1));
}

bool labelChar(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// The distinct labels of the prompt in order of appearance.
Result<std::vector<std::string>> promptLabels(std::string_view prompt) {
  std::vector<std::string> labels;
  // The search resumes one byte after the last "@", so a rejected candidate never hides a later
  // one.
  for (size_t at = prompt.find('@'); at != std::string_view::npos; at = prompt.find('@', at + 1)) {
    size_t end = at + 1;
    while (end < prompt.size() && labelChar(prompt[end])) ++end;
    // A label must stand apart from words on both sides. "a@1" and "@12b" are skipped, and so are
    // both halves of "@1@2", because "@" itself counts as a reference-word character.
    if (end == at + 1 || wordBefore(prompt, at) || wordAt(prompt, end)) continue;
    // The scan also takes the full stop that ends a sentence, so trailing dots are dropped:
    // "@1.2." becomes "@1.2". Text such as "@..." shrinks to a bare "@" and is ignored. The "@"
    // also stops the loop from emptying the string.
    std::string label(prompt.substr(at, end - at));
    while (label.back() == '.') label.pop_back();
    if (label == "@") continue;
    // Repeats are dropped before the limit is tested, so naming one label many times uses a single
    // slot. Only a 65th distinct label is refused.
    if (std::find(labels.begin(), labels.end(), label) != labels.end()) continue;
    if (labels.size() == kMaxPromptReferences) return refused(std::string(kMsgTooManyReferences));
    labels.push_back(std::move(label));
  }
  return labels;
}

// The hunk's offsets are relative to `a` and the reference's are draft offsets, so `a` is added
// first. Ranges are half-open: with a reference at [105, 110), a hunk ending at 105 does not touch
// it, while an insertion at 107 does. The equal-start test catches two insertions at one point,
// which the overlap test would miss.
bool touches(const Hunk& h, size_t a, const Reference& r) {
  const size_t start = h.start + a;
  const size_t end = h.end + a;
  return start == r.start || (start < r.end && r.start < end);
}

// One label's group of changes applied to its pending suggestion.
Status reviseSuggestion(std::string_view text, std::string_view scope, size_t a, size_t b,
                        const Reference* r, const std::vector<BlockChange>& group, int64_t& budget,
                        ReplySuggestions& out, AnchorError* anchor) {
  // A null `r` means the reply used a label that the prompt did not name.
  if (!r || !r->positioned || r->status != kLabelPending || !r->editableHere)
    return refused(std::string(kMsgRevisedNotPending));
  // The bounds are tested before the text is compared. The draft must still hold `before` at that
  // place, or the hunks built below would be positioned on other text.
  if (r->start < a || r->end > b || r->end > text.size() ||
      text.substr(r->start, r->end - r->start) != r->before)
    return refused(std::string(kMsgReferenceChanged));
  // The changes are applied to the suggested text, not to the draft, so a revision builds on what
  // was already proposed.
  auto applied = applyCompactChanges(r->after, group, anchor);
  if (!applied.ok()) return applied.error();
  std::string revised = std::move(*applied);
  // Whitespace is modelled on the original text. A pure insertion has no original, so the
  // suggestion itself serves. Text equal to `before` skips this step and is recognised as a
  // withdrawal below.
  if (revised != r->before)
    revised = preserveBlockWhitespace(r->before.empty() ? r->after : r->before, revised);
  // A group that changes nothing records no revision, so the pending suggestion keeps its label.
  if (revised == r->after) return okStatus();
  const bool withdrawn = revised == r->before;
  out.revisions.push_back(ProposalRevision{r->ref, withdrawn});
  if (withdrawn) return okStatus();
  // The draft still contains `before`, so the new hunks are computed from it rather than from the
  // earlier suggestion. One revision can therefore yield several hunks.
  auto hunks = blockReplacementHunks(r->before, revised, scope, budget);
  if (!hunks.ok()) return hunks.error();
  for (Hunk& h : *hunks) {
    h.parentRef = r->ref;
    // Offsets into `before` become offsets into the range. With a = 100 and r->start = 130, a hunk
    // at 5 moves to 35.
    h.start += r->start - a;
    h.end += r->start - a;
    out.hunks.push_back(std::move(h));
  }
  return okStatus();
}

}  // namespace

bool referenceWord(char32_t c) {
  // "_" and "@" are neither letters nor digits, so they are accepted by hand. ASCII is settled
  // without the regular expression, which is compiled once, on first use.
  if (c == '_' || c == '@') return true;
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  static const RE2 letterOrDigit("[\\pL\\pN]");
  return RE2::FullMatch(utf8(c), letterOrDigit);
}

Result<std::vector<Reference>> requestedReferences(const Session& s, std::string_view prompt) {
  std::vector<Reference> references;
  if (prompt.find('@') == std::string_view::npos) return references;
  auto labels = promptLabels(prompt);
  if (!labels.ok()) return labels.error();
  size_t total = 0;
  for (const std::string& label : *labels) {
    const ProposalRecord* record = s.labels.find(label);
    if (!record)
      return refused("unknown change reference " + label + "; use a label shown in this conversation");
    Reference r;
    r.ref = label;
    r.status = record->status;
    r.before = record->before;
    r.after = record->after;
    r.available = record->available;
    // The review list overrides the registry record, since it holds the suggestion's present
    // decision and text. Only a pending hunk gets a position; a decided one has no range to edit.
    const auto hunk = std::find_if(s.hunks.begin(), s.hunks.end(),
                                   [&](const Hunk& h) { return h.ref == label; });
    if (hunk != s.hunks.end()) {
      r.status = hunk->pending() ? std::string(kLabelPending) : hunk->decision;
      r.before = hunk->before;
      r.after = hunk->after;
      r.available = true;
      if (hunk->pending()) {
        r.start = hunk->start;
        r.end = hunk->end;
        r.positioned = true;
      }
    }
    // Superseded and withdrawn labels pass even without their text, so a prompt may still mention
    // them. validateReferencedChanges later refuses edits built on a superseded one.
    if (!r.available && r.status != kLabelSuperseded && r.status != kLabelWithdrawn)
      return refused("details for " + label + " are no longer available; refer to a current change");
    // Both sides of each change count towards the limit: a `before` and an `after` of 70000 bytes
    // each make 140000, over 131072.
    total += r.before.size() + r.after.size();
    if (total > kMaxReferencedBytes) return refused(std::string(kMsgReferencesTooLarge));
    references.push_back(std::move(r));
  }
  return references;
}

Result<ReplySuggestions> referencedReplyHunks(std::string_view text, std::string_view scope,
                                              const std::vector<Block>& blocks, size_t a, size_t b,
                                              std::vector<Reference> references, const Reply& reply,
                                              AnchorError* anchor) {
  if (reply.changes.size() > kMaxChanges) return refused(std::string(kMsgTooManyChanges));
  const std::string_view range = text.substr(a, b - a);
  ReplySuggestions out;
  // Without references, or without compact changes, the reply is handled as an ordinary one. A
  // pending reference that the resulting hunks touch is then marked as replaced, so the two do not
  // compete for the same text.
  if (references.empty() || reply.changes.empty()) {
    auto hunks = replyHunks(range, scope, blocks, reply, anchor);
    if (!hunks.ok()) return hunks.error();
    out.hunks = std::move(*hunks);
    for (const Reference& r : references) {
      if (!r.positioned || r.status != kLabelPending) continue;
      if (std::any_of(out.hunks.begin(), out.hunks.end(), [&](const Hunk& h) { return touches(h, a, r); }))
        out.revisions.push_back(ProposalRevision{r.ref, false});
    }
    return out;
  }

  bool pending = false;
  for (Reference& r : references) {
    // Editability depends on the range asked about, so it is worked out here on this function's
    // own copy of the references.
    r.editableHere = editableIn(r, a, b, text.size());
    pending = pending || r.status == kLabelPending;
  }
  std::vector<BlockChange> plain;
  std::vector<std::pair<std::string, std::vector<BlockChange>>> groups;
  for (const BlockChange& c : reply.changes) {
    // An id starting with "@" addresses a suggestion; other ids, and empty ones, go to the block
    // editor. Groups keep the order in which their labels first appear.
    if (c.id.empty() || c.id[0] != '@') {
      plain.push_back(c);
      continue;
    }
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == c.id; });
    if (group == groups.end()) {
      groups.emplace_back(c.id, std::vector<BlockChange>{});
      group = std::prev(groups.end());
    }
    group->second.push_back(c);
  }
  // Once one referenced suggestion is pending, direct block edits are refused, even if other
  // references are already decided.
  if (pending && !plain.empty()) return refused(std::string(kMsgEditedInsteadOfRevising));

  auto hunks = blockHunks(range, scope, blocks, plain, anchor);
  if (!hunks.ok()) return hunks.error();
  out.hunks = std::move(*hunks);
  // The groups share this one allowance by reference, so naming more labels does not bring a fresh
  // allowance for each.
  int64_t budget = kLineDiffBudget;
  for (const auto& [label, group] : groups) {
    const auto r = std::find_if(references.begin(), references.end(),
                                [&](const Reference& x) { return x.ref == label; });
    const Reference* ref = r == references.end() ? nullptr : &*r;
    if (Status revised = reviseSuggestion(text, scope, a, b, ref, group, budget, out, anchor);
        !revised.ok())
      return revised.error();
  }
  return out;
}

Status validateReferencedChanges(const std::vector<Reference>& references, std::string_view text,
                                 size_t a, size_t b, const std::vector<Hunk>& hunks) {
  // No hunks means nothing is built on the references, so a plain answer or a pure withdrawal
  // passes whatever their status.
  if (references.empty() || hunks.empty()) return okStatus();
  for (const Reference& r : references) {
    if (r.status == kLabelSuperseded || r.status == kLabelUndone)
      return refused(r.ref + " was " + r.status + "; refer to a current change");
  }
  // One editable reference is enough; the others may be there as context.
  const bool editable = std::any_of(references.begin(), references.end(), [&](const Reference& r) {
    return editableIn(r, a, b, text.size());
  });
  if (!editable) return refused(std::string(kMsgNotEditable));
  return okStatus();
}

Status publishSuggestions(Session& s, std::vector<Hunk> hunks) {
  // An answer without edits leaves the current review list as it is.
  if (hunks.empty()) return okStatus();
  // The limit is tested before archiving, so a refusal leaves the session unchanged.
  if (hunks.size() + s.labels.issued() > kMaxLabels) return refused(std::string(kMsgLabelLimit));
  s.labels.archive(s.hunks);
  for (Hunk& h : hunks) {
    // Root 0 starts a new label family. The parent link is cleared because this path replaces the
    // whole list.
    h.ref = s.labels.allocate(0);
    h.parentRef.clear();
  }
  s.hunks = std::move(hunks);
  return okStatus();
}

Status publishScopedSuggestions(Session& s, std::vector<Hunk> hunks,
                                const std::vector<ProposalRevision>& revisions) {
  if (hunks.empty() && revisions.empty()) return okStatus();
  std::set<std::string, std::less<>> revised;
  for (const ProposalRevision& r : revisions) revised.insert(r.ref);
  std::vector<Hunk> leaving;
  std::vector<Hunk> merged;
  for (const Hunk& h : s.hunks) {
    const bool isRevised = revised.count(h.ref) > 0;
    (isRevised || !h.pending() ? leaving : merged).push_back(h);
  }
  // A revised label must still be in the review list. Otherwise its replacement would be added
  // with nothing taken away.
  for (const std::string& label : revised) {
    if (std::none_of(s.hunks.begin(), s.hunks.end(), [&](const Hunk& h) { return h.ref == label; }))
      return refused(std::string(kMsgReferenceChanged));
  }
  // Pending hunks that stay keep their labels, so only the new ones count against the limit.
  if (hunks.size() + s.labels.issued() > kMaxLabels) return refused(std::string(kMsgLabelLimit));

  for (Hunk& h : hunks) merged.push_back(std::move(h));
  // Sorting by start lets the loop below find overlaps by comparing neighbours only.
  std::stable_sort(merged.begin(), merged.end(), [](const Hunk& x, const Hunk& y) { return x.start < y.start; });
  int64_t projected = static_cast<int64_t>(s.draft.size());
  size_t bytes = 0;
  for (size_t k = 0; k < merged.size(); ++k) {
    const Hunk& h = merged[k];
    if (!h.parentRef.empty() && !s.labels.find(h.parentRef)) return refused(std::string(kMsgReferenceChanged));
    // Adjacent ranges are allowed: [10, 20) followed by [20, 25) passes, while a start of 15 is
    // refused. Equal starts are refused as well, since two insertions at one point have no defined
    // order.
    if (k > 0 && (h.start == merged[k - 1].start || h.start < merged[k - 1].end))
      return refused(std::string(kMsgRevisionOverlaps));
    bytes += h.before.size() + h.after.size();
    // This is the draft's size if every pending suggestion were accepted. It is signed because
    // deletions can make single steps negative.
    projected += static_cast<int64_t>(h.after.size()) - static_cast<int64_t>(h.before.size());
  }
  if (merged.size() > kMaxReviewHunks || bytes > kMaxReviewBytes ||
      projected > static_cast<int64_t>(kMaxDraftBytes))
    return refused(std::string(kMsgReviewLimit));

  // Nothing in the session changes before this line, so each refusal above leaves it intact. The
  // withdrawn status is written after archiving so that it is the last one set.
  s.labels.archive(leaving);
  for (const ProposalRevision& r : revisions)
    if (r.withdrawn) s.labels.setStatus(r.ref, kLabelWithdrawn);
  for (Hunk& h : merged) {
    if (!h.ref.empty()) continue;
    // A revision gets its label under the root of the suggestion it replaces, which ties repeated
    // revisions to one family. Hunks that already have a label keep it.
    const auto root = h.parentRef.empty() ? std::nullopt : s.labels.rootOf(h.parentRef);
    h.ref = s.labels.allocate(root.value_or(0));
    h.parentRef.clear();
  }
  s.hunks = std::move(merged);
  return okStatus();
}

}  // namespace tarn::ai
