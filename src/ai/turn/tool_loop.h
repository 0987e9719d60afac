// The tool loop: a request in which the model may ask for read-only tools instead of
// answering. The server runs them, continues the conversation with their results and
// asks again, for at most the rounds of the request's ToolState; with no rounds left
// only the routing names stay offered, so the model must answer.
#pragma once

#include <string>
#include <vector>

#include "ai/turn/feedback.h"
#include "ai/turn/tools.h"

namespace tarn::ai {

inline constexpr int64_t kLastRoundTokens = 2048;
inline constexpr int64_t kToolBudgetMargin = 1024;

// The checks on a reply's tool requests against the names offered now.
Status validateToolCalls(const std::vector<ToolCall>& calls,
                         const std::vector<std::string>& offered, size_t changes);

// Tokens left for tool results after the messages, the reply and its reserve.
int64_t toolBudget(Provider& provider, const CallContext& ctx,
                   const std::vector<Message>& messages, std::string_view replyText,
                   const Configuration& config);

// Runs the request through completeWithFeedback until the model answers or asks for
// a routing name; `validate` judges the answers. Each round adds the reply and the
// tool results to the messages and narrows the schema's tools to those still offered.
Result<Reply> toolLoop(const CallContext& ctx, ModelRequest request, TurnTools& tools,
                       const FeedbackCall& call, const std::vector<std::string>& names,
                       const ReplyValidator& validate, Error* cause = nullptr);

}  // namespace tarn::ai
