// Finding many exact snippets in one text at once: for each, its first occurrence and
// whether it occurs again (overlapping occurrences count). The cost is linear in the
// text and the snippets together, however many snippets there are and whatever their
// lengths, so a reply with thousands of anchors cannot make the search quadratic.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace tarn::ai {

struct SnippetHit {
  size_t first = std::string_view::npos;  // npos: not found (or the snippet is empty)
  bool repeated = false;                  // another occurrence starts after `first`
};

// Where `snippet` next occurs in `text` at or after `from` (npos for none), in time
// linear in both.
size_t findSnippet(std::string_view text, std::string_view snippet, size_t from);

// One hit per snippet, in the order given.
std::vector<SnippetHit> locateSnippets(std::string_view text,
                                       const std::vector<std::string_view>& snippets);

}  // namespace tarn::ai
