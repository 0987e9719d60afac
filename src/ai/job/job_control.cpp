// Starting, following and cancelling a session's background job.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "ai/ids.h"
#include "ai/job/job.h"
#include "ai/job/job_run.h"
#include "ai/provider/messages.h"

namespace tarn::ai {
namespace {

// Starting, reading, waiting on and cancelling a session's job all go through one JobState, shared
// by the session, the running task and its waiters. A start turns the kept plan into a JobRun
// inside withSession, marks the session busy, and only then hands the run to a spawned task.
// Waiters sleep on the state's done signal and read the job again from the session afterwards. A
// cancel settles the job's status itself, so the task finds nothing left to apply when it ends.
Status startLocked(Manager& manager, store::DB& db, Session& s, std::string_view planID,
                   int64_t version, std::shared_ptr<JobRun>& run, Job& out) {
  // A repeated start (a retry after a lost reply) gets the job it started.
  if (s.job && s.job->job.snapshotID == planID && s.job->requestVersion == version) {
    // This test has to come before the busy check, since the first start set busy and used up the
    // plan. The run stays null, which tells startJob to spawn nothing.
    out = s.job->job;
    return okStatus();
  }
  if (s.busy || s.planning) return refused(kMsgInProgress);
  if (!s.plan || s.plan->id != planID || s.plan->version != version || version != s.version)
    return refused(kMsgPlanStale);

  const auto& options = manager.options();
  auto state = std::make_shared<JobState>();
  // The context ends with the session's lifetime or at the job's time limit, whichever comes
  // first.
  state->context = Cancellation::childOf(s.lifetime, SteadyClock::now() + options.jobTimeout);
  // A root of its own: done means that the outcome is settled, not that the work was told to stop.
  state->done = Cancellation::root();
  state->requestVersion = version;
  state->job.id = newID();
  state->job.snapshotID = std::string(planID);
  state->job.version = version;
  state->job.status = "running";
  // A routed job starts with the routing step as its only unit; later steps add theirs through
  // jobProgress. With five ranges to edit, the total goes from 1 to 6.
  state->job.total = s.plan->routed ? 1 : static_cast<int64_t>(s.plan->ranges.size());

  run = std::make_shared<JobRun>();
  // A plain pointer, so the manager must outlive the spawned task.
  run->manager = &manager;
  run->sid = s.id;
  run->owner = s.owner;
  // The move empties the session's plan, so the total above had to be taken from its ranges first.
  run->plan = std::move(*s.plan);
  run->state = state;
  run->work = Cancellation::childOf(state->context);
  run->unitTimeout = options.unitTimeout;
  run->parallel = static_cast<int>(std::max<int64_t>(1, run->plan.parallel));
  // Works on a copy, so the plan's thinking choice holds for this job and leaves the session's
  // configuration as it was.
  Configuration config = s.configuration;
  config.thinking = run->plan.thinking;
  run->call = recordedFeedbackCall(db, manager.provider(), std::move(config),
                                   RecordedCallArgs{s.noteID, s.id, state->job.id, "section"});

  s.plan.reset();
  s.job = state;
  s.busy = true;
  // A turn is counted when the job starts; planning only checks the count against its limit.
  ++s.turns;
  out = state->job;
  return okStatus();
}

// Wakes one waiter on any of the signals it hooks.
struct Wakeup {
  // The waiter holds this from testing its conditions until it sleeps, so a notify cannot fall
  // between the two and be lost.
  std::mutex mu;
  std::condition_variable cv;
  void notify() {
    std::lock_guard<std::mutex> lock(mu);
    cv.notify_all();
  }
};

}  // namespace

Result<Job> startJob(Manager& manager, store::DB& db, std::string_view sid,
                     std::string_view owner, std::string_view planID, int64_t version) {
  std::shared_ptr<JobRun> run;
  Job job;
  auto started = manager.withSession(sid, owner, [&](Session& s) {
    return startLocked(manager, db, s, planID, version, run, job);
  });
  if (!started.ok()) return started.error();
  // The lambda holds its own shared pointer, which keeps the run alive after this function
  // returns.
  if (run) manager.spawn([run] { runJob(run); });
  return job;
}

Result<Job> getJob(Manager& manager, std::string_view sid, std::string_view owner) {
  Job job;
  auto found = manager.withSession(sid, owner, [&](Session& s) -> Status {
    if (!s.job) return refused(kMsgNoJob);
    job = s.job->job;
    return okStatus();
  });
  if (!found.ok()) return found.error();
  return job;
}

Result<Job> waitJob(Manager& manager, const CallContext& ctx, std::string_view sid,
                    std::string_view owner, std::chrono::milliseconds wait) {
  std::shared_ptr<JobState> state;
  std::shared_ptr<const Cancellation> lifetime;
  std::optional<Job> finished;
  auto found = manager.withSession(sid, owner, [&](Session& s) -> Status {
    if (!s.job) return refused(kMsgNoJob);
    // A finished job is answered at once and takes no waiter place.
    if (!s.job->running()) {
      finished = s.job->job;
      return okStatus();
    }
    // The test and the count share one withSession call, so two callers cannot both take the last
    // place.
    if (s.job->waiters.load() >= kMaxJobWaiters) return refused(kMsgInProgress);
    ++s.job->waiters;
    state = s.job;
    lifetime = s.lifetime;
    return okStatus();
  });
  if (!found.ok()) return found.error();
  if (finished) return *finished;
  // Gives the place back on every return below. It is declared after state, so it runs while the
  // JobState is still held.
  struct Uncount {
    JobState& state;
    ~Uncount() { --state.waiters; }
  } uncount{*state};

  Wakeup wake;
  // Declared after wake and so destroyed before it, because the callbacks refer to wake.
  std::vector<Cancellation::Hook> hooks;
  hooks.push_back(state->done->onCancel([&wake] { wake.notify(); }));
  hooks.push_back(lifetime->onCancel([&wake] { wake.notify(); }));
  for (const auto& node : ctx.cancellations)
    if (node) hooks.push_back(node->onCancel([&wake] { wake.notify(); }));

  // A wait of zero or less becomes 1 ms, and one above kMaxJobWait is cut to it.
  const auto clamped = std::clamp<std::chrono::milliseconds>(
      wait, std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(kMaxJobWait));
  const auto until = SteadyClock::now() + clamped;
  // A client that goes away is only noticed by asking, so the wait looks again now and then.
  constexpr auto kPoll = std::chrono::milliseconds(200);
  {
    std::unique_lock<std::mutex> lock(wake.mu);
    while (true) {
      if (auto ended = contextualError(ctx, std::nullopt)) return *ended;
      if (lifetime->cancelled()) return refused(kMsgSessionUnavailable);
      const auto now = SteadyClock::now();
      // Running out of time is no error: the caller then gets the job as it stands, perhaps still
      // running.
      if (state->done->cancelled() || now >= until) break;
      // With 450 ms left and no signal, it looks again after about 200, 400 and 450 ms.
      wake.cv.wait_until(lock, std::min(until, now + kPoll));
    }
  }

  Job job;
  // wake.mu is released by now. It must be, because cancelJob signals done from inside withSession
  // and that signal's callback takes wake.mu.
  auto again = manager.withSession(sid, owner, [&](Session& s) -> Status {
    if (s.job != state) return refused(kMsgJobReplaced);
    job = s.job->job;
    return okStatus();
  });
  if (!again.ok()) return again.error();
  return job;
}

Status cancelJob(Manager& manager, std::string_view sid, std::string_view owner) {
  auto cancelled = manager.withSession(sid, owner, [](Session& s) {
    // A plan being made or kept is void from now on.
    ++s.planEpoch;
    // The plan goes even when no job is running, and a repeated cancel still succeeds.
    s.plan.reset();
    if (!s.job || !s.job->running()) return okStatus();
    JobState& job = *s.job;
    job.context->cancel();
    // Once the status leaves "running", finishLocked turns away, so busy has to be released here.
    job.job.status = "cancelled";
    job.job.error = std::string(kMsgCancelled);
    s.busy = false;
    job.done->cancel();
    return okStatus();
  });
  if (!cancelled.ok()) return cancelled.error();
  return okStatus();
}

}  // namespace tarn::ai
