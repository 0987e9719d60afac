// A few snippets are searched one at a time with memmem (glibc's two-way search:
// linear and vectorised). Many go through one Aho-Corasick automaton built over them:
// the scan only counts how often each state is reached and when first, and those
// counts are then summed up the failure links, which yields every snippet's number
// of occurrences and first end without walking the matches themselves (a text of
// "aaaa" against anchors "a", "aa", "aaa"... would otherwise cost their product).
// Snippets long against the text go to memmem even then (see locateSnippets).
// Snippets enter the automaton in batches of about the text's size, so its memory
// stays proportional to the text while the total time stays linear.
#include "ai/edit/snippet_search.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace tarn::ai {
namespace {

constexpr size_t kOneAtATime = 8;  // up to this many snippets, memmem is faster
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
constexpr size_t kBatchSlack = 65536;
constexpr size_t kLongSnippet = 512;  // a snippet of text size / 512 or more is long,
constexpr size_t kShortSnippet = 64;  // unless it is this short

// Trie edges below the root: (node, byte) -> child in one open-addressing table.
class EdgeTable {
 public:
  explicit EdgeTable(size_t edges) {
    while ((size_t(1) << bits_) < edges * 2) ++bits_;
    keys_.assign(size_t(1) << bits_, 0);
    children_.resize(keys_.size());
  }

  uint32_t find(uint32_t node, unsigned char byte) const {
    const uint64_t key = keyOf(node, byte);
    for (size_t slot = slotOf(key);; slot = (slot + 1) & mask()) {
      if (keys_[slot] == key) return children_[slot];
      if (keys_[slot] == 0) return kNone;
    }
  }

  void insert(uint32_t node, unsigned char byte, uint32_t child) {
    const uint64_t key = keyOf(node, byte);
    size_t slot = slotOf(key);
    while (keys_[slot] != 0) slot = (slot + 1) & mask();
    keys_[slot] = key;
    children_[slot] = child;
  }

 private:
  static uint64_t keyOf(uint32_t node, unsigned char byte) {
    return ((uint64_t(node) << 8) | byte) + 1;  // 0 marks an empty slot
  }
  size_t slotOf(uint64_t key) const { return (key * 0x9E3779B97F4A7C15ull) >> (64 - bits_); }
  size_t mask() const { return keys_.size() - 1; }

  unsigned bits_ = 4;
  std::vector<uint64_t> keys_;
  std::vector<uint32_t> children_;
};

class Automaton {
 public:
  explicit Automaton(size_t bytes) : edges_(bytes) {
    rootChildren_.fill(kNone);
    nodes_.reserve(bytes + 1);
    nodes_.push_back(Node{});
  }

  // The node where `snippet` ends.
  uint32_t add(std::string_view snippet) {
    uint32_t node = 0;
    for (const char ch : snippet) {
      const auto byte = static_cast<unsigned char>(ch);
      uint32_t next = child(node, byte);
      if (next == kNone) {
        next = static_cast<uint32_t>(nodes_.size());
        nodes_.push_back(Node{node, 0, nodes_[node].depth + 1, byte});
        if (node == 0) {
          rootChildren_[byte] = next;
        } else {
          edges_.insert(node, byte, next);
        }
      }
      node = next;
    }
    return node;
  }

  // Failure links, the scan and the sums up the links: after this, `hit` answers.
  void run(std::string_view text) {
    orderByDepth();
    for (const uint32_t v : order_) {
      Node& n = nodes_[v];
      if (n.parent == 0) continue;  // depth 1 (and the root) fail to the root
      uint32_t f = nodes_[n.parent].fail;
      uint32_t next = child(f, n.byte);
      while (next == kNone && f != 0) {
        f = nodes_[f].fail;
        next = child(f, n.byte);
      }
      n.fail = next == kNone ? 0 : next;
    }
    uint32_t state = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      const auto byte = static_cast<unsigned char>(text[i]);
      uint32_t next = child(state, byte);
      while (next == kNone && state != 0) {
        state = nodes_[state].fail;
        next = child(state, byte);
      }
      state = next == kNone ? 0 : next;
      Node& n = nodes_[state];
      if (n.visits++ == 0) n.firstEnd = static_cast<uint32_t>(i + 1);
    }
    // Deepest first: every node's counts reach its failure link before that
    // link's own are passed on.
    for (size_t k = order_.size(); k-- > 1;) {
      const Node& n = nodes_[order_[k]];
      Node& f = nodes_[n.fail];
      f.visits += n.visits;
      if (n.firstEnd < f.firstEnd) f.firstEnd = n.firstEnd;
    }
  }

