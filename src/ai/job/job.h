// Planned turns and background jobs: the path every prompt of the browser's AI panel
// takes. PlanTurn sizes the request to the model (sections, routing) and keeps the
// plan in the session; StartJob runs it as a task whose units of work go through the
// corrected model call and the tool loop, in parallel up to the call slots; the job
// publishes its suggestions only when every unit succeeded, and the browser follows
// it by polling (GetJob, WaitJob) or stops it (CancelJob).
//
// Session and job state is read and written under the manager lock only; model calls
// never run under it. A job ends without touching the session when the session went,
// the job was replaced or cancelled, or the session's version moved on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ai/edit/plan.h"
#include "ai/provider/call_context.h"
#include "ai/recorded_call.h"
#include "ai/session/manager.h"
#include "ai/turn/feedback.h"

namespace tarn::ai {

inline constexpr std::string_view kMsgPlanAgain = "AI draft changed; plan the request again";
inline constexpr std::string_view kMsgPlanStale = "AI plan is stale; submit the request again";
inline constexpr std::string_view kMsgNoJob = "no AI job is active";
inline constexpr std::string_view kMsgJobReplaced = "AI request changed; refresh the conversation";
inline constexpr std::string_view kMsgJobReviewLimit =
    "combined suggestions exceed the review limit; share a smaller selection";
inline constexpr std::string_view kMsgJobDraftTooLarge =
    "combined draft exceeds 1 MiB; no changes were published";
inline constexpr std::string_view kMsgJobOverlap = "suggestions overlap; no changes were published";
inline constexpr std::string_view kMsgJobDeadline =
    "AI job reached its one-hour deadline; no changes were published";
inline constexpr std::string_view kNotPublished = "; no changes were published";
inline constexpr std::string_view kMultiPartPrefix =
    "These answers cover separate parts of the shared text. Share a smaller selection for a "
    "summary or comparison.";

inline constexpr std::chrono::seconds kMaxJobWait{25};
inline constexpr int kMaxJobWaiters = 2;

// Makes the recorded model call of a job's units; StartJob fills in the note, the
// session, the job ID (the turn ID of every call) and the usage kind "section".
using SectionCall = std::function<ModelCall(const RecordedCallArgs& args)>;

Result<Plan> PlanTurn(Manager& manager, std::string_view sid, std::string_view owner,
                      std::string_view prompt, int64_t version, std::optional<bool> thinking,
                      bool whole);

// Starting the same plan for the same version again returns the job already started.
Result<Job> StartJob(Manager& manager, std::string_view sid, std::string_view owner,
                     std::string_view planID, int64_t version, SectionCall call);

// The session's current or last job.
Result<Job> GetJob(Manager& manager, std::string_view sid, std::string_view owner);

// Waits (1 ms to 25 s) for the running job to end, the request to end (`ctx`) or the
// session to go; at most two waiters per job.
Result<Job> WaitJob(Manager& manager, const CallContext& ctx, std::string_view sid,
                    std::string_view owner, std::chrono::milliseconds wait);

// Cancels a running job and any plan being made or kept; nothing to cancel is fine.
Status CancelJob(Manager& manager, std::string_view sid, std::string_view owner);

}  // namespace tarn::ai
