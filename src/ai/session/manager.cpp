// Sessions: create, find, change and close; the call slots; the idle sweep.
#include "ai/session/manager.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ai/ids.h"
#include "ai/provider/messages.h"
#include "ai/text/diff_span.h"
#include "base/crypto.h"

namespace tarn::ai {
namespace {


bool validScope(std::string_view scope) {
  return scope == kScopeNone || scope == kScopeSelection || scope == kScopeNote;
}

// The shared text a scope may carry: nothing for "none", at most 1 MiB of valid text
// without NUL otherwise.
bool validShare(std::string_view scope, std::string_view text) {
  if (!validText(text, kMaxSharedTextBytes)) return false;
  return scope != kScopeNone || text.empty();
}

// 12 becomes 8, while 0 and -3 become 1, so there is always at least one slot to wait for.
int clampConcurrency(int n) { return n > 0 ? std::min(n, 8) : 1; }

}  // namespace

// The slot already held is given back before the new one is taken over, or it would be lost. The
// self test keeps an object assigned to itself from releasing its own slot.
SlotRelease& SlotRelease::operator=(SlotRelease&& other) noexcept {
  if (this != &other) {
    release();
    fn_ = std::move(other.fn_);
    other.fn_ = nullptr;
  }
  return *this;
}

// fn_ is emptied before the call, so a second release, or the destructor after an explicit one,
// finds nothing to run.
void SlotRelease::release() {
  if (!fn_) return;
  auto fn = std::move(fn_);
  fn_ = nullptr;
  fn();
}

// The provider and the slot count both get the clamped concurrency. The sweeper starts last,
// because its thread uses the manager as soon as it runs.
Manager::Manager(ManagerOptions options)
    : options_(std::move(options)),
      concurrency_(clampConcurrency(options_.concurrency)),
      root_(Cancellation::root()) {
  ProviderOptions providerOptions = options_.provider;
  providerOptions.concurrency = concurrency_;
  provider_ = std::make_unique<Provider>(std::move(providerOptions));
  freeSlots_ = concurrency_;
  auto key = randomBytes(32);
  if (!key.ok()) {
    // Without a secret key no test token could be trusted; nothing sensible remains.
    std::fprintf(stderr, "AI test key: %s\n", key.error().message().c_str());
    std::abort();
  }
  testKey_ = std::move(*key);
  if (options_.sweepEvery.count() > 0) sweeper_ = std::thread([this] { sweepLoop(); });
}

// The order matters: the sweeper is joined first so that no sweep runs during teardown, then
// stop() cancels the calls that tasks may be waiting on, and only then are the tasks joined. They
// are swapped out first so that tasksMu_ is not held while joining.
Manager::~Manager() {
  {
    std::lock_guard<std::mutex> lock(sweepMu_);
    sweepStop_ = true;
  }
  sweepWake_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
  stop();
  std::vector<Task> tasks;
  {
    std::lock_guard<std::mutex> lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) {
    // A task never owns the manager, but should its thread be the one destroying it,
    // joining itself would throw; that thread ends on its own.
    if (t.thread.get_id() == std::this_thread::get_id()) {
      t.thread.detach();
    } else {
      t.thread.join();
    }
  }
}

void Manager::spawn(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(tasksMu_);
  // Reap the tasks that ended, so that a long-lived manager keeps no dead threads.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // The flag is the last thing a task's thread sets, so this join waits only for the thread to
    // wind down, not for its work.
    if (it->finished->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([task = std::move(task), finished] {
    task();
    finished->store(true);
  });
  tasks_.push_back(Task{std::move(thread), std::move(finished)});
}

bool Manager::stopped() const { return root_->cancelled(); }

// ---- sessions ----

Result<Session*> Manager::findLocked(std::string_view sid, std::string_view owner) {
  const auto it = sessions_.find(sid);
  // An unknown ID and another owner's session get the same answer, so a caller cannot learn that
  // the session exists. A successful lookup counts as use and restarts the idle time. The returned
  // pointer is good only while mu_ is held.
  if (it == sessions_.end() || it->second.owner != owner) return refused(kMsgSessionUnavailable);
  it->second.lastUse = options_.steadyNow();
  return &it->second;
}

// The node is copied out first because erasing destroys the session that holds it. The iterator is
// dead afterwards, so loops that call this take the next one beforehand.
void Manager::removeLocked(SessionMap::iterator it) {
  // Cancelling wakes every call made for the session; its callbacks take no lock of
  // ours but the slot lock.
  const std::shared_ptr<Cancellation> lifetime = it->second.lifetime;
  sessions_.erase(it);
  lifetime->cancel();
}

Result<SessionView> Manager::create(std::string_view owner, std::string_view noteID,
                                    std::string_view scope, std::string_view text,
                                    const Configuration& config) {
  std::lock_guard<std::mutex> lock(mu_);
  // Tested under mu_, while stop() cancels the root before it takes mu_. A create racing with it
  // is therefore either refused here or leaves a session that stop() then removes.
  if (stopped()) return refused(kMsgSessionUnavailable);
  if (sessions_.size() >= kMaxSessions) return refused(kMsgTooManySessions);
  if (!validScope(scope) || !validShare(scope, text)) return refused(kMsgInvalidScope);

  Session s;
  s.id = newID();
  s.owner = owner;
  s.noteID = noteID;
  s.scope = scope;
  s.draft = text;
  s.original = text;
  s.configuration = config;
  s.lifetime = Cancellation::childOf(root_);
  s.lastUse = options_.steadyNow();
  const std::string id = s.id;
  auto [it, inserted] = sessions_.emplace(id, std::move(s));
  return viewOf(it->second);
}

// Reading the view goes through findLocked too, so it also keeps the session from expiring.
Result<SessionView> Manager::metadata(std::string_view sid, std::string_view owner) {
  std::lock_guard<std::mutex> lock(mu_);
  auto s = findLocked(sid, owner);
  if (!s.ok()) return s.error();
  return viewOf(**s);
}

Result<SessionView> Manager::withSession(std::string_view sid, std::string_view owner,
                                         const std::function<Status(Session&)>& change) {
  std::lock_guard<std::mutex> lock(mu_);
  auto s = findLocked(sid, owner);
  if (!s.ok()) return s.error();
  // The change runs with mu_ held, and the mutex is not recursive, so it must not call a manager
  // method that locks it. Nothing is rolled back on an error.
  if (Status changed = change(**s); !changed.ok()) return changed.error();
  return viewOf(**s);
}

Result<std::shared_ptr<const Cancellation>> Manager::lifetime(std::string_view sid,
                                                              std::string_view owner) {
  std::lock_guard<std::mutex> lock(mu_);
  auto s = findLocked(sid, owner);
  if (!s.ok()) return s.error();
  // The shared node outlives the session, so a call still holding it after removal sees the
  // cancellation.
  return std::shared_ptr<const Cancellation>((*s)->lifetime);
}

Result<SessionView> Manager::setContext(std::string_view sid, std::string_view owner,
                                        int64_t version, std::string_view scope,
                                        std::string_view text) {
  if (!validScope(scope) || !validShare(scope, text)) return refused(kMsgInvalidScope);
  std::lock_guard<std::mutex> lock(mu_);
  auto found = findLocked(sid, owner);
  if (!found.ok()) return found.error();
  Session& s = **found;
  // These refusals come before the version test, so even a repeated request is turned away while
  // work is running or a hunk is pending.
  if (s.busy || s.planning) return refused(kMsgInProgress);
  if (std::any_of(s.hunks.begin(), s.hunks.end(), [](const Hunk& h) { return h.pending(); }))
    return refused(kMsgReviewPending);

  if (version == s.version) {
    // Archiving has to come before the clear below, since it reads the decisions and texts from
    // the hunks.
    s.labels.archive(s.hunks);
    s.scope = scope;
    s.draft = text;
    s.original = text;
    s.hunks.clear();
    s.undo.clear();
    s.undoBytes = 0;
    s.plan.reset();
    ++s.planEpoch;
    ++s.version;
    // Remembers which version this method made, so that a repeat can be told from a later change
    // by something else.
    s.contextVersion = s.version;
    return viewOf(s);
  }
  // A retry of the change that made the current version: answer it again.
  const bool retry = s.contextVersion > 0 && s.version == s.contextVersion &&
                     s.version == version + 1 && s.scope == scope && s.draft == text &&
                     s.original == text;
  // If version 7 became 8 here, a repeat with version 7 and the same scope and text gets the
  // current view. Once anything has moved the version to 9, the same repeat is refused.
  if (retry) return viewOf(s);
  return refused(kMsgDraftChanged);
}

// Moves the session to a new shared text while keeping its hunks, by comparing the old draft with
// the new text and treating everything between common prefix and suffix as replaced.
Result<SessionView> Manager::rebaseContext(std::string_view sid, std::string_view owner,
                                           int64_t version, std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  auto found = findLocked(sid, owner);
  if (!found.ok()) return found.error();
  Session& s = **found;
  if (!validShare(s.scope, text)) return refused(kMsgInvalidRebase);
  if (s.busy || s.planning) return refused(kMsgInProgress);
  if (version != s.version) return refused(kMsgDraftChanged);
  // An unchanged text leaves the version, undo steps and plan alone.
  if (text == s.draft) return viewOf(s);

  const DiffSpan span = diffSpan(s.draft, text);
  for (Hunk& h : s.hunks) {
    if (h.decision == kDecisionOutdated) continue;
    // With prefixEnd 20, oldSuffixStart 30 and newSuffixStart 35, a hunk at 5..20 stays put and
    // one at 40..50 moves to 45..55. One at 25..40 overlaps the replaced part: still pending, it
    // becomes outdated; already decided, it shrinks to 20..20.
    if (h.end <= span.prefixEnd) continue;
    if (h.start >= span.oldSuffixStart) {
      // Both suffix starts bound the same bytes, so the shift keeps offsets in range.
      h.start = h.start - span.oldSuffixStart + span.newSuffixStart;
      h.end = h.end - span.oldSuffixStart + span.newSuffixStart;
    } else if (!h.pending()) {
      h.start = h.end = span.prefixEnd;
    } else {
      h.decision = kDecisionOutdated;
      h.start = h.end = 0;
    }
  }
  // Must run before the draft is overwritten. The original follows the new text only if the draft
  // did not differ from it; otherwise it stays as the base.
  if (s.draft == s.original) s.original = text;
  s.draft = text;
  s.undo.clear();
  s.undoBytes = 0;
  s.plan.reset();
  ++s.planEpoch;
  ++s.version;
  return viewOf(s);
}

Result<SessionView> Manager::setConfiguration(std::string_view sid, std::string_view owner,
                                              int64_t version, const Configuration& config) {
  std::lock_guard<std::mutex> lock(mu_);
  auto found = findLocked(sid, owner);
  if (!found.ok()) return found.error();
  Session& s = **found;
  if (s.busy || s.planning) return refused(kMsgInProgress);
  if (version != s.version) return refused(kMsgDraftChanged);
  // Only the ID and revision are compared. Choosing the same configuration again keeps the plan
  // and the version, so other holders of that version are not refused.
  if (config.id != s.configuration.id || config.revision != s.configuration.revision) {
    s.configuration = config;
    s.plan.reset();
    ++s.planEpoch;
    ++s.version;
  }
  return viewOf(s);
}

void Manager::close(std::string_view sid, std::string_view owner) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = sessions_.find(sid);
  // A missing session or a wrong owner is passed over silently, so closing twice does no harm.
  if (it != sessions_.end() && it->second.owner == owner) removeLocked(it);
}

void Manager::closeOwner(std::string_view owner) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto next = std::next(it);
    if (it->second.owner == owner) removeLocked(it);
    it = next;
  }
}

