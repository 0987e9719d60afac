// Plan, start, follow and cancel a session's background job. The job's model calls
// are recorded like every other (usage kind "section", the job ID as turn ID).
#include "server/ai_job_handlers.h"

#include "ai/job/job.h"
#include "ai/recorded_call.h"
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
  httpx::WriteJSONStatus(w, status, ai::ToJSON(*job));
}

}  // namespace

void planAITurn(httpx::ResponseWriter& w, httpx::Request& r, ai::Manager& manager,
                const std::string& sid, std::string_view prompt, int64_t version,
                std::optional<bool> thinking, bool wholeContext) {
  auto plan = ai::PlanTurn(manager, sid, aiOwner(r), prompt, version, thinking, wholeContext);
  if (!plan.ok()) {
    aiError(w, plan.error().message());
    return;
  }
  httpx::WriteJSON(w, ai::planJSON(*plan));
}

void startAIJob(App& app, httpx::ResponseWriter& w, httpx::Request& r, ai::Manager& manager,
                const std::string& sid, std::string_view planID, int64_t version) {
  // The job runs on after this request, so its calls hold the manager without owning
  // it: the manager joins its jobs before it goes.
  const std::shared_ptr<ai::Manager> running(std::shared_ptr<ai::Manager>(), &manager);
  store::DB& db = *app.db;
  const ai::SectionCall call = [&db, running](const ai::RecordedCallArgs& args) {
    return ai::recordedModelCall(db, [running] { return Result<std::shared_ptr<ai::Manager>>(running); },
                                 args);
  };
  replyJob(w, ai::StartJob(manager, sid, aiOwner(r), planID, version, call), 202);
}

void cancelAIJob(httpx::ResponseWriter& w, httpx::Request& r, ai::Manager& manager,
                 const std::string& sid) {
  if (Status cancelled = ai::CancelJob(manager, sid, aiOwner(r)); !cancelled.ok()) {
    aiError(w, cancelled.error().message());
    return;
  }
  w.writeHeader(204);
}

void aiJobStatus(httpx::ResponseWriter& w, httpx::Request& r, ai::Manager& manager,
                 const std::string& sid) {
  const std::string owner = aiOwner(r);
  if (r.query("wait") != "1") {
    replyJob(w, ai::GetJob(manager, sid, owner));
    return;
  }
  // Ends early when the client goes away or the manager stops.
  const ai::CallContext ctx = aiRequestContext(r, manager.context());
  replyJob(w, ai::WaitJob(manager, ctx, sid, owner, ai::kMaxJobWait));
}

}  // namespace tarn::server
