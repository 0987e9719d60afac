// The AI manager: every open AI session of the process, the provider client they
// share, the limits on model calls in flight, and the key that signs configuration
// test tokens. One exists while AI is enabled; stopping it ends everything below it.
//
// Locking: `mu_` guards the session map and every field of every session; operations
// hold it for their whole (short) run and never across a model call. The slot count
// has its own leaf lock, taken after `mu_` when both are needed, so that a
// cancellation callback fired under `mu_` may wake slot waiters.
//
// Cancellation: the manager's node is the root of every AI call; each session's
// lifetime node hangs under it; removing a session (close, logout, a configuration
// change, idle expiry) cancels its node and so every call made for it, and `Stop`
// cancels the root.
//
// Admission: at most kMaxInFlight requests (synchronous slot holders, running jobs,
// plans) are admitted at once, each counted once; independently the model calls in
// flight never exceed the configured concurrency (`slots`).
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ai/cancellation.h"
#include "ai/configuration.h"
#include "ai/provider/provider.h"
#include "ai/session/session.h"
#include "base/clock.h"
#include "base/error.h"

namespace tarn::ai {

inline constexpr std::string_view kMsgSessionUnavailable =
    "AI session expired or unavailable; reopen AI";
inline constexpr std::string_view kMsgTooManySessions =
    "four AI sessions are already open; close another session first";
inline constexpr std::string_view kMsgInvalidScope =
    "invalid sharing scope or context exceeds 1 MiB";
inline constexpr std::string_view kMsgInvalidRebase =
    "invalid shared text or context exceeds 1 MiB";
inline constexpr std::string_view kMsgInProgress = "AI request is already in progress";
inline constexpr std::string_view kMsgReviewPending =
    "review pending changes before changing shared text";
inline constexpr std::string_view kMsgDraftChanged = "AI draft changed; refresh the review";
inline constexpr std::string_view kMsgTestExpired =
    "configuration changed or its test expired; test it again before saving";

inline constexpr size_t kMaxSharedTextBytes = 1048576;
inline constexpr size_t kMaxSessions = 4;
inline constexpr int kMaxInFlight = 4;
inline constexpr std::chrono::seconds kTestTokenLifetime{600};

using SteadyNow = std::function<SteadyClock::time_point()>;

struct ManagerOptions {
  int concurrency = 0;  // 1..8; anything else is 1
  // The provider's options; its concurrency is the manager's.
  ProviderOptions provider;
  std::chrono::milliseconds idleTimeout = std::chrono::minutes(30);
  // Ages sessions; tests move it by hand.
  SteadyNow steadyNow = [] { return SteadyClock::now(); };
  // How often idle sessions are looked for; 0 runs no sweeper (tests call sweepIdle).
  std::chrono::milliseconds sweepEvery = std::chrono::seconds(5);
  // The wall clock that dates test tokens.
  Clock wallClock = systemClock();
  // A background job's limits: each unit of work, and the whole job.
  std::chrono::milliseconds unitTimeout = std::chrono::minutes(10);
  std::chrono::milliseconds jobTimeout = std::chrono::hours(1);
};

// Returned by checkSlot and acquire: gives the slot back when called or destroyed,
// at most once.
class SlotRelease {
 public:
  SlotRelease() = default;
  explicit SlotRelease(std::function<void()> fn) : fn_(std::move(fn)) {}
  SlotRelease(SlotRelease&& other) noexcept : fn_(std::move(other.fn_)) { other.fn_ = nullptr; }
  SlotRelease& operator=(SlotRelease&& other) noexcept;
  ~SlotRelease() { release(); }
  void release();

 private:
  std::function<void()> fn_;
};

class Manager {
 public:
  explicit Manager(ManagerOptions options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  Provider& provider() { return *provider_; }
  const ManagerOptions& options() const { return options_; }
  // The number of model calls that may be in flight at once (1..8).
  int concurrency() const { return concurrency_; }
  // The root of every AI call; cancelled by Stop.
  std::shared_ptr<const Cancellation> context() const { return root_; }
  bool stopped() const;

  Result<SessionView> create(std::string_view owner, std::string_view noteID,
                             std::string_view scope, std::string_view text,
                             const Configuration& config);
  Result<SessionView> metadata(std::string_view sid, std::string_view owner);
  Result<SessionView> setContext(std::string_view sid, std::string_view owner, int64_t version,
                                 std::string_view scope, std::string_view text);
  Result<SessionView> rebaseContext(std::string_view sid, std::string_view owner,
                                    int64_t version, std::string_view text);
  Result<SessionView> setConfiguration(std::string_view sid, std::string_view owner,
                                       int64_t version, const Configuration& config);
  // Runs `change` on the session under the manager lock and returns the view after it
  // (or the change's error, with the session as `change` left it). The building block
  // of the review and turn operations, which live beside the code they need.
  Result<SessionView> withSession(std::string_view sid, std::string_view owner,
                                  const std::function<Status(Session&)>& change);
  // The session's lifetime node, for calls made on its behalf.
  Result<std::shared_ptr<const Cancellation>> lifetime(std::string_view sid,
                                                       std::string_view owner);

  void close(std::string_view sid, std::string_view owner);
  void closeOwner(std::string_view owner);
  void closeConfiguration(std::string_view configurationID);
  // Cancels everything, removes every session and closes idle connections. Later
  // operations fail as if the session were gone.
  void stop();

  // A slot for one synchronous request (a turn, a test or a check), without waiting.
  Result<SlotRelease> checkSlot();
  // A slot for one model call of a job: waits for one, or for the call to end.
  Result<SlotRelease> acquire(const CallContext& ctx);
  // The one planning slot, without waiting.
  Result<SlotRelease> planSlot();

  // Runs a background task (a job) on its own thread. The manager joins every task
  // when it goes, so a task may use the manager until it returns; tasks must end
  // promptly once the manager is stopped.
  void spawn(std::function<void()> task);

  // Removes the sessions idle for the idle time-out.
  void sweepIdle();
  size_t sessionCount() const;

  // Test tokens: usage ID "." expiry "." HMAC over the owner and what was tested.
  std::string testToken(std::string_view owner, std::string_view usageID,
                        const Configuration& config) const;
  Result<std::string> verifyTestToken(std::string_view owner, std::string_view token,
                                      const Configuration& config) const;

 private:
  using SessionMap = std::map<std::string, Session, std::less<>>;

  Result<Session*> findLocked(std::string_view sid, std::string_view owner);
  void removeLocked(SessionMap::iterator it);
  int inFlightLocked() const;
  bool takeSlot();
  void giveSlot();
  std::string signToken(std::string_view owner, std::string_view usageID,
                        std::string_view expiry, const Configuration& config) const;
  void sweepLoop();

  ManagerOptions options_;
  int concurrency_ = 1;
  std::unique_ptr<Provider> provider_;
  std::shared_ptr<Cancellation> root_;
  std::string testKey_;

  mutable std::mutex mu_;
  SessionMap sessions_;
  int checks_ = 0;
  bool planTaken_ = false;

  std::mutex slotMu_;
  std::condition_variable slotFreed_;
  int freeSlots_ = 0;

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex tasksMu_;
  std::vector<Task> tasks_;

  std::mutex sweepMu_;
  std::condition_variable sweepWake_;
  bool sweepStop_ = false;
  std::thread sweeper_;
};

}  // namespace tarn::ai
