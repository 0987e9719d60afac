// The job's task and the publication of its outcome: all suggestions at once, and
// only when every unit succeeded and the session is still where the job left it.
#include <algorithm>

#include "ai/edit/answers.h"
#include "ai/job/job.h"
#include "ai/job/job_run.h"
#include "ai/provider/messages.h"

namespace tarn::ai {
namespace {

// Why the job failed when its context ended: its time limit, or a cancellation.
std::optional<Error> contextFailure(const Cancellation& context) {
  // A context that is still live explains nothing, so the caller falls back to the work's own
  // error.
  const auto state = context.state();
  if (state == Cancellation::State::Live) return std::nullopt;
  // The clock is asked first, so a context that ended and is past its deadline counts as timed
  // out, whatever ended it.
  if (context.deadline() && SteadyClock::now() >= *context.deadline())
    return Error(std::string(kMsgJobDeadline), ErrorKind::Timeout);
  return Error(std::string(kMsgCancelled), ErrorKind::Cancelled);
}

Status publishLocked(Session& s, const JobRun& run, std::vector<SectionResult>& results, bool multiPart) {
  // Checked before the session is touched: hunks that overlap or make the draft too large leave
  // answer, history and version as they were.
  auto hunks = combinedHunks(results, s.draft.size());
  if (!hunks.ok()) return hunks.error();
  std::vector<ProposalRevision> revisions;
  for (const SectionResult& r : results) revisions.insert(revisions.end(), r.revisions.begin(), r.revisions.end());
  // Both flags are taken now because the hunks are moved away in the publishing call below, while
  // the answer still depends on them.
  const bool hasHunks = !hunks->empty();
  const bool hasRevisions = !revisions.empty();
  Status published = run.plan.references.empty() ? publishSuggestions(s, std::move(*hunks))
                                                 : publishScopedSuggestions(s, std::move(*hunks), revisions);
  if (!published.ok()) return published;
  s.answer = jobAnswer(results, hasHunks, hasRevisions, multiPart);
  appendJobHistory(s.history, run.plan.prompt, s.answer);
  // The new version makes plans for the old one stale. A job started at version 7 ends with
  // version 8, yet its requestVersion stays 7, so a repeated start still finds it.
  ++s.version;
  return okStatus();
}

// Applies the outcome if the session is still the one the job was started on.
void finishLocked(Session& s, const JobRun& run, Result<std::vector<SectionResult>>& work, bool multiPart) {
  // After a cancel or a replacement the session belongs to someone else: busy may already be held
  // by a newer job and must not be cleared here.
  if (s.job != run.state || !s.job->running() || s.version != run.plan.version) return;
  Job& job = s.job->job;
  // Released for success and failure alike, before the outcome is known.
  s.busy = false;
  // The job's own end (its hour, a cancellation) explains any unit that it cut short.
  std::optional<Error> failure = contextFailure(*run.state->context);
  if (!failure && !work.ok()) failure = work.error();
  if (!failure) {
    if (Status published = publishLocked(s, run, *work, multiPart); !published.ok())
      failure = published.error();
  }
  if (failure) {
    job.status = "failed";
    // A failed job changes only its own status and error, with the session's version left alone so
    // that a new plan can be made for it.
    job.error = failure->message();
    return;
  }
  job.version = s.version;
  job.status = "completed";
}

}  // namespace

void runJob(const std::shared_ptr<JobRun>& run) {
  bool multiPart = false;
  // Only a starting value; both branches replace it.
  Result<std::vector<SectionResult>> work = Error("no work");
  if (run->plan.routed) {
    work = runRouted(*run, multiPart);
  } else {
    multiPart = run->plan.ranges.size() >= 2;
    work = runSections(*run, run->plan.ranges.size(),
                       [&](const CallContext& ctx, size_t i) { return editWork(*run, ctx, i); });
  }
  (void)run->manager->withSession(run->sid, run->owner, [&](Session& s) {
    finishLocked(s, *run, work, multiPart);
    return okStatus();
  });
  // Must follow the session update: a waiter woken earlier would read the job again and still find
  // it running.
  run->state->done->cancel();
  // Must also come after finishLocked, which reads this context and would take the cancel for the
  // reason the job failed.
  run->state->context->cancel();
}

Result<std::vector<Hunk>> combinedHunks(const std::vector<SectionResult>& results, size_t draftBytes) {
  std::vector<Hunk> hunks;
  int64_t projected = static_cast<int64_t>(draftBytes);
  for (const SectionResult& r : results) {
    for (const Hunk& h : r.hunks) {
      // Signed, since an edit may shrink the text. In a draft of 1000 bytes, replacing 10 to 20
      // with 25 bytes adds 15 and projects 1015.
      projected += static_cast<int64_t>(h.after.size()) - static_cast<int64_t>(h.end - h.start);
      hunks.push_back(h);
    }
  }
  if (projected > static_cast<int64_t>(kMaxDraftBytes))
    return Error(std::string(kMsgJobDraftTooLarge), ErrorKind::TooLarge);
  std::stable_sort(hunks.begin(), hunks.end(), [](const Hunk& a, const Hunk& b) { return a.start < b.start; });
  for (size_t k = 1; k < hunks.size(); ++k) {
    // Ranges may touch: 10 to 20 followed by 20 to 25 passes, but a start at 15 is refused. Two
    // insertions at 10 cover no bytes, yet their order would be open, so equal starts are refused
    // too.
    if (hunks[k].start == hunks[k - 1].start || hunks[k].start < hunks[k - 1].end)
      return Error(std::string(kMsgJobOverlap), ErrorKind::InvalidInput);
  }
  return hunks;
}

std::string jobAnswer(const std::vector<SectionResult>& results, bool hasHunks, bool hasRevisions,
                      bool multiPart) {
  std::vector<std::string> answers;
  answers.reserve(results.size());
  for (const SectionResult& r : results) answers.push_back(r.answer);
  // Changes take precedence over revised suggestions when a job has both.
  const std::string_view fallback = hasHunks       ? kChangesReady
                                    : hasRevisions ? kSuggestionsUpdated
                                                   : std::string_view();
  std::string answer = mergeAnswers(answers, fallback);
  // Only a plain answer put together from several parts gets the prefix; with changes or
  // revisions, or when there is nothing new, it is left out.
  if (multiPart && !hasHunks && !hasRevisions && answer != kNoNewChanges)
    answer = std::string(kMultiPartPrefix) + "\n\n" + answer;
  return answer;
}

void appendJobHistory(std::vector<Message>& history, std::string prompt, std::string answer) {
  // The cut comes before the new pair is added, so 40 earlier messages become 32 and the history
  // then holds 34.
  if (history.size() > kMaxHistoryMessages)
    history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(kMaxHistoryMessages));
  history.push_back(Message{"user", std::move(prompt)});
  history.push_back(Message{"assistant", std::move(answer)});
  size_t total = 0;
  for (const Message& m : history) total += m.content.size();
  size_t drop = 0;
  // More than two left means that a whole older pair can go and the new one stays. Six messages of
  // 40960 bytes whose first pair takes 10240 drop to 30720 and stop there, with four left.
  while (total > kMaxHistoryBytes && history.size() - drop > 2) {
    total -= history[drop].content.size() + history[drop + 1].content.size();
    drop += 2;
  }
  history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(drop));
}

}  // namespace tarn::ai
