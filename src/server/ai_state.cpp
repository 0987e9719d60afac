// Making and stopping the AI manager.
#include "server/ai_state.h"

#include <mutex>

#include "ai/ids.h"
#include "ai/provider/debug_log.h"
#include "ai/session/manager.h"
#include "base/log.h"
#include "server/app.h"
#include "server/cookies.h"
#include "store/prefs.h"

namespace tarn::server {
namespace {


// Reads the preferences afresh on each call. A failed read counts as off, so no manager is handed
// out on an unknown setting.
bool aiSwitchedOn(App& app) {
  auto prefs = store::getPrefs(*app.db);
  if (!prefs.ok()) {
    logLine("read AI settings: " + prefs.error().message());
    return false;
  }
  return prefs->aiEnabled;
}

}  // namespace

Result<std::shared_ptr<ai::Manager>> aiManagerLocked(App& app) {
  // Asked before looking at app.aiManager, so a manager that still runs is not handed out once the
  // preference is off.
  if (!aiSwitchedOn(app)) return Error(std::string(kMsgAIDisabled), ErrorKind::InvalidInput);
  if (!app.aiManager) {
    ai::ManagerOptions options;
    options.concurrency = app.config.aiConcurrency;
    // The callback captures this pointer by value and lives on in the manager's options, so the
    // database must outlive the manager.
    store::DB* db = app.db;
    // Note text stays out of the debug log while the vault hides it.
    options.provider.hideBodies = [db] { return ai::vaultHidesNoteText(*db); };
    // Runs after the defaults are set, so the hook can replace them, and only when a manager is
    // being made.
    if (app.aiManagerOptions) app.aiManagerOptions(options);
    app.aiManager = std::make_shared<ai::Manager>(std::move(options));
  }
  return app.aiManager;
}

Result<std::shared_ptr<ai::Manager>> aiManager(App& app) {
  std::lock_guard<std::mutex> lock(app.aiMu);
  return aiManagerLocked(app);
}

void refreshAIEnabled(App& app) {
  // Declared outside the locked block, so this reference is released only after aiMu is unlocked.
  std::shared_ptr<ai::Manager> stopping;
  {
    std::lock_guard<std::mutex> lock(app.aiMu);
    if (!app.aiManager || aiSwitchedOn(app)) return;
    stopping = std::move(app.aiManager);
    app.aiManager.reset();
    stopping->stop();
  }
}

std::shared_ptr<ai::Manager> runningAIManagerLocked(App& app) { return app.aiManager; }

ai::CallContext aiRequestContext(const httpx::Request& r,
                                 const std::shared_ptr<const ai::Cancellation>& parent) {
  constexpr auto kCallLimit = std::chrono::minutes(10);
  ai::CallContext ctx;
  ctx.deadline = ai::SteadyClock::now() + kCallLimit;
  ctx.cancellations.push_back(parent);
  // Holds the request by reference; the context must not outlive it.
  ctx.cancelledWhen = [&r] { return r.clientGone(); };
  return ctx;
}

void endAISessions(App& app, const httpx::Request& r) {
  std::lock_guard<std::mutex> lock(app.aiMu);
  // Uses the pointer directly, since logging out should not make a manager.
  if (app.aiManager) app.aiManager->closeOwner(aiOwner(r));
}

std::string aiOwner(const httpx::Request& r) {
  return ai::ownerKey(r.cookie(kSessionCookie).value_or(""));
}

}  // namespace tarn::server
