// Plan, start, follow and cancel a session's background job. The job's model calls
// are recorded like every other (usage kind "section", the job ID as turn ID).
#include "server/ai_job_handlers.h"

#include "ai/job/job.h"
#include "ai/session/manager.h"
#include "server/ai_reply.h"
#include "server/ai_state.h"
#include "server/app.h"

namespace tarn::server {
namespace {

void replyJob(httpx::ResponseWriter& w, const Result<ai::Job>& job, int status = 200) {
  if (!job.ok()) {
    aiError(w, job.error().message());
    return;
  }
  httpx::writeJSONStatus(w, status, ai::toJSON(*job));
}

}  // namespace

void planAITurn(httpx::ResponseWriter& w, httpx::Request& r, ai::Manager& manager,
                const std::string& sid, std::string_view prompt, int64_t version,
                std::optional<bool> thinking, bool wholeContext) {
  auto plan = ai::planTurn(manager, sid, aiOwner(r), prompt, version, thinking, wholeContext);
  if (!plan.ok()) {
    aiError(w, plan.error().message());
    return;
  }
  httpx::writeJSON(w, ai::planJSON(*plan));
}

void startAIJob(App& app, httpx::ResponseWriter& w, httpx::Request& r, ai::Manager& manager,
                const std::string& sid, std::string_view planID, int64_t version) {
  replyJob(w, ai::startJob(manager, *app.db, sid, aiOwner(r), planID, version), 202);
}

void cancelAIJob(httpx::ResponseWriter& w, httpx::Request& r, ai::Manager& manager,
                 const std::string& sid) {
  if (Status cancelled = ai::cancelJob(manager, sid, aiOwner(r)); !cancelled.ok()) {
    aiError(w, cancelled.error().message());
    return;
  }
  w.writeHeader(204);
}

void aiJobStatus(httpx::ResponseWriter& w, httpx::Request& r, ai::Manager& manager,
                 const std::string& sid) {
  const std::string owner = aiOwner(r);
  if (r.query("wait") != "1") {
    replyJob(w, ai::getJob(manager, sid, owner));
    return;
  }
  // Ends early when the client goes away or the manager stops.
  const ai::CallContext ctx = aiRequestContext(r, manager.context());
  replyJob(w, ai::waitJob(manager, ctx, sid, owner, ai::kMaxJobWait));
}

}  // namespace tarn::server
