// The synchronous turn: a call slot, beginTurn, the corrected model call outside
// every lock, finishTurn. Once beginTurn has marked the session busy, every path
// reaches finishTurn, so a failed call never leaves the session stuck.
#include "server/ai_turn_handlers.h"

#include "ai/ids.h"
#include "ai/provider/recorded_call.h"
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
  auto slot = manager.checkSlot();
  if (!slot.ok()) {
    aiError(w, slot.error().message());
    return;
  }
  const std::string owner = aiOwner(r);
  auto start = ai::beginTurn(manager, sid, owner, prompt, version, thinking);
  if (!start.ok()) {
    aiError(w, start.error().message());
    return;
  }
  // Ends with the request's 10 minutes, the client going away, or the session.
  const ai::CallContext ctx = aiRequestContext(r, start->lifetime);
  auto session = manager.metadata(sid, owner);
  const std::string noteID = session.ok() ? session->noteID : "";
  const std::string turnID = ai::newID();

  const ai::FeedbackCall call =
      ai::recordedFeedbackCall(*app.db, manager.provider(), start->configuration,
                               ai::RecordedCallArgs{noteID, sid, turnID, "turn"});
  const ai::ReplyValidator validate = [&](const ai::Reply& reply, ai::AnchorError* anchor) {
    return ai::validatePendingReply(manager, sid, owner, reply, anchor);
  };
  auto reply = ai::completeWithFeedback(ctx, start->request, call, validate);

  std::optional<Error> failure;
  if (!reply.ok()) failure = reply.error();
  failure = ai::contextualError(ctx, std::move(failure));
  const std::string raw = reply.ok() ? reply->raw : "";
  auto finished = ai::finishTurn(manager, sid, owner, raw, failure, reply.ok() ? &*reply : nullptr);
  if (!finished.ok()) {
    // A turn whose session was closed under it reports why its call ended.
    aiError(w, failure ? failure->message() : finished.error().message());
    return;
  }
  httpx::writeJSON(w, ai::toJSON(ai::browserView(*finished)));
}

}  // namespace tarn::server