void Manager::closeConfiguration(std::string_view configurationID) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto next = std::next(it);
    // Matches by ID alone, so sessions of every owner and every revision of the configuration go.
    if (it->second.configuration.id == configurationID) removeLocked(it);
    it = next;
  }
}

void Manager::stop() {
  // Cancelling first makes stopped() true before the map is emptied, so no session can be added
  // behind the loop.
  root_->cancel();
  {
    std::lock_guard<std::mutex> lock(mu_);
    while (!sessions_.empty()) removeLocked(sessions_.begin());
  }
  slotFreed_.notify_all();
  provider_->close();
}

size_t Manager::sessionCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sessions_.size();
}

void Manager::sweepIdle() {
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = options_.steadyNow();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto next = std::next(it);
    // A session idle for exactly the time-out is already removed.
    if (now - it->second.lastUse >= options_.idleTimeout) removeLocked(it);
    it = next;
  }
}

void Manager::sweepLoop() {
  std::unique_lock<std::mutex> lock(sweepMu_);
  // The wait ends with true only when sweepStop_ is set; a time-out gives false and leads to a
  // sweep. sweepMu_ is let go during the sweep so that the destructor can set the flag meanwhile,
  // and the predicate sees it on the next turn even if the wake-up came too early.
  while (!sweepWake_.wait_for(lock, options_.sweepEvery, [&] { return sweepStop_; })) {
    lock.unlock();
    sweepIdle();
    lock.lock();
  }
}