  SnippetHit hit(uint32_t node, size_t length) const {
    const Node& n = nodes_[node];
    if (n.visits == 0) return {};
    return {n.firstEnd - length, n.visits > 1};
  }

 private:
  struct Node {
    uint32_t parent = 0;
    uint32_t fail = 0;
    uint32_t depth = 0;
    unsigned char byte = 0;
    uint32_t visits = 0;
    uint32_t firstEnd = kNone;  // one past the first position where the node was reached
  };

  uint32_t child(uint32_t node, unsigned char byte) const {
    return node == 0 ? rootChildren_[byte] : edges_.find(node, byte);
  }

  // Nodes by increasing depth (a counting sort; the root comes first).
  void orderByDepth() {
    uint32_t deepest = 0;
    for (const Node& n : nodes_) deepest = std::max(deepest, n.depth);
    std::vector<uint32_t> firstOfDepth(deepest + 2, 0);
    for (const Node& n : nodes_) ++firstOfDepth[n.depth + 1];
    for (size_t d = 1; d < firstOfDepth.size(); ++d) firstOfDepth[d] += firstOfDepth[d - 1];
    order_.resize(nodes_.size());
    for (uint32_t v = 0; v < nodes_.size(); ++v) order_[firstOfDepth[nodes_[v].depth]++] = v;
  }

  std::vector<Node> nodes_;
  std::array<uint32_t, 256> rootChildren_;
  EdgeTable edges_;
  std::vector<uint32_t> order_;
};

SnippetHit locateOne(std::string_view text, std::string_view snippet) {
  if (snippet.empty()) return {};
  const size_t first = findSnippet(text, snippet, 0);
  if (first == std::string_view::npos) return {};
  return {first, findSnippet(text, snippet, first + 1) != std::string_view::npos};
}

}  // namespace

size_t findSnippet(std::string_view text, std::string_view snippet, size_t from) {
  if (from > text.size()) return std::string_view::npos;
  const void* hit = memmem(text.data() + from, text.size() - from, snippet.data(), snippet.size());
  return hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data())
             : std::string_view::npos;
}

std::vector<SnippetHit> locateSnippets(std::string_view text,
                                       const std::vector<std::string_view>& snippets) {
  std::vector<SnippetHit> hits(snippets.size());
  const bool oneAtATime = snippets.size() <= kOneAtATime || text.size() >= kNone;
  // Long snippets are searched one at a time too: a memmem pass costs about what
  // the automaton spends on a snippet of 1/512 of the text, so these passes add up
  // to no more than the automaton would pay for the same snippets. An empty
  // snippet, or one longer than the text, finds nothing either way.
  const auto searchable = [&](std::string_view s) {
    if (oneAtATime || s.empty() || s.size() > text.size()) return false;
    return s.size() <= kShortSnippet || s.size() * kLongSnippet < text.size();
  };
  for (size_t k = 0; k < snippets.size(); ++k)
    if (!searchable(snippets[k])) hits[k] = locateOne(text, snippets[k]);
  if (oneAtATime) return hits;
  const size_t batchBytes = text.size() + kBatchSlack;
  for (size_t from = 0; from < snippets.size();) {
    size_t bytes = 0;
    size_t to = from;
    for (; to < snippets.size(); ++to) {
      if (!searchable(snippets[to])) continue;
      if (to > from && bytes + snippets[to].size() > batchBytes) break;
      bytes += snippets[to].size();
    }
    if (bytes == 0) break;  // only long snippets were left
    Automaton automaton(bytes);
    std::vector<uint32_t> ends(to - from, kNone);
    for (size_t k = from; k < to; ++k)
      if (searchable(snippets[k])) ends[k - from] = automaton.add(snippets[k]);
    automaton.run(text);
    for (size_t k = from; k < to; ++k)
      if (ends[k - from] != kNone) hits[k] = automaton.hit(ends[k - from], snippets[k].size());
    from = to;
  }
  return hits;
}

}  // namespace tarn::ai
