// The inside of a running job: its units of work, the workers that run them, the
// routed path, and the publication of the outcome. Only the job code includes this.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ai/edit/plan.h"
#include "ai/hunk.h"
#include "ai/message.h"
#include "ai/session/manager.h"
#include "ai/turn/feedback.h"
#include "ai/turn/suggestions.h"

namespace tarn::ai {

inline constexpr size_t kMaxJobHunks = 512;
inline constexpr size_t kMaxJobHunkBytes = 2097152;
inline constexpr size_t kMaxJobAnswerBytes = 262144;
inline constexpr size_t kMaxPartAnswerBytes = 65536;  // per job of several units
inline constexpr size_t kMaxFindingBytes = 2048;
inline constexpr int kMaxMergeRounds = 6;
inline constexpr size_t kMaxHistoryMessages = 32;
inline constexpr size_t kMaxHistoryBytes = 32768;

// What one unit of work produced: hunks with offsets in the whole shared text, the
// suggestions it revised, and its answer.
struct SectionResult {
  std::vector<Hunk> hunks;
  std::vector<ProposalRevision> revisions;
  std::string answer;
};

// Everything a job's task needs, fixed when the job starts.
struct JobRun {
  Manager* manager = nullptr;
  std::string sid;
  std::string owner;
  Plan plan;
  std::shared_ptr<JobState> state;
  // Cancelled by the first failing unit, stopping the others; a child of the job's
  // context, so that a failure is not mistaken for the user's cancellation.
  std::shared_ptr<Cancellation> work;
  FeedbackCall call;
  std::chrono::milliseconds unitTimeout{0};
  int parallel = 1;
};

using SectionWork = std::function<Result<SectionResult>(const CallContext& ctx, size_t index)>;

// The job's task: the work, then the outcome applied to the session.
void runJob(const std::shared_ptr<JobRun>& run);

// Runs n units on up to `parallel` workers; each unit waits for a call slot and has
// its own time limit. The first error stops the rest.
Result<std::vector<SectionResult>> runSections(JobRun& run, size_t n, const SectionWork& work);

// The routed job: route, then read whole, edit sections, combine findings or answer.
// `multiPart` tells whether the answers came from separate parts.
Result<std::vector<SectionResult>> runRouted(JobRun& run, bool& multiPart);

// The edit of range i of the plan.
Result<SectionResult> editWork(JobRun& run, const CallContext& ctx, size_t index);

// Adds to the job's counters (when it is still the session's running job).
void jobProgress(JobRun& run, int64_t completed, int64_t total);

// A unit's error as the job shows it.
Error jobFailure(const Error& error);

// ---- publication (pure) ----

// The hunks of every result in order, sorted by start and checked: the projected
// draft within 1 MiB, no two overlapping or sharing a start.
Result<std::vector<Hunk>> combinedHunks(const std::vector<SectionResult>& results, size_t draftBytes);

// The job's answer from its results.
std::string jobAnswer(const std::vector<SectionResult>& results, bool hasHunks, bool hasRevisions,
                      bool multiPart);

// The history after a finished job: at most 32 earlier messages, then the new pair,
// then the oldest pairs dropped while the content exceeds 32 KiB (the new pair stays).
void appendJobHistory(std::vector<Message>& history, std::string prompt, std::string answer);

}  // namespace tarn::ai
