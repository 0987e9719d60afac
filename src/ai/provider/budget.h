// Token estimates made without a tokenizer, erring on the large side: an ASCII byte
// counts a third of a token, every other byte a whole one, each message 32 more.
// preflight() compares them with the model's window; planning sizes replies with them.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/block.h"
#include "ai/message.h"

namespace tarn::ai {

inline constexpr int64_t kTokensPerMessage = 32;

// ⌈A ÷ 3⌉ + N over the bytes: A below 128, N the others.
int64_t estimateTextTokens(std::string_view text);
// 32 per message plus the text estimate over all contents together.
int64_t estimateMessageTokens(const std::vector<Message>& messages);

// The room kept for the reply in a window of T tokens with a reply limit of O (0 =
// unknown): a quarter of a window below 32,768 tokens, else 8,192; the reply limit
// when it is smaller.
int64_t replyReserve(int64_t windowTokens, int64_t outputTokens);

// The estimated reply that would rewrite every block in place: (tokens, the byte
// length of that reply's JSON).
std::pair<int64_t, size_t> estimatedReplyBudget(const std::vector<Block>& blocks);

}  // namespace tarn::ai
