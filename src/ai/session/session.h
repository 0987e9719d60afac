// An AI conversation about one note, held in server memory only, and the view of it
// that operations return and the browser receives.
//
// Every field of a Session is guarded by its Manager's lock (manager.h); a view is a
// copy taken under that lock, so it never aliases session state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/block.h"
#include "ai/cancellation.h"
#include "ai/configuration.h"
#include "ai/edit/plan.h"
#include "ai/hunk.h"
#include "ai/message.h"
#include "ai/session/labels.h"
#include "httpx/json.h"

namespace tarn::ai {

inline constexpr std::string_view kScopeNone = "none";
inline constexpr std::string_view kScopeSelection = "selection";
inline constexpr std::string_view kScopeNote = "note";

// A background job of a session, as the browser sees it.
struct Job {
  std::string id;
  std::string snapshotID;  // the plan it executes
  int64_t version = 0;     // the session version it started from, then the one it made
  std::string status;      // "running", "completed", "failed", "cancelled"
  int64_t completed = 0;
  int64_t total = 0;
  std::string error;
};

// The server's side of a background job. `job` and `requestVersion` are guarded by
// the manager lock; the job's task holds a reference of its own, so the record
// outlives the session that started it.
struct JobState {
  Job job;
  int64_t requestVersion = 0;  // the version the start request named (repeats match it)
  // The job's context: a child of the session's lifetime with the job's time limit.
  std::shared_ptr<Cancellation> context;
  // Fired once when the job ends (finished, failed or cancelled); wakes its waiters.
  std::shared_ptr<Cancellation> done;
  std::atomic<int> waiters{0};

  bool running() const { return job.status == "running"; }
};

// One entry of the undo log: `before` goes back in place of the `after` at `start`.
struct Inverse {
  size_t start = 0;
  std::string before;
  std::string after;
  std::string ref;
};

struct Session {
  std::string id;
  std::string owner;
  std::string noteID;
  std::string scope;
  std::string draft;     // the shared text with every accepted suggestion applied
  std::string original;  // the shared text as last set by create, context or rebase
  std::vector<Hunk> hunks;
  std::string answer;
  int64_t version = 0;
  int64_t contextVersion = 0;  // the version the last applied context change made
  Configuration configuration;

  LabelRegistry labels;  // every suggestion label issued, with its status

  std::vector<Message> history;
  // The synchronous turn in flight: its prompt and the blocks the model was shown.
  std::string pendingPrompt;
  std::vector<Block> pendingBlocks;
  int turns = 0;
  bool busy = false;      // a synchronous turn or a job is running
  bool planning = false;  // a turn is being planned
  uint64_t planEpoch = 0;
  std::vector<std::vector<Inverse>> undo;
  size_t undoBytes = 0;
  std::optional<Plan> plan;         // the last plan, waiting for its start
  std::shared_ptr<JobState> job;    // the current or last background job

  // The session's lifetime: cancelled when it is removed, which ends its calls.
  std::shared_ptr<Cancellation> lifetime;
  SteadyClock::time_point lastUse{};
};

// What the browser receives. Hunk offsets are bytes of `draft` until browserView
// turns them into UTF-16 code units.
struct SessionView {
  std::string configurationID;
  std::optional<Job> job;
  bool thinkingControllable = false;
  std::string id;
  std::string noteID;
  std::string scope;
  std::string draft;
  std::vector<Hunk> hunks;
  std::string answer;
  int64_t version = 0;
  bool canUndo = false;
  bool changed = false;
};

SessionView viewOf(const Session& session);

// The same view with every hunk offset counted in UTF-16 code units of the draft (a
// character above U+FFFF counts 2, an invalid byte 1).
SessionView browserView(SessionView view);

OrderedJson toJSON(const Job& job);
OrderedJson toJSON(const SessionView& view);

}  // namespace tarn::ai
