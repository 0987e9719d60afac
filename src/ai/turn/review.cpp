// Accepting, rejecting and undoing suggestions on the session's draft.
#include "ai/turn/review.h"

#include <algorithm>

#include "ai/edit/anchors.h"

namespace tarn::ai {
namespace {


// Applies one review action to a session. reviewSession refuses a busy session or an outdated
// version, then hands over to finalize or undo, or picks hunks with selection and rejects or
// accepts them. Accepting edits the draft, moves later hunks and logs one group of inverses, which
// undo plays back as a unit. Each action that changes the session raises its version, so a request
// made against the earlier state is refused; finalize only checks that nothing is pending and that
// the draft differs from the original.
Status finalize(const Session& s) {
  if (std::any_of(s.hunks.begin(), s.hunks.end(), [](const Hunk& h) { return h.pending(); }))
    return refused(kMsgReviewEveryHunk);
  if (s.draft == s.original) return refused(kMsgNothingToAccept);
  return okStatus();
}

Status undo(Session& s) {
  if (s.undo.empty()) return refused(kMsgNothingToUndo);
  // Worked on a copy: a log that no longer fits the draft changes nothing.
  std::string draft = s.draft;
  const std::vector<Inverse>& group = s.undo.back();
  // Accepting logs from the end of the draft backwards, so undo goes the other way. In "abcdef",
  // "e" at 4 is deleted first, then "b" at 1 becomes "XX", giving "aXXcdf". Undoing start 1 first
  // yields "abcdf", and only then is 4 the right place to put "e" back.
  for (auto entry = group.rbegin(); entry != group.rend(); ++entry) {
    // The bounds test comes first because std::string::compare throws when the position is past
    // the end.
    if (entry->start > draft.size() || draft.compare(entry->start, entry->after.size(), entry->after) != 0)
      return Error("undo log does not match the draft");
    draft.replace(entry->start, entry->after.size(), entry->before);
  }
  // The labels take in the hunks before the list is cleared below. Undo drops pending hunks too,
  // as their offsets belong to the draft before the undo.
  s.labels.archive(s.hunks);
  for (const Inverse& entry : group) {
    s.undoBytes -= entry.before.size() + entry.after.size();
    s.labels.setStatus(entry.ref, kLabelUndone);
  }
  // Must follow the loop, since group refers to this element.
  s.undo.pop_back();
  s.draft = std::move(draft);
  s.hunks.clear();
  ++s.version;
  return okStatus();
}

// Indices of the hunks the verb acts on, in list order.
std::vector<size_t> selection(const Session& s, std::string_view verb, std::string_view hunkID) {
  std::vector<size_t> out;
  for (size_t k = 0; k < s.hunks.size(); ++k) {
    const Hunk& h = s.hunks[k];
    // An outdated hunk can still be rejected, but neither accept nor accept_all picks it.
    // accept_all ignores hunkID.
    const bool open = h.pending() || (verb == "reject" && h.decision == kDecisionOutdated);
    if (open && (verb == "accept_all" || h.id == hunkID)) out.push_back(k);
  }
  return out;
}

Status checkAcceptLimits(const Session& s, const std::vector<size_t>& chosen) {
  // Signed, because a hunk may shrink the draft: 10 bytes replaced by 2 adds -8.
  int64_t projected = static_cast<int64_t>(s.draft.size());
  size_t bytes = 0;
  for (size_t k : chosen) {
    const Hunk& h = s.hunks[k];
    projected += static_cast<int64_t>(h.after.size()) - static_cast<int64_t>(h.before.size());
    bytes += h.before.size() + h.after.size();
  }
  if (projected > static_cast<int64_t>(kMaxDraftBytes)) return refused(kMsgAcceptedTooLarge);
  // Bytes are counted as before plus after, the same sum that undo subtracts. An action adds one
  // group however many hunks it accepts.
  if (s.undoBytes + bytes > kMaxUndoBytes || s.undo.size() >= kMaxUndoGroups) return refused(kMsgUndoFull);
  return okStatus();
}

void accept(Session& s, size_t k, std::vector<Inverse>& group) {
  Hunk& h = s.hunks[k];
  const size_t oldEnd = h.end;
  group.push_back(Inverse{h.start, h.before, h.after, h.ref});
  s.draft.replace(h.start, h.end - h.start, h.after);
  h.end = h.start + h.after.size();
  h.decision = kDecisionAccepted;
  const int64_t shift = static_cast<int64_t>(h.end) - static_cast<int64_t>(oldEnd);
  for (size_t j = 0; j < s.hunks.size(); ++j) {
    Hunk& other = s.hunks[j];
    // Hunks starting at or after the old end move by the change in length. If 10..14 gets a 7-byte
    // text, it ends at 17 and a hunk at 14..20 moves to 17..23. Outdated hunks keep their offsets.
    if (j == k || other.decision == kDecisionOutdated || other.start < oldEnd) continue;
    other.start = static_cast<size_t>(static_cast<int64_t>(other.start) + shift);
    other.end = static_cast<size_t>(static_cast<int64_t>(other.end) + shift);
  }
}

}  // namespace

Status reviewSession(Session& s, std::string_view verb, std::string_view hunkID, int64_t version) {
  if (s.busy || s.planning) return refused(kMsgInProgress);
  if (version != s.version) return refused(kMsgDraftChanged);
  if (verb == "finalize") return finalize(s);
  if (verb == "undo") return undo(s);
  if (verb != "accept" && verb != "reject" && verb != "accept_all") return refused(kMsgInvalidReviewAction);

  const std::vector<size_t> chosen = selection(s, verb, hunkID);
  if (chosen.empty()) return refused(kMsgNotPending);
  if (verb == "reject") {
    // A rejection leaves the draft and the undo log alone, so undo doesn't bring it back.
    for (size_t k : chosen) s.hunks[k].decision = kDecisionRejected;
    ++s.version;
    return okStatus();
  }
  // Checked for all chosen hunks before the first edit, so accept_all either applies every one or
  // changes nothing.
  if (Status fits = checkAcceptLimits(s, chosen); !fits.ok()) return fits;
  // From the end of the draft backwards, so that each start is still where it was.
  std::vector<size_t> order = chosen;
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return s.hunks[x].start > s.hunks[y].start; });
  std::vector<Inverse> group;
  for (size_t k : order) accept(s, k, group);
  // The bytes are added up before group is moved into the log.
  for (const Inverse& entry : group) s.undoBytes += entry.before.size() + entry.after.size();
  s.undo.push_back(std::move(group));
  ++s.version;
  return okStatus();
}

Result<SessionView> review(Manager& manager, std::string_view sid, std::string_view owner,
                           std::string_view verb, std::string_view hunkID, int64_t version) {
  return manager.withSession(sid, owner, [&](Session& s) { return reviewSession(s, verb, hunkID, version); });
}

}  // namespace tarn::ai
