// Review of the suggestions: accept, reject, accept all, undo (of the last accept)
// and finalize. Each runs under the manager lock, names the version it saw, and
// increments the version when it changes anything.
//
// The undo log holds one group per accepting request; undoing a group puts each
// entry's `before` back over its `after`, last entry first, which restores the draft
// exactly because the entries were applied from the end of the draft backwards.
#pragma once

#include <cstdint>
#include <string_view>

#include "ai/session/manager.h"

namespace tarn::ai {

inline constexpr size_t kMaxUndoGroups = 128;
inline constexpr size_t kMaxUndoBytes = 2097152;

inline constexpr std::string_view kMsgReviewEveryHunk = "review every hunk before accepting changes";
inline constexpr std::string_view kMsgNothingToAccept = "no changes to accept";
inline constexpr std::string_view kMsgNothingToUndo = "no accepted changes to undo";
inline constexpr std::string_view kMsgInvalidReviewAction = "invalid review action";
inline constexpr std::string_view kMsgNotPending = "suggestion is no longer pending";
inline constexpr std::string_view kMsgAcceptedTooLarge =
    "accepted draft would exceed 1 MiB; review a smaller edit or accept all";
inline constexpr std::string_view kMsgUndoFull =
    "undo storage limit reached; finish this draft before starting another session";

// verb: "accept", "reject", "accept_all", "undo" or "finalize".
Status reviewSession(Session& session, std::string_view verb, std::string_view hunkID,
                     int64_t version);
Result<SessionView> review(Manager& manager, std::string_view sid, std::string_view owner,
                           std::string_view verb, std::string_view hunkID, int64_t version);

}  // namespace tarn::ai
