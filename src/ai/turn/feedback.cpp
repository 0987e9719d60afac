// Corrections: the attempts of one model request and the feedback between them.
#include "ai/turn/feedback.h"

#include "json/json.h"
#include "ai/provider/messages.h"
#include "ai/session/manager.h"
#include "base/log.h"
#include "httpx/json.h"

namespace tarn::ai {
namespace {


// Runs a model request until its reply validates or the attempts run out. completeWithFeedback
// checks the context and preflight, sends the call, validates the reply and closes the call's
// record; after a fixable fault correctionMessages puts the error and the rejected text into the
// request document for the next attempt. This instruction goes along with that feedback and names
// its members, so the wording must stay in step with the keys written there. Faults that a new
// reply can't mend go straight back to the caller.
constexpr std::string_view kInstruction =
    "The previous response failed validation. Return a corrected, complete JSON reply to the "
    "same request and the same frozen context, in the required format and using only the "
    "allowed IDs. anchor_error.change_index, when present, is the zero-based index of the "
    "faulty entry in the previous changes array; anchor_error.matching_block_id, when present, "
    "only reports that the before text occurs exactly once in another editable target and is "
    "not an instruction to move the edit there. Recheck the correction you intended, and do "
    "not explain the failure outside the JSON reply.";

// The user-facing message is generic, so the real reason goes to the log and to cause. The error
// kind is kept from the original failure.
Error correctionFailed(const Error& why, Error* cause) {
  logLine("AI reply could not be corrected: " + why.message());
  if (cause) *cause = why;
  return Error(std::string(kMsgCorrectionFailed), why.kind());
}

// The error of a request whose context has ended, if it has.
std::optional<Error> endedError(const CallContext& ctx) {
  switch (ctx.state()) {
    case CallContext::State::DeadlinePassed:
      return Error(std::string(kMsgDeadlineExceeded), ErrorKind::Timeout);
    case CallContext::State::Cancelled:
      return Error(std::string(kMsgCancelled), ErrorKind::Cancelled);
    case CallContext::State::Live:
      break;
  }
  return std::nullopt;
}

// A session that vanished or is busy elsewhere is no fault of the model's.
bool correctable(const Error& error) {
  // Errors are recognized by their message text, so a validator must return these exact constants
  // for the loop to stop. Any other validation error counts as correctable.
  return error.message() != kMsgSessionUnavailable && error.message() != kMsgInProgress;
}

// What the model is shown of its rejected reply: its text as received, else the
// parsed reply re-encoded.
std::string rejectedText(const Completion& completion) {
  if (completion.output) return completion.output->raw;
  if (!completion.raw.empty()) return completion.raw;
  if (!completion.reply) return std::string();
  if (!completion.reply->raw.empty()) return completion.reply->raw;
  // Only the answer and the changes are rebuilt; this is the last resort when no raw text was
  // kept.
  OrderedJson changes = OrderedJson::array();
  for (const BlockChange& c : completion.reply->changes)
    changes.push_back(OrderedJson{{"id", c.id}, {"before", c.before}, {"after", c.after}});
  return json::encode(OrderedJson{{"answer", completion.reply->answer}, {"changes", changes}});
}

}  // namespace

FeedbackCall recordedFeedbackCall(store::DB& db, Provider& provider, Configuration config,
                                  RecordedCallArgs args) {
  FeedbackCall out;
  out.provider = &provider;
  out.config = std::move(config);
  // Copied before args is moved into the lambda below.
  out.turnID = args.turnID;
  // The lambda owns args but only refers to db and provider, so both must outlive the returned
  // FeedbackCall.
  out.call = [&db, &provider, args = std::move(args)](const CallContext& ctx,
                                                      const ModelRequest& request,
                                                      const Configuration& config) {
    return aiRecordedCall(db, provider, ctx, request, args, config);
  };
  return out;
}

Result<std::vector<Message>> correctionMessages(const std::vector<Message>& messages,
                                                std::string_view rejected, const Error& error,
                                                const std::optional<AnchorError>& anchor,
                                                const std::vector<BlockChange>& changes) {
  if (messages.empty() || messages.back().role != "user") return refused(kMsgNoOriginalRequest);
  const std::string& content = messages.back().content;
  auto parsed = json::parseOrdered(content);
  // The feedback becomes a member of the request document, so the last message has to hold a JSON
  // object.
  if (!parsed.ok() || !parsed->is_object()) return refused(kMsgNoOriginalRequest);
  OrderedJson document = std::move(*parsed);

  OrderedJson feedback = OrderedJson::object();
  feedback["error"] = error.message();
  feedback["previous_response"] = rejected;
  feedback["instruction"] = kInstruction;
  if (anchor) {
    // This copy is taken before the feedback is added, so the diagnosis sees only the request
    // itself. If it finds nothing to report, "anchor_error" is left out.
    const Json request(document);
    if (auto diagnostic = diagnoseAnchor(request, changes, *anchor))
      feedback["anchor_error"] = std::move(*diagnostic);
  }
  document["validation_feedback"] = std::move(feedback);

  std::vector<Message> out = messages;
  out.back().content = json::encode(document);
  // The limit covers all messages together, after encoding, so JSON escapes in the rejected reply
  // count too. A total of exactly kMaxCorrectionBytes still passes.
  size_t total = 0;
  for (const Message& m : out) total += m.content.size();
  if (total > kMaxCorrectionBytes) return Error(std::string(kMsgCorrectionTooLarge), ErrorKind::TooLarge);
  return out;
}

Result<Reply> completeWithFeedback(const CallContext& ctx, const ModelRequest& request,
                                   const FeedbackCall& call, const ReplyValidator& validate,
                                   Error* cause) {
  // Corrections change only the messages: the reply format stays the request's.
  ModelRequest current = request;
  for (int attempt = 1; attempt <= kMaxModelAttempts; ++attempt) {
    if (auto ended = endedError(ctx)) return *ended;
    if (Status fits = call.provider->preflight(ctx, current, call.config); !fits.ok()) {
      // Preflight may fail just because the context ended meanwhile, and then that is the error to
      // report.
      if (auto ended = endedError(ctx)) return *ended;
      // On the first attempt the caller's own request doesn't fit, so the plain error is returned.
      // Later it is the correction that doesn't fit.
      if (attempt == 1) return fits.error();
      return correctionFailed(fits.error(), cause);
    }
    CallContext attemptCtx = ctx;
    attemptCtx.turnID = call.turnID;
    attemptCtx.attempt = attempt;
    RecordedCall sent = call.call(attemptCtx, current, call.config);

    std::optional<Error> failure = sent.completion.error;
    std::optional<AnchorError> anchor;
    // Without a validation fault, a failure is worth another attempt only if the provider returned
    // the model's output; other provider errors end the loop.
    bool fixable = sent.completion.output.has_value();
    const bool live = ctx.state() == CallContext::State::Live;
    // A reply that arrives after the context ended isn't validated, since it won't be used.
    if (!failure && sent.completion.reply && live) {
      AnchorError fault;
      if (Status valid = validate(*sent.completion.reply, &fault); !valid.ok()) {
        failure = valid.error();
        fixable = correctable(*failure);
        if (!fault.reason.empty()) anchor = std::move(fault);
      }
    }
    // One outcome serves both the call's record and the decisions below. The record is closed
    // before any of the returns that follow, and if closing fails, that error is returned even for
    // a valid reply.
    const std::optional<Error> outcome = contextualError(ctx, failure);
    if (sent.finish) {
      if (Status closed = sent.finish(outcome); !closed.ok()) return closed.error();
    }
    if (!outcome) return std::move(*sent.completion.reply);
    // Checked before fixable, so a cancelled or timed-out request is reported as such and not as a
    // model fault.
    if (auto ended = endedError(ctx)) return *ended;
    if (!fixable) return *outcome;

    const std::string rejected = rejectedText(sent.completion);
    call.provider->logValidationFailure(attemptCtx, call.config, rejected, outcome->message());
    // With three attempts, the first two can lead to a correction; a fixable fault in the third is
    // logged and ends here.
    if (attempt == kMaxModelAttempts) return correctionFailed(*outcome, cause);
    // An empty list that lives on, so that changes can be a reference in both cases without
    // copying.
    static const std::vector<BlockChange> kNoChanges;
    const auto& changes = sent.completion.reply ? sent.completion.reply->changes : kNoChanges;
    auto corrected = correctionMessages(request.messages, rejected, *outcome, anchor, changes);
    if (!corrected.ok()) return correctionFailed(corrected.error(), cause);
    current.messages = std::move(*corrected);
  }
  return correctionFailed(Error("no attempt was made"), cause);
}

ReplyValidator withoutTools(ReplyValidator validate) {
  return [validate = std::move(validate)](const Reply& reply, AnchorError* anchor) -> Status {
    // Runs before the wrapped validator, which therefore never sees a reply with tool requests.
    // The text is written for the model, as it becomes the feedback's "error".
    if (!reply.tools.empty()) return refused("tools are not available for this request; return tools=[]");
    return validate(reply, anchor);
  };
}

Status answerOnly(const Reply& reply, AnchorError*) {
  // All three ways a reply can carry an edit are refused. The anchor stays unfilled, so the
  // feedback has no "anchor_error".
  if (!reply.changes.empty() || !reply.edits.empty() || reply.replacement)
    return refused("this request has no editable blocks; changes must be []");
  return okStatus();
}

}  // namespace tarn::ai
