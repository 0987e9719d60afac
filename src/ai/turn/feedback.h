// Every model call of an AI session goes through CompleteWithFeedback: the reply is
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
#include "ai/provider/provider.h"
#include "ai/recorded_call.h"
#include "ai/reply.h"
#include "base/error.h"

namespace tarn::ai {

inline constexpr int kMaxModelAttempts = 3;
inline constexpr size_t kMaxCorrectionBytes = 1048576;

inline constexpr std::string_view kMsgCorrectionFailed =
    "Couldn't complete this request. Your note hasn't changed.";
inline constexpr std::string_view kMsgNoOriginalRequest =
    "cannot correct a response without its original request";
inline constexpr std::string_view kMsgCorrectionTooLarge =
    "the invalid response is too large to correct safely; retry with less shared text";

// Checks a reply; on an anchor fault it may also fill `anchor`, which the feedback
// turns into a pointer for the model.
using ReplyValidator = std::function<Status(const Reply& reply, AnchorError* anchor)>;

// Sends one request: the recorded provider call bound to its note, session, turn and
// usage kind.
using ModelCall = std::function<RecordedCall(const CallContext& ctx,
                                             const std::vector<Message>& messages,
                                             const Configuration& config)>;

struct FeedbackCall {
  Provider* provider = nullptr;  // preflight and the debug log
  ModelCall call;
  Configuration config;
  std::string turnID;
};

// The recorded call of an AI session with the given note, session, turn and kind.
ModelCall recordedModelCall(store::DB& db,
                            std::function<Result<std::shared_ptr<Manager>>()> manager,
                            RecordedCallArgs args);

// The reply, or the first error that no correction can mend. When corrections run out
// or cannot be built the error is kMsgCorrectionFailed and `cause` (when given)
// receives what went wrong.
Result<Reply> CompleteWithFeedback(const CallContext& ctx, const std::vector<Message>& messages,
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
