// The token estimates: byte counts by class, the reply reserve, the rewrite-everything reply.
#include "ai/provider/budget.h"

#include "httpx/json.h"

namespace tarn::ai {
namespace {

// Counts build up over several add() calls, so the division by three rounds up once for the whole
// text.
struct ByteCounts {
  int64_t ascii = 0;
  int64_t other = 0;

  void add(std::string_view text) {
    for (const char c : text) {
      if (static_cast<unsigned char>(c) < 128) {
        ++ascii;
      } else {
        ++other;
      }
    }
  }
  // Ten ASCII bytes and one two-byte character give (10 + 2) / 3 + 2 = 6.
  int64_t tokens() const { return (ascii + 2) / 3 + other; }
};

}  // namespace

int64_t estimateTextTokens(std::string_view text) {
  ByteCounts counts;
  counts.add(text);
  return counts.tokens();
}

int64_t estimateMessageTokens(const std::vector<Message>& messages) {
  ByteCounts counts;
  for (const Message& m : messages) counts.add(m.content);
  return kTokensPerMessage * static_cast<int64_t>(messages.size()) + counts.tokens();
}

int64_t replyReserve(int64_t windowTokens, int64_t outputTokens) {
  // A window of 8000 gives 2000, and an unknown one (0) gets 8192. The step is smooth, since 32767
  // / 4 is 8191.
  const int64_t share = windowTokens > 0 && windowTokens <= 32767 ? windowTokens / 4 : 8192;
  return outputTokens > 0 && outputTokens < share ? outputTokens : share;
}

std::pair<int64_t, size_t> estimatedReplyBudget(const std::vector<Block>& blocks) {
  OrderedJson changes = OrderedJson::array();
  // Each block's text goes in twice, and the size is taken after encoding so that JSON escapes
  // count as well.
  for (const Block& b : blocks)
    changes.push_back(OrderedJson{{"id", b.id}, {"before", b.text}, {"after", b.text}});
  OrderedJson reply = OrderedJson::object();
  reply["answer"] = "Suggested changes are ready to review.";
  reply["changes"] = std::move(changes);
  std::string text = httpx::encodeJSON(reply);
  text.pop_back();  // the line feed of a reply
  const int64_t size = estimateTextTokens(text);
  // Adds about a quarter plus a fixed margin: an estimate of 100 becomes 100 + 33 + 160 = 293.
  return {size + (size + 32) / 4 + 160, text.size()};
}

}  // namespace tarn::ai
