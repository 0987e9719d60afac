// The planned path of an AI session: plan a prompt, start the plan as a background
// job, follow the job (at once or waiting for it to end) and cancel it. The actions
// arrive through the session routes (ai_session_handlers.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "httpx/http.h"

namespace tarn::ai {
class Manager;
}

namespace tarn::server {

struct App;

// POST .../plan: 200 with the plan.
void planAITurn(httpx::ResponseWriter& w, httpx::Request& r, ai::Manager& manager,
                const std::string& sid, std::string_view prompt, int64_t version,
                std::optional<bool> thinking, bool wholeContext);
// POST .../start: 202 with the job.
void startAIJob(App& app, httpx::ResponseWriter& w, httpx::Request& r, ai::Manager& manager,
                const std::string& sid, std::string_view planID, int64_t version);
// POST .../cancel: 204.
void cancelAIJob(httpx::ResponseWriter& w, httpx::Request& r, ai::Manager& manager,
                 const std::string& sid);
// GET ...?job=: the job, after waiting up to 25 seconds for it to end with wait=1.
void aiJobStatus(httpx::ResponseWriter& w, httpx::Request& r, ai::Manager& manager,
                 const std::string& sid);

}  // namespace tarn::server
