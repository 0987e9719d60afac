// Planned turns and background jobs: the path every prompt of the browser's AI panel
// takes. planTurn sizes the request to the model (sections, routing) and keeps the
// plan in the session; startJob runs it as a task whose units of work go through the
// corrected model call and the tool loop, in parallel up to the call slots; the job
// publishes its suggestions only when every unit succeeded, and the browser follows
// it by polling (getJob, waitJob) or stops it (cancelJob).
//
// Session and job state is read and written under the manager lock only; model calls
// never run under it. Every model call of a job is recorded in the usage ledger
// (usage kind "section", the job ID as turn ID). A job ends without touching the
// session when the session went, the job was replaced or cancelled, or the session's
// version moved on.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ai/edit/plan.h"
#include "ai/provider/call_context.h"
#include "ai/session/manager.h"
#include "store/db.h"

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

Result<Plan> planTurn(Manager& manager, std::string_view sid, std::string_view owner,
                      std::string_view prompt, int64_t version, std::optional<bool> thinking,
                      bool whole);

// Starting the same plan for the same version again returns the job already started.
// The job's usage rows go to `db`, which outlives the manager.
Result<Job> startJob(Manager& manager, store::DB& db, std::string_view sid,
                     std::string_view owner, std::string_view planID, int64_t version);

// The session's current or last job.
Result<Job> getJob(Manager& manager, std::string_view sid, std::string_view owner);

// Waits (1 ms to 25 s) for the running job to end, the request to end (`ctx`) or the
// session to go; at most two waiters per job.
Result<Job> waitJob(Manager& manager, const CallContext& ctx, std::string_view sid,
                    std::string_view owner, std::chrono::milliseconds wait);

// Cancels a running job and any plan being made or kept; nothing to cancel is fine.
Status cancelJob(Manager& manager, std::string_view sid, std::string_view owner);

}  // namespace tarn::ai