// ---- slots ----

int Manager::inFlightLocked() const {
  // A session busy with a synchronous turn holds a slot already counted in checks_;
  // only running jobs and plans are counted from the sessions.
  int count = checks_;
  for (const auto& [id, s] : sessions_) {
    const bool jobRunning = s.busy && s.job && s.job->running();
    // One session adds at most one, even when it is planning and has a running job.
    if (s.planning || jobRunning) ++count;
  }
  return count;
}

bool Manager::takeSlot() {
  std::lock_guard<std::mutex> lock(slotMu_);
  if (freeSlots_ == 0) return false;
  --freeSlots_;
  return true;
}

void Manager::giveSlot() {
  {
    std::lock_guard<std::mutex> lock(slotMu_);
    ++freeSlots_;
  }
  slotFreed_.notify_one();
}

// Two limits apply: with concurrency 1, a second request is refused for want of a slot although
// only one of four admissions is used. The slot is taken last, so a refusal has nothing to give
// back.
Result<SlotRelease> Manager::checkSlot() {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped()) return refused(kMsgSessionUnavailable);
  if (inFlightLocked() >= kMaxInFlight) return refused(kMsgInProgress);
  if (!takeSlot()) return refused(kMsgInProgress);
  ++checks_;
  // Releasing locks mu_, so the holder must not drop this while it has that lock. The temporary
  // destroyed here under mu_ is harmless because moving from it emptied its function.
  return SlotRelease([this] {
    giveSlot();
    std::lock_guard<std::mutex> lock(mu_);
    --checks_;
  });
}

