// Tool rounds: offer, validate, run, continue.
#include "ai/turn/tool_loop.h"

#include <algorithm>

#include "json/json.h"
#include "ai/provider/budget.h"

namespace tarn::ai {
namespace {


// The name in double quotes with JSON-like escapes, as error texts quote names.
std::string doubleQuoted(std::string_view name) {
  // The replace handler substitutes invalid UTF-8 instead of throwing, so a malformed name from
  // the model can still be quoted in an error.
  return Json(std::string(name)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

Status validateToolCalls(const std::vector<ToolCall>& calls,
                         const std::vector<std::string>& offered, size_t changes) {
  if (calls.empty()) return okStatus();
  // A reply either asks for tools or proposes changes, because toolLoop runs the tools and
  // continues without applying changes.
  if (changes > 0) return refused("request tools or return changes, not both");
  if (calls.size() > static_cast<size_t>(kMaxToolsPerRound))
    return refused("at most " + std::to_string(kMaxToolsPerRound) + " tools per round");
  for (const ToolCall& call : calls) {
    if (std::find(offered.begin(), offered.end(), call.name) == offered.end())
      return refused("tool " + doubleQuoted(call.name) + " is not available; use only tools_available");
  }
  // A routing tool ends toolLoop without being run there, so other calls beside it would be lost.
  if (calls.size() > 1) {
    for (const ToolCall& call : calls)
      if (routingTool(call.name)) return refused(call.name + " must be the only tool requested");
  }
  return okStatus();
}

int64_t toolBudget(Provider& provider, const CallContext& ctx,
                   const std::vector<Message>& messages, std::string_view replyText,
                   const Configuration& config) {
  const ModelContext capacity = provider.planningCapacity(ctx, config);
  // The reply is counted as well, since it joins the conversation before the results do. A
  // conversation that already exceeds the capacity yields 0 rather than a negative budget.
  std::vector<Message> all = messages;
  all.push_back(Message{"assistant", std::string(replyText)});
  const int64_t budget =
      capacity.tokens - estimateMessageTokens(all) - replyRoom(capacity) - kToolBudgetMargin;
  return std::max<int64_t>(budget, 0);
}

Result<Reply> toolLoop(const CallContext& ctx, ModelRequest request, TurnTools& tools,
                       const FeedbackCall& call, const std::vector<std::string>& names,
                       const ReplyValidator& validate, Error* cause) {
  ToolState& state = *tools.state;
  // Searches stop between matches once the request has ended.
  const std::function<bool()> callerStop = tools.limits.stop;
  // The installed function refers to locals of this call, so Restore must put the caller's
  // function back on every way out. It is declared after callerStop and therefore destroyed first,
  // while that copy still exists.
  tools.limits.stop = [&] {
    return ctx.state() != CallContext::State::Live || (callerStop && callerStop());
  };
  struct Restore {
    TurnTools& tools;
    const std::function<bool()>& stop;
    ~Restore() { tools.limits.stop = stop; }
  } restore{tools, callerStop};
  while (true) {
    const std::vector<std::string> offered = offeredTools(names, state.rounds);
    // Tool requests are checked against the list offered in this round, and only a reply without
    // tools reaches the caller's validator.
    const ReplyValidator judge = [&](const Reply& reply, AnchorError* anchor) -> Status {
      if (!reply.tools.empty()) return validateToolCalls(reply.tools, offered, reply.changes.size());
      return validate(reply, anchor);
    };
    auto reply = completeWithFeedback(ctx, request, call, judge, cause);
    if (!reply.ok() || reply->tools.empty()) return reply;
    // Routing requests go back to the caller, as does a reply without tools.
    if (routingTool(reply->tools.front().name)) return reply;

    const int64_t budget = toolBudget(*call.provider, ctx, request.messages, reply->raw, call.config);
    // When little room is left, the remaining rounds are cut to at most one before the tools run:
    // 3 becomes 1, while 0 stays 0.
    if (budget < kLastRoundTokens) state.rounds = std::min(state.rounds, 1);
    std::vector<OrderedJson> results = tools.run(reply->tools, budget);

    OrderedJson envelope = OrderedJson::object();
    envelope["scope"] = tools.scope;
    envelope["tool_results"] = std::move(results);
    // The offer is recomputed after the run, and the response format and the envelope get the same
    // list, so the model is not told of a tool that the format leaves out.
    request.responseFormat.tools = offeredTools(names, state.rounds);
    envelope["tools_available"] = request.responseFormat.tools;
    envelope["tool_rounds_remaining"] = state.rounds;
    envelope["max_tools_per_round"] = kMaxToolsPerRound;
    // The raw reply goes in before its results, so the next round reads the request first and then
    // what it returned.
    request.messages.push_back(Message{"assistant", reply->raw});
    request.messages.push_back(Message{"user", json::encode(envelope)});
  }
}

}  // namespace tarn::ai
