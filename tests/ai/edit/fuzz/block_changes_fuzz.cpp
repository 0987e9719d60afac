// Any text and any anchored changes against its blocks. The input is a text followed
// by changes, each a block choice, a `before` (mostly cut from the chosen block, so
// that anchors are often found) and an `after`. Checked: the many-snippet search
// agrees with a plain search; a successful `blockHunks` gives ordered, disjoint hunks
// (on character boundaries when the text is valid UTF-8) whose application yields
// the blocks with their changes applied; a failure is one of the known messages.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <set>
#include <string>

#include "ai/edit/blocks.h"
#include "ai/edit/change_hunks.h"
#include "fuzz_checks.h"

using namespace tarn::ai;
using tarn::ai::fuzz::isCharStart;
using tarn::ai::fuzz::require;

namespace {

void checkSearch(std::string_view text, const std::vector<BlockChange>& changes) {
  std::vector<std::string_view> snippets;
  for (const BlockChange& c : changes) snippets.push_back(c.before);
  const std::vector<SnippetHit> hits = locateSnippets(text, snippets);
  for (size_t k = 0; k < snippets.size(); ++k) {
    const size_t first = snippets[k].empty() ? std::string_view::npos : text.find(snippets[k]);
    const bool repeated =
        first != std::string_view::npos && text.find(snippets[k], first + 1) != std::string_view::npos;
    require(hits[k].first == first && hits[k].repeated == repeated, "search disagrees");
  }
}

// The text with each block's changes applied, as blockHunks must reproduce it.
std::optional<std::string> expectedText(const std::vector<Block>& blocks,
                                        const std::vector<BlockChange>& changes) {
  std::string out;
  for (const Block& b : blocks) {
    std::vector<BlockChange> own;
    for (const BlockChange& c : changes)
      if (c.id == b.id) own.push_back(c);
    if (own.empty()) {
      out += b.text;
      continue;
    }
    auto applied = applyCompactChanges(b.text, own);
    if (!applied) return std::nullopt;
    out += preserveBlockWhitespace(b.text, *applied);
  }
  return out;
}

const std::set<std::string_view>& knownErrors() {
  static const std::set<std::string_view> known{
      kInvalidReplacementText, kAnchorMissing,  kAnchorAmbiguous, kEmptyAnchorMisused,
      kPassageTooLarge,        kAnchorsOverlap, kUnknownBlock,    kDraftTooLarge,
      kInvalidReplacement};
  return known;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string text = input.ConsumeRandomLengthString(4096);
  auto blocks = editableBlocks(text, 0, 0);
  if (!blocks) return 0;

  std::vector<BlockChange> changes;
  const size_t count = input.ConsumeIntegralInRange<size_t>(0, 24);
  for (size_t k = 0; k < count && input.remaining_bytes() > 0; ++k) {
    const Block& b = (*blocks)[input.ConsumeIntegralInRange<size_t>(0, blocks->size() - 1)];
    BlockChange change;
    change.id = input.ConsumeIntegralInRange<int>(0, 15) == 0 ? "b0_999999" : b.id;
    if (input.ConsumeBool()) {
      const size_t from = input.ConsumeIntegralInRange<size_t>(0, b.text.size());
      change.before = b.text.substr(from, input.ConsumeIntegralInRange<size_t>(0, 16));
    } else {
      change.before = input.ConsumeRandomLengthString(16);
    }
    change.after = input.ConsumeRandomLengthString(32);
    changes.push_back(std::move(change));
  }
  for (const Block& b : *blocks) checkSearch(b.text, changes);

  auto hunks = blockHunks(text, "note", *blocks, changes);
  if (!hunks) {
    require(knownErrors().count(hunks.error().message()) == 1, "an unexpected error");
    return 0;
  }
  const std::optional<std::string> expected = expectedText(*blocks, changes);
  require(expected.has_value(), "hunks made from changes that do not apply");
  const bool wellFormed = validText(text, text.size());
  std::string result;
  size_t copied = 0;
  for (const Hunk& h : *hunks) {
    require(copied <= h.start && h.start <= h.end && h.end <= text.size(), "hunks overlap");
    // Character boundaries exist only in valid UTF-8 (as every shared text is); in
    // other bytes a line may well begin with a stray continuation byte.
    require(!wellFormed || (isCharStart(text, h.start) && isCharStart(text, h.end)),
            "a hunk cuts a character");
    require(h.before == std::string_view(text).substr(h.start, h.end - h.start), "wrong before");
    result.append(text, copied, h.start - copied).append(h.after);
    copied = h.end;
  }
  result.append(text, copied);
  require(result == *expected, "hunks do not reproduce the changed text");
  return 0;
}
