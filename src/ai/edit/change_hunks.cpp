// Hunks from a reply: per block, per line, and the older whole-text forms.
#include "ai/edit/change_hunks.h"

#include <algorithm>
#include <unordered_map>

#include "ai/edit/blocks.h"
#include "ai/text/utf8.h"

namespace tarn::ai {
namespace {


// Each line keeps its line feed and the rest after the last one is always added, even when empty.
// The count is thus line feeds plus one: "a\nb\n" gives "a\n", "b\n" and "".
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t from = 0;
  for (size_t pos = 0; pos < text.size(); ++pos) {
    if (text[pos] != '\n') continue;
    lines.push_back(text.substr(from, pos + 1 - from));
    from = pos + 1;
  }
  lines.push_back(text.substr(from));
  return lines;
}

// The line ending both lines share (CR LF, else LF), which the hunk leaves alone.
size_t commonEnding(std::string_view a, std::string_view b) {
  const auto ends = [](std::string_view s, std::string_view e) {
    return s.size() >= e.size() && s.substr(s.size() - e.size()) == e;
  };
  // CR LF must be tried first, since such lines also end in LF. For "a\r\n" against "b\n" only the
  // LF is shared, so the CR stays in the hunk as part of the old line.
  if (ends(a, "\r\n") && ends(b, "\r\n")) return 2;
  if (ends(a, "\n") && ends(b, "\n")) return 1;
  return 0;
}

// Gives at most one hunk, and an empty list when focusedReplacement returns nothing.
std::vector<Hunk> focusedOnly(std::string_view old, std::string_view replacement) {
  std::vector<Hunk> one;
  if (auto h = focusedReplacement(old, replacement)) one.push_back(std::move(*h));
  return one;
}

}  // namespace

// Pairs old and new lines by position, which works only when both texts have the same number of
// lines; otherwise the budgeted diff decides. Old "a\nb\nc" against "a\nX\nc" gives one hunk at
// offset 2 that turns "b" into "X".
Result<std::vector<Hunk>> blockReplacementHunks(std::string_view old, std::string_view replacement,
                                                std::string_view scope, int64_t& budget) {
  const std::vector<std::string_view> oldLines = linesOf(old);
  // Equal line feed counts also guarantee that newLines[k] exists for each k in the loop below.
  if (oldLines.size() > kMaxLineHunkLines || countLF(old) != countLF(replacement))
    return replacementHunksWithBudget(old, replacement, scope, budget);
  const std::vector<std::string_view> newLines = linesOf(replacement);
  std::vector<Hunk> hunks;
  size_t offset = 0;
  for (size_t k = 0; k < oldLines.size(); ++k) {
    const std::string_view a = oldLines[k];
    const std::string_view b = newLines[k];
    if (a != b) {
      const size_t ending = commonEnding(a, b);
      hunks.push_back(makeHunk(offset, a.substr(0, a.size() - ending), b.substr(0, b.size() - ending)));
      // Past the limit the line hunks are thrown away and the whole difference is given as a
      // single hunk.
      if (hunks.size() > kMaxHunksPerDiff) return focusedOnly(old, replacement);
    }
    // Advances by the old line, because hunk positions refer to the old text.
    offset += a.size();
  }
  return hunks;
}

// Works in two passes. The first applies each block's changes and checks the sizes; the second
// checks that the blocks still tile the text and turns the changed ones into hunks at offsets in
// the whole text. Any refusal drops the entire reply, so no partial set of hunks is returned.
Result<std::vector<Hunk>> blockHunks(std::string_view text, std::string_view scope,
                                     const std::vector<Block>& blocks,
                                     const std::vector<BlockChange>& changes,
                                     AnchorError* anchor) {
  std::vector<Hunk> hunks;
  if (changes.empty()) return hunks;
  if (scope == "none") return refused(kChangesWithoutPermission);
  if (changes.size() > kMaxChanges) return refused(kTooManyBlockChanges);

  // The keys are views into the IDs in blocks, which must stay unchanged while the map is in use.
  std::unordered_map<std::string_view, size_t> blockIndex;
  for (size_t k = 0; k < blocks.size(); ++k) blockIndex.emplace(blocks[k].id, k);
  std::vector<std::vector<BlockChange>> perBlock(blocks.size());
  for (const BlockChange& change : changes) {
    const auto it = blockIndex.find(change.id);
    if (it == blockIndex.end()) return refused(kUnknownBlock);
    // Changes to one block are gathered in reply order and applied in one call, so every anchor is
    // looked up in the block's unchanged text.
    perBlock[it->second].push_back(change);
  }

  std::vector<std::optional<std::string>> newTexts(blocks.size());
  int64_t projected = static_cast<int64_t>(text.size());
  for (size_t k = 0; k < blocks.size(); ++k) {
    if (perBlock[k].empty()) continue;
    auto applied = applyCompactChanges(blocks[k].text, perBlock[k], anchor);
    if (!applied) return applied.error();
    // The blank runs are restored before measuring, so the limits apply to the text that would
    // really be stored in the block's place.
    std::string updated = preserveBlockWhitespace(blocks[k].text, *applied);
    if (updated.size() > kMaxPassageBytes) return refused(kPassageTooLarge);
    // Signed, so a shrinking block lowers the total: 500 bytes becoming 300 adds -200, where
    // size_t would wrap around.
    projected += static_cast<int64_t>(updated.size()) - static_cast<int64_t>(blocks[k].text.size());
    if (projected > static_cast<int64_t>(kMaxDraftBytes)) return refused(kDraftTooLarge);
    newTexts[k] = std::move(updated);
  }

  // One budget is passed by reference to each block's diff in turn, so the blocks share it instead
  // of each getting a full one.
  int64_t budget = kLineDiffBudget;
  bool tooMany = false;
  size_t expected = 0;
  for (size_t k = 0; k < blocks.size(); ++k) {
    const Block& block = blocks[k];
    // Each block must start where the previous one ended and still hold the same bytes as the
    // text. This runs for unchanged blocks too, and goes on after tooMany is set, because the
    // offsets and the joined text below rely on it.
    if (block.start != expected || block.end < block.start || block.end > text.size() ||
        text.substr(block.start, block.end - block.start) != block.text)
      return refused(kSnapshotInconsistent);
    expected = block.end;
    if (!newTexts[k] || tooMany) continue;
    auto blockResult = blockReplacementHunks(block.text, *newTexts[k], scope, budget);
    if (!blockResult) return blockResult.error();
    for (Hunk& h : *blockResult) {
      // Hunks come back relative to the block; adding block.start makes them relative to the whole
      // text.
      h.start += block.start;
      h.end += block.start;
      // An insertion at the end of one block and a change at the start of the next share a
      // position. They are merged, since two hunks with one start would have no clear order: an
      // insertion at 10 and a replacement of 10 to 12 become one hunk over 10 to 12.
      if (!hunks.empty() && hunks.back().start == h.start) {
        hunks.back().before += h.before;
        hunks.back().after += h.after;
        hunks.back().end = h.end;
        continue;
      }
      hunks.push_back(std::move(h));
    }
    tooMany = hunks.size() > kMaxHunksPerDiff;
  }
  // The loop proves there are no gaps between blocks; this catches text left over after the last
  // one.
  if (expected != text.size()) return refused(kSnapshotIncomplete);
  if (!tooMany) return hunks;

  std::string joined;
  // With the tiling proved, projected is exactly the length of the joined text, so the cast cannot
  // meet a negative value.
  joined.reserve(static_cast<size_t>(projected));
  for (size_t k = 0; k < blocks.size(); ++k) joined += newTexts[k] ? *newTexts[k] : blocks[k].text;
  return focusedOnly(text, joined);
}

