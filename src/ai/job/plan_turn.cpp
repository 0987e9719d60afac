// planTurn: the checks and the snapshot under the manager lock, the sizing outside it
// (one plan at a time in the whole manager), and a second look under the lock before
// the plan is kept, since the session may have moved on or been cancelled meanwhile.
#include "ai/ids.h"
#include "ai/job/job.h"
#include "ai/provider/messages.h"
#include "ai/text/utf8.h"
#include "ai/turn/suggestions.h"
#include "ai/turn/sync_turn.h"

namespace tarn::ai {
namespace {


// Makes the plan that a later job start uses up. What the sizing needs is copied from the session
// into a Snapshot, so the slow part works on its own data while the session stays usable. The
// planning flag keeps out a second plan and a job start until the call ends, and the epoch shows
// whether a cancel came in between. The finished plan is both kept in the session and returned,
// and its id and version are what startJob asks for.
struct Snapshot {
  Plan plan;
  Configuration config;
  std::shared_ptr<const Cancellation> lifetime;
  uint64_t epoch = 0;
};

Status snapshotLocked(Session& s, std::string_view prompt, int64_t version,
                      std::optional<bool> thinking, bool whole, Snapshot& out) {
  if (s.busy || s.planning) return refused(kMsgInProgress);
  if (version != s.version) return refused(kMsgPlanAgain);
  // The limit counts UTF-8 bytes, as the text travels.
  if (!validText(prompt, kMaxPromptBytes) || isBlank(prompt)) return refused(kMsgBadPrompt);
  if (s.turns >= kMaxTurns) return refused(kMsgTurnLimit);
  auto references = requestedReferences(s, prompt);
  if (!references.ok()) return references.error();
  const bool controllable = s.configuration.thinkingControllable;
  // Only an explicit true is refused here. A false passes and is dropped further down, leaving
  // plan.thinking unset.
  if (thinking.value_or(false) && !controllable) return refused(kMsgThinkingFixed);

  // Set after the last refusal, so a refused request leaves the session unchanged.
  s.planning = true;
  out.epoch = s.planEpoch;
  Plan& plan = out.plan;
  plan.neighbourBytes = kNeighbourBytes;
  plan.whole = whole;
  plan.id = newID();
  plan.version = version;
  plan.source = s.draft;
  plan.prompt = prompt;
  plan.scope = s.scope;
  plan.history = s.history;
  plan.review = s.hunks;
  plan.references = std::move(*references);
  if (controllable) plan.thinking = thinking;
  plan.nativeSchema = s.configuration.structuredOutput;
  out.config = s.configuration;
  out.lifetime = s.lifetime;
  return okStatus();
}

Status keepLocked(Session& s, const Snapshot& snap) {
  // cancelJob adds one to the session's epoch: a snapshot taken at 4 is void once the session
  // shows 5.
  if (s.planEpoch != snap.epoch) return Error(std::string(kMsgCancelled), ErrorKind::Cancelled);
  if (s.busy) return refused(kMsgInProgress);
  if (s.version != snap.plan.version) return refused(kMsgPlanAgain);
  // Copied and not moved, since planTurn still returns the snapshot's plan.
  s.plan = snap.plan;
  return okStatus();
}

}  // namespace

Result<Plan> planTurn(Manager& manager, std::string_view sid, std::string_view owner,
                      std::string_view prompt, int64_t version, std::optional<bool> thinking,
                      bool whole) {
  Snapshot snap;
  auto started = manager.withSession(sid, owner, [&](Session& s) {
    return snapshotLocked(s, prompt, version, thinking, whole, snap);
  });
  // Must return before Clear exists; otherwise a call refused because another plan is being made
  // would clear that plan's flag.
  if (!started.ok()) return started.error();
  // Planning ends here whatever happens below.
  struct Clear {
    Manager& manager;
    std::string_view sid, owner;
    ~Clear() {
      (void)manager.withSession(sid, owner, [](Session& s) {
        s.planning = false;
        return okStatus();
      });
    }
  } clear{manager, sid, owner};

  // The slot is held until the function returns, through the sizing and the keeping.
  auto slot = manager.planSlot();
  if (!slot.ok()) return slot.error();
  // A configured 3 under a manager limit of 8 gives 3, while 0 or less means no limit of its own
  // and gives 8.
  const int64_t concurrency = snap.config.concurrency;
  snap.plan.parallel = concurrency >= 1 ? std::min<int64_t>(manager.concurrency(), concurrency)
                                        : manager.concurrency();

  CallContext ctx;
  ctx.cancellations.push_back(snap.lifetime);
  const ModelContext capacity = manager.provider().planningCapacity(ctx, snap.config);
  if (Status prepared = prepareSections(snap.plan, capacity); !prepared.ok()) return prepared.error();
  // prepareSections is given no cancellation, so a session that ended during the sizing is noticed
  // here.
  if (snap.lifetime->cancelled()) return Error(std::string(kMsgCancelled), ErrorKind::Cancelled);

  auto kept = manager.withSession(sid, owner, [&](Session& s) { return keepLocked(s, snap); });
  if (!kept.ok()) return kept.error();
  return std::move(snap.plan);
}

}  // namespace tarn::ai
