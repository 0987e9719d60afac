// From a reply to the review list: resolving the suggestion labels a prompt names,
// turning a reply into new hunks and revisions of referenced suggestions, checking
// that edits only build on current suggestions, and publishing the result under
// fresh labels. Everything here runs under the manager lock and never calls a model.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ai/block.h"
#include "ai/edit/anchors.h"
#include "ai/edit/reference.h"
#include "ai/hunk.h"
#include "ai/reply.h"
#include "ai/session/session.h"
#include "base/error.h"

namespace tarn::ai {

inline constexpr size_t kMaxPromptReferences = 64;
inline constexpr size_t kMaxReferencedBytes = 131072;
inline constexpr size_t kMaxReviewHunks = 512;
inline constexpr size_t kMaxReviewBytes = 2097152;

inline constexpr std::string_view kMsgTooManyReferences =
    "reference at most 64 changes in one request";
inline constexpr std::string_view kMsgReferencesTooLarge =
    "referenced changes are too large for one request; reference fewer changes";
inline constexpr std::string_view kMsgTooManyChanges = "model returned too many changes";
inline constexpr std::string_view kMsgEditedInsteadOfRevising =
    "model edited the note instead of revising the referenced suggestion; retry the request";
inline constexpr std::string_view kMsgRevisedNotPending =
    "model revised a suggestion that is not pending in this request";
inline constexpr std::string_view kMsgReferenceChanged = "the referenced suggestion changed; reopen AI";
inline constexpr std::string_view kMsgNotEditable =
    "the referenced suggestion is no longer editable in this draft; use a current change label";
inline constexpr std::string_view kMsgLabelLimit =
    "change reference limit reached; start a new AI conversation";
inline constexpr std::string_view kMsgRevisionOverlaps =
    "revised suggestion overlaps another pending change; review those changes first";
inline constexpr std::string_view kMsgReviewLimit = "combined suggestions exceed the review limit";

// A pending suggestion that a reply replaced; withdrawn when the replacement is the
// suggestion's original text.
struct ProposalRevision {
  std::string ref;
  bool withdrawn = false;
};

struct ReplySuggestions {
  std::vector<Hunk> hunks;  // offsets relative to the start of the range asked about
  std::vector<ProposalRevision> revisions;
};

// Letters and digits of any script, "_" and "@": what may not touch a label.
bool referenceWord(char32_t c);

// The labels named in the prompt, resolved against the session's registry and review.
Result<std::vector<Reference>> requestedReferences(const Session& session, std::string_view prompt);

// The new hunks and revisions of a reply about [a, b] of `text` (the whole draft).
Result<ReplySuggestions> referencedReplyHunks(std::string_view text, std::string_view scope,
                                              const std::vector<Block>& blocks, size_t a, size_t b,
                                              std::vector<Reference> references, const Reply& reply,
                                              AnchorError* anchor = nullptr);

// Edits built on the references must rest on a current, editable suggestion.
Status validateReferencedChanges(const std::vector<Reference>& references, std::string_view text,
                                 size_t a, size_t b, const std::vector<Hunk>& hunks);

// A reply without references: its hunks (if any) replace the review list.
Status publishSuggestions(Session& session, std::vector<Hunk> hunks);
// A reply with references: new and revised suggestions merge with the pending ones.
Status publishScopedSuggestions(Session& session, std::vector<Hunk> hunks,
                                const std::vector<ProposalRevision>& revisions);

}  // namespace tarn::ai