// A reply may use only one of three forms: block changes, a whole replacement or edits. Mixtures
// are refused, and a reply with none of them goes to validateEdits with an empty list. Only block
// changes can fill in anchor.
Result<std::vector<Hunk>> replyHunks(std::string_view text, std::string_view scope,
                                     const std::vector<Block>& blocks, const Reply& reply,
                                     AnchorError* anchor) {
  if (!reply.changes.empty()) {
    if (!reply.edits.empty() || reply.replacement) return refused(kMixedChangesAndLegacy);
    return blockHunks(text, scope, blocks, reply.changes, anchor);
  }
  if (reply.replacement && !reply.edits.empty()) return refused(kMixedReplacementAndEdits);
  if (reply.replacement) {
    int64_t budget = kLineDiffBudget;
    return replacementHunksWithBudget(text, *reply.replacement, scope, budget);
  }
  return validateEdits(text, scope, reply.edits);
}

// Every before is looked up in the unchanged text, so the order of the edits does not shift any
// position. The hits line up with edits by index.
Result<std::vector<Hunk>> validateEdits(std::string_view text, std::string_view scope,
                                        const std::vector<Edit>& edits) {
  if (edits.size() > kMaxEdits) return refused(kTooManyEdits);
  if (scope == "none" && !edits.empty()) return refused(kEditsWithoutPermission);
  std::vector<std::string_view> anchors;
  anchors.reserve(edits.size());
  for (const Edit& edit : edits) anchors.push_back(edit.before);
  const std::vector<SnippetHit> hits = locateSnippets(text, anchors);
  std::vector<Hunk> hunks;
  int64_t projected = static_cast<int64_t>(text.size());
  for (size_t k = 0; k < edits.size(); ++k) {
    const Edit& edit = edits[k];
    if (!validText(edit.before, kMaxPassageBytes) || !validText(edit.after, kMaxPassageBytes) ||
        edit.before == edit.after)
      return refused(kInvalidEdit);
    size_t at = 0;
    // An empty before has no place to search for, so it is accepted only as the single edit of an
    // empty text, where at stays 0.
    if (edit.before.empty()) {
      if (!text.empty() || edits.size() != 1) return refused(kEmptyEditAnchor);
    } else {
      at = hits[k].first;
      if (at == std::string_view::npos || hits[k].repeated) return refused(kEditAnchorNotUnique);
    }
    hunks.push_back(makeHunk(at, edit.before, edit.after));
    projected += static_cast<int64_t>(edit.after.size()) - static_cast<int64_t>(edit.before.size());
  }
  // Tested after the loop, so an edit that shrinks the text can make room for one that grows it,
  // whichever comes first.
  if (projected > static_cast<int64_t>(kMaxDraftBytes)) return refused(kDraftTooLarge);
  // Once sorted by start, comparing neighbours is enough to find any overlap. Hunks over 4 to 9
  // and 7 to 12 are refused because 7 is below 9, while 4 to 9 and 9 to 12 only touch and pass.
  std::stable_sort(hunks.begin(), hunks.end(),
                   [](const Hunk& a, const Hunk& b) { return a.start < b.start; });
  for (size_t k = 1; k < hunks.size(); ++k)
    if (hunks[k].start < hunks[k - 1].end || hunks[k].start == hunks[k - 1].start)
      return refused(kOverlappingEdits);
  return hunks;
}

}  // namespace tarn::ai