// Takes no model-call slot; it only keeps a second plan, in any session, from starting.
Result<SlotRelease> Manager::planSlot() {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped()) return refused(kMsgSessionUnavailable);
  if (planTaken_) return refused(kMsgInProgress);
  planTaken_ = true;
  return SlotRelease([this] {
    std::lock_guard<std::mutex> lock(mu_);
    planTaken_ = false;
  });
}

Result<SlotRelease> Manager::acquire(const CallContext& ctx) {
  // Wake when any of the call's nodes is cancelled. The callback takes only the slot
  // lock, which no one holds while cancelling.
  std::vector<Cancellation::Hook> hooks;
  for (const auto& node : ctx.cancellations) {
    hooks.push_back(node->onCancel([this] {
      std::lock_guard<std::mutex> lock(slotMu_);
      slotFreed_.notify_all();
    }));
  }
  const auto manager = root_->onCancel([this] {
    std::lock_guard<std::mutex> lock(slotMu_);
    slotFreed_.notify_all();
  });
  // The hooks are in place before the first test, and their callbacks need slotMu_, so a
  // cancellation between the test and the wait cannot slip by unnoticed. Being declared last, the
  // lock is released before the hooks are destroyed.
  std::unique_lock<std::mutex> lock(slotMu_);
  while (true) {
    // Cancellation and deadline are tested before the slot count, so a call that has ended takes
    // no slot even if one is free. The loop repeats these tests after every wake-up, including a
    // wait that ran out.
    if (root_->cancelled()) return Error(std::string(kMsgCancelled), ErrorKind::Cancelled);
    const auto state = ctx.state();
    if (state == CallContext::State::Cancelled)
      return Error(std::string(kMsgCancelled), ErrorKind::Cancelled);
    if (state == CallContext::State::DeadlinePassed)
      return Error(std::string(kMsgTimedOut), ErrorKind::Timeout);
    if (freeSlots_ > 0) break;
    if (const auto due = ctx.effectiveDeadline()) {
      slotFreed_.wait_until(lock, *due);
    } else {
      slotFreed_.wait(lock);
    }
  }
  // Still under the lock that saw a free slot, so two waiters cannot both take the last one.
  // checks_ is left alone, because a running job is counted through its session.
  --freeSlots_;
  return SlotRelease([this] { giveSlot(); });
}

}  // namespace tarn::ai
