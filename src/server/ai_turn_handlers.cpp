// The synchronous turn: a call slot, Begin, the corrected model call outside every
// lock, Finish. Once Begin has marked the session busy, every path reaches Finish, so
// a failed call never leaves the session stuck.
#include "server/ai_turn_handlers.h"

#include "ai/ids.h"
#include "ai/recorded_call.h"
#include "ai/session/manager.h"
#include "ai/turn/feedback.h"
#include "ai/turn/sync_turn.h"
#include "server/ai_reply.h"
#include "server/ai_state.h"
#include "server/app.h"

namespace tarn::server {

void runAITurn(App& app, httpx::ResponseWriter& w, httpx::Request& r, ai::Manager& manager,
               const std::string& sid, std::string_view prompt, int64_t version,
               std::optional<bool> thinking) {
  aiDeadline(w);
  auto slot = manager.CheckSlot();
  if (!slot.ok()) {
    aiError(w, slot.error().message());
    return;
  }
  const std::string owner = aiOwner(r);
  auto start = ai::Begin(manager, sid, owner, prompt, version, thinking);
  if (!start.ok()) {
    aiError(w, start.error().message());
    return;
  }
  // Ends with the request's 10 minutes, the client going away, or the session.
  const ai::CallContext ctx = aiRequestContext(r, start->lifetime);
  auto session = manager.Metadata(sid, owner);
  const std::string noteID = session.ok() ? session->noteID : "";
  const std::string turnID = ai::ID();

  ai::FeedbackCall call;
  call.provider = &manager.provider();
  call.config = start->configuration;
  call.turnID = turnID;
  call.call = ai::recordedModelCall(*app.db, [&app] { return aiManager(app); },
                                    ai::RecordedCallArgs{noteID, sid, turnID, "turn"});
  const ai::ReplyValidator validate = [&](const ai::Reply& reply, ai::AnchorError* anchor) {
    return ai::ValidatePendingReply(manager, sid, owner, reply, anchor);
  };
  auto reply = ai::CompleteWithFeedback(ctx, start->messages, call, validate);

  std::optional<Error> failure;
  if (!reply.ok()) failure = reply.error();
  failure = ai::contextualError(ctx, std::move(failure));
  const std::string raw = reply.ok() ? reply->raw : "";
  auto finished = ai::Finish(manager, sid, owner, raw, failure, reply.ok() ? &*reply : nullptr);
  if (!finished.ok()) {
    // A turn whose session was closed under it reports why its call ended.
    aiError(w, failure ? failure->message() : finished.error().message());
    return;
  }
  httpx::WriteJSON(w, ai::ToJSON(ai::BrowserView(*finished)));
}

}  // namespace tarn::server
