// The workers of a job: units handed out in order, one call slot per unit, running
// totals held to the review limits, and the first error stopping every other unit.
#include <mutex>
#include <thread>

#include "ai/job/job.h"
#include "ai/job/job_run.h"
#include "ai/provider/messages.h"
#include "ai/turn/tool_loop.h"

namespace tarn::ai {
namespace {

// What the workers share, under its own lock.
struct Shared {
  std::mutex mu;
  // The next unit to hand out. It only grows, so no unit is given to two workers.
  size_t next = 0;
  std::optional<Error> error;
  // One place per unit, filled when it succeeds; a place still empty at the end marks a unit that
  // was not finished.
  std::vector<std::optional<SectionResult>> results;
  size_t hunks = 0;
  size_t hunkBytes = 0;
  size_t answerBytes = 0;
};

// Adds a unit's result to the totals; false when they pass the review limits.
bool withinLimits(Shared& shared, const SectionResult& result, size_t units) {
  // The caller must hold shared.mu. The totals run over all units, so a small result can be the
  // one that passes a limit.
  shared.hunks += result.hunks.size();
  for (const Hunk& h : result.hunks) shared.hunkBytes += h.before.size() + h.after.size();
  shared.answerBytes += result.answer.size();
  // Three parts of 30000 bytes each reach 90000 and fail at the third, over 65536, while a single
  // unit may answer with up to 262144.
  const size_t answerLimit = units > 1 ? kMaxPartAnswerBytes : kMaxJobAnswerBytes;
  return shared.hunks <= kMaxJobHunks && shared.hunkBytes <= kMaxJobHunkBytes &&
         shared.answerBytes <= answerLimit;
}

void worker(JobRun& run, Shared& shared, size_t n, const SectionWork& work) {
  while (true) {
    size_t index = 0;
    {
      std::lock_guard<std::mutex> lock(shared.mu);
      if (shared.error || shared.next >= n || run.work->cancelled()) return;
      index = shared.next++;
    }
    CallContext waiting;
    // Waiting under the run's work signal lets another unit's failure end the wait for a slot too.
    waiting.cancellations.push_back(run.work);
    const auto asked = SteadyClock::now();
    auto slot = run.manager->acquire(waiting);
    if (!slot.ok()) return;  // the job ended while waiting; the job reports why

    CallContext ctx;
    const auto granted = SteadyClock::now();
    ctx.queueWaitMs = std::chrono::duration_cast<std::chrono::milliseconds>(granted - asked).count();
    // Counted from the moment the slot is granted: a unit that queued for 20 seconds still has its
    // full time limit.
    ctx.deadline = granted + run.unitTimeout;
    ctx.cancellations.push_back(run.work);
    ctx.turnID = run.call.turnID;
    Result<SectionResult> result = work(ctx, index);
    // Given back before the bookkeeping, so a waiting unit need not wait for the locks below.
    slot->release();

    std::optional<Error> failure;
    if (!result.ok()) failure = jobFailure(result.error());
    {
      std::lock_guard<std::mutex> lock(shared.mu);
      if (!failure && !withinLimits(shared, *result, n))
        failure = Error(std::string(kMsgJobReviewLimit), ErrorKind::TooLarge);
      if (failure) {
        // Stored before the cancel and under the same lock. The units stopped by that cancel fail
        // as well, and their errors must not replace the real cause.
        if (!shared.error) shared.error = std::move(failure);
        run.work->cancel();
        return;
      }
      shared.results[index] = std::move(*result);
    }
    // Called after shared.mu is released, since it enters the session through withSession.
    jobProgress(run, 1, 0);
  }
}

}  // namespace

Error jobFailure(const Error& error) {
  // This message is shown as it is; others get the not-published note added and keep their kind.
  if (error.message() == kMsgCorrectionFailed) return error;
  return Error(error.message() + std::string(kNotPublished), error.kind());
}

void jobProgress(JobRun& run, int64_t completed, int64_t total) {
  (void)run.manager->withSession(run.sid, run.owner, [&](Session& s) {
    // Workers of a cancelled or replaced job may still be winding down, and their counts must not
    // reach the session's current job.
    if (s.job != run.state || !s.job->running()) return okStatus();
    s.job->job.completed += completed;
    s.job->job.total += total;
    return okStatus();
  });
}

Result<std::vector<SectionResult>> runSections(JobRun& run, size_t n, const SectionWork& work) {
  // Lives on this stack and is used by every worker, so all threads must be joined before the
  // function returns.
  Shared shared;
  shared.results.resize(n);
  // The calling thread is one of the workers: five units with a limit of three start two threads.
  // With no units nothing runs and the result is an empty list.
  const size_t workers = std::min<size_t>(n, std::max(1, run.parallel));
  std::vector<std::thread> threads;
  for (size_t k = 1; k < workers; ++k)
    threads.emplace_back([&] { worker(run, shared, n, work); });
  if (workers > 0) worker(run, shared, n, work);
  for (std::thread& t : threads) t.join();

  if (shared.error) return *shared.error;
  std::vector<SectionResult> out;
  out.reserve(n);
  // After the joins no lock is needed. Results are returned by unit index, whatever order they
  // finished in.
  for (auto& r : shared.results) {
    // A unit left undone: the job's context ended, and runJob says how.
    if (!r) return Error(std::string(kMsgCancelled), ErrorKind::Cancelled);
    out.push_back(std::move(*r));
  }
  return out;
}

Result<SectionResult> editWork(JobRun& run, const CallContext& ctx, size_t index) {
  const Plan& plan = run.plan;
  const Section range = plan.ranges[index];
  ReplySuggestions kept;
  // Judges each reply against this range; keeps what the accepted one suggests.
  const ReplyValidator validate = [&](const Reply& reply, AnchorError* anchor) -> Status {
    auto suggestions = referencedReplyHunks(plan.source, plan.scope, plan.blocks[index], range.start,
                                            range.end, plan.references, reply, anchor);
    if (!suggestions.ok()) return suggestions.error();
    // Checks the hunks while their offsets still count from the start of the range; the shift
    // comes only after the reply is accepted.
    if (Status valid = validateReferencedChanges(plan.references, plan.source, range.start, range.end,
                                                 suggestions->hunks);
        !valid.ok())
      return valid;
    // Reached only when both checks pass, so a rejected reply leaves nothing behind.
    kept = std::move(*suggestions);
    return okStatus();
  };

  Result<Reply> reply = Error("no reply");
  // Tools are offered only when one range covers the job. Its tool state is local, so parallel
  // units share none.
  if (plan.ranges.size() == 1 && toolsEnabled(plan)) {
    ToolState state;
    TurnTools tools{plan.source, plan.scope, &state, {}};
    reply = toolLoop(ctx, request(plan, index, "", &state, readOnlyToolNames()), tools, run.call,
                     readOnlyToolNames(), validate);
  } else {
    reply = completeWithFeedback(ctx, messages(plan, index), run.call, withoutTools(validate));
  }
  if (!reply.ok()) return reply.error();

  SectionResult out;
  out.hunks = std::move(kept.hunks);
  for (Hunk& h : out.hunks) {
    // Offsets in the reply count from the range: in a range that starts at 4000, a hunk from 12 to
    // 20 becomes 4012 to 4020. combinedHunks relies on this to compare units.
    h.start += range.start;
    h.end += range.start;
  }
  out.revisions = std::move(kept.revisions);
  out.answer = reply->answer;
  return out;
}

}  // namespace tarn::ai
