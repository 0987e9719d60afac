// The AI manager's place in the application: made on the first AI request while AI
// is enabled, stopped (ending every session and call) when a preference change
// switches AI off. Both run under aiMu, so a request never gets a manager that a
// concurrent switch-off is stopping.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "httpx/http.h"

namespace tarn::ai {
class Manager;
class Cancellation;
struct CallContext;
}  // namespace tarn::ai

namespace tarn::server {

struct App;

inline constexpr std::string_view kMsgAIDisabled = "AI is disabled";

// The running manager, made now if AI is enabled; "AI is disabled" when it is off or
// the preferences cannot be read.
Result<std::shared_ptr<ai::Manager>> aiManager(App& app);
// As aiManager, for a caller that already holds aiMu.
Result<std::shared_ptr<ai::Manager>> aiManagerLocked(App& app);

// Stops and forgets the manager when AI is off (or the preferences unreadable).
void refreshAIEnabled(App& app);

// The manager if one runs, without making one; nothing otherwise. The caller holds
// aiMu.
std::shared_ptr<ai::Manager> runningAIManagerLocked(App& app);

// The context of a model call made for a request: ended by its 10-minute deadline,
// by the client going away, or by `parent` (the manager, or a session) being
// cancelled.
ai::CallContext aiRequestContext(const httpx::Request& r,
                                 const std::shared_ptr<const ai::Cancellation>& parent);

// Logging out ends the AI sessions of the browser session that leaves.
void endAISessions(App& app, const httpx::Request& r);

// The owner key of the request's browser session.
std::string aiOwner(const httpx::Request& r);

}  // namespace tarn::server
