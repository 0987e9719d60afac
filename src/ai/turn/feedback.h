// Every model call of an AI session goes through completeWithFeedback: the reply is
// validated and, when it is malformed or its anchors are wrong, the same request is
// sent again with a "validation_feedback" member describing the fault, three calls at
// most. A correction always starts from the original messages, so only the latest
// feedback is ever present and the conversation does not grow.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/configuration.h"
#include "ai/edit/anchors.h"
#include "ai/message.h"
#include "ai/provider/model_request.h"
#include "ai/provider/provider.h"
#include "ai/provider/recorded_call.h"
#include "ai/reply.h"
#include "base/error.h"
#include "store/db.h"

namespace tarn::ai {

inline constexpr int kMaxModelAttempts = 3;
inline constexpr size_t kMaxCorrectionBytes = 1048576;

inline constexpr std::string_view kMsgCorrectionFailed =
    "Couldn't complete this request. Your note hasn't changed.";
inline constexpr std::string_view kMsgNoOriginalRequest =
    "cannot correct a response without its original request";
inline constexpr std::string_view kMsgCorrectionTooLarge =
    "the invalid response is too large to correct safely; retry with less shared text";
// What a request whose own time limit passed ends with. A job shows it for a unit
// that ran out of its ten minutes ("context deadline exceeded; no changes were
// published"); a synchronous turn replaces it by kMsgTimedOut, and a job that reached
// its own hour by its deadline message.
inline constexpr std::string_view kMsgDeadlineExceeded = "context deadline exceeded";

// Checks a reply; on an anchor fault it may also fill `anchor`, which the feedback
// turns into a pointer for the model.
using ReplyValidator = std::function<Status(const Reply& reply, AnchorError* anchor)>;

// Sends one request: the recorded provider call bound to its note, session, turn and
// usage kind.
using ModelCall = std::function<RecordedCall(const CallContext& ctx, const ModelRequest& request,
                                             const Configuration& config)>;

// How the requests of one turn or job are sent.
struct FeedbackCall {
  Provider* provider = nullptr;  // preflight and the debug log
  ModelCall call;
  Configuration config;
  std::string turnID;
};

// The requests of an AI session: each goes to `provider` (the manager's) as a
// recorded call with the note, session, turn and usage kind of `args`; the turn ID
// also marks them in the debug log.
FeedbackCall recordedFeedbackCall(store::DB& db, Provider& provider, Configuration config,
                                  RecordedCallArgs args);

// The reply, or the first error that no correction can mend. When corrections run out
// or cannot be built the error is kMsgCorrectionFailed and `cause` (when given)
// receives what went wrong. A request whose context ended returns kMsgDeadlineExceeded
// or kMsgCancelled.
Result<Reply> completeWithFeedback(const CallContext& ctx, const ModelRequest& request,
                                   const FeedbackCall& call, const ReplyValidator& validate,
                                   Error* cause = nullptr);

// The original messages with the last (the request document) carrying
// "validation_feedback" about the rejected reply.
Result<std::vector<Message>> correctionMessages(const std::vector<Message>& messages,
                                                std::string_view rejected, const Error& error,
                                                const std::optional<AnchorError>& anchor,
                                                const std::vector<BlockChange>& changes);

// Validators that refuse any tool request, or any change.
ReplyValidator withoutTools(ReplyValidator validate);
Status answerOnly(const Reply& reply, AnchorError* anchor);

}  // namespace tarn::ai
