// Anchored changes: applying a reply's changes to one target (a block, or a pending
// suggestion's text) by exact, unique `before` snippets, and telling the model where
// a missing snippet actually is.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/edit/snippet_search.h"
#include "ai/reply.h"
#include "base/error.h"
#include "httpx/json.h"

namespace tarn::ai {

inline constexpr size_t kMaxPassageBytes = 262144;  // one target, before and after
inline constexpr size_t kMaxDraftBytes = 1048576;   // the whole projected text

inline constexpr std::string_view kInvalidReplacementText =
    "model returned invalid replacement text";
inline constexpr std::string_view kAnchorMissing =
    "before must match exact text in the identified block or pending suggestion; copy "
    "Markdown, whitespace and punctuation exactly";
inline constexpr std::string_view kAnchorAmbiguous =
    "before occurs more than once in its target; include enough adjacent unchanged text to "
    "make it unique";
inline constexpr std::string_view kEmptyAnchorMisused =
    "empty before is allowed only for one insertion into an empty target; use an exact "
    "unique anchor otherwise";
inline constexpr std::string_view kPassageTooLarge = "proposed passage exceeds 256 KiB";
inline constexpr std::string_view kAnchorsOverlap =
    "replacement anchors overlap or repeat; merge overlapping corrections and refer only to "
    "the original target";

// An anchor fault: the change whose `before` was missing or ambiguous. The error
// returned beside it carries the reason as its message.
struct AnchorError {
  BlockChange change;
  bool missing = false;
  std::string reason;
};

// Returns the block's new text. Each anchor is looked up in the unchanged text, so
// one change never moves another's anchor.
// On an anchor fault `anchor` (when given) receives it.
Result<std::string> applyCompactChanges(std::string_view target,
                                        const std::vector<BlockChange>& changes,
                                        AnchorError* anchor = nullptr);

// What the model is told about its faulty change: {"change_index", "id", "before",
// "matching_block_id" (when exactly one other shared block holds the text once)}.
// Nothing unless the fault's change is among `changes`. `request` is the request
// document the model answered.
std::optional<OrderedJson> diagnoseAnchor(const Json& request,
                                                 const std::vector<BlockChange>& changes,
                                                 const AnchorError& fault);

}  // namespace tarn::ai
