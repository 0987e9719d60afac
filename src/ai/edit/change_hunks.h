// Turning a model's changes into reviewable hunks: one per changed line where the
// line structure allows, a line diff where lines were added or removed, and one
// focused hunk where a change is too large to split usefully. Every hunk gets a fresh
// ID, no label and no decision; offsets are relative to the text passed in.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ai/edit/anchors.h"
#include "ai/block.h"
#include "ai/hunk.h"
#include "ai/ids.h"
#include "ai/reply.h"
#include "base/error.h"

namespace tarn::ai {

inline constexpr size_t kMaxHunksPerDiff = 128;
inline constexpr int64_t kLineDiffBudget = 1000000;  // table cells per reply
inline constexpr size_t kMaxLineHunkLines = 1024;
inline constexpr size_t kMaxEdits = 64;

inline constexpr std::string_view kChangesWithoutPermission =
    "model proposed changes without sharing permission";
inline constexpr std::string_view kTooManyBlockChanges = "model returned too many block changes";
inline constexpr std::string_view kUnknownBlock =
    "model returned a change that does not match the current shared draft; no edits were "
    "accepted";
inline constexpr std::string_view kDraftTooLarge = "proposed draft exceeds 1 MiB";
inline constexpr std::string_view kSnapshotInconsistent = "editable snapshot is inconsistent";
inline constexpr std::string_view kSnapshotIncomplete = "editable snapshot is incomplete";
inline constexpr std::string_view kReplacementWithoutPermission =
    "model proposed a replacement without sharing permission";
inline constexpr std::string_view kInvalidReplacement =
    "replacement exceeds 256 KiB or contains invalid text";
inline constexpr std::string_view kMixedChangesAndLegacy =
    "model mixed block changes with legacy edits";
inline constexpr std::string_view kMixedReplacementAndEdits = "model mixed replacement and edits";
inline constexpr std::string_view kTooManyEdits = "model returned more than 64 edits";
inline constexpr std::string_view kEditsWithoutPermission =
    "model proposed edits without sharing permission";
inline constexpr std::string_view kInvalidEdit = "model returned an invalid edit";
inline constexpr std::string_view kEditAnchorNotUnique =
    "edit anchor is missing or ambiguous; ask for a more specific edit";
inline constexpr std::string_view kEmptyEditAnchor =
    "empty edit anchor is only valid at an empty insertion point";
inline constexpr std::string_view kOverlappingEdits = "model returned overlapping edits";

// A pending hunk replacing `before` at `start` by `after`, with a fresh ID.
Hunk makeHunk(size_t start, std::string_view before, std::string_view after);

// One hunk from the first to the last differing byte, both ends on character
// boundaries; nothing when the texts are equal.
std::optional<Hunk> focusedReplacement(std::string_view old, std::string_view replacement);

// A line diff of the two texts paid from `budget` (cells of its table), one hunk per
// run of differing lines; a focused hunk when the budget cannot pay or the diff gives
// more than 128 hunks.
Result<std::vector<Hunk>> replacementHunksWithBudget(std::string_view old,
                                                     std::string_view replacement,
                                                     std::string_view scope, int64_t& budget);

// A block's hunks: line by line when both versions have the same lines (at most
// 1,024), else the line diff.
Result<std::vector<Hunk>> blockReplacementHunks(std::string_view old, std::string_view replacement,
                                                std::string_view scope, int64_t& budget);

// The hunks of a reply's anchored changes against `blocks`, which must tile `text`.
Result<std::vector<Hunk>> blockHunks(std::string_view text, std::string_view scope,
                                     const std::vector<Block>& blocks,
                                     const std::vector<BlockChange>& changes,
                                     AnchorError* anchor = nullptr);

// The hunks of a reply in any of its forms: anchored changes, or the older
// whole-text edits or full replacement (never produced by the reply decoder).
Result<std::vector<Hunk>> replyHunks(std::string_view text, std::string_view scope,
                                     const std::vector<Block>& blocks, const Reply& reply,
                                     AnchorError* anchor = nullptr);

// The older form: each edit's `before` occurs exactly once in `text`.
Result<std::vector<Hunk>> validateEdits(std::string_view text, std::string_view scope,
                                        const std::vector<Edit>& edits);

}  // namespace tarn::ai
