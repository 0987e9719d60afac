// The synchronous AI turn of a session (POST /api/ai/sessions/{id}/turn): one model
// request over the whole shared text, corrected when its reply is invalid, answered
// within the HTTP request with the session's new view.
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

void runAITurn(App& app, httpx::ResponseWriter& w, httpx::Request& r, ai::Manager& manager,
               const std::string& sid, std::string_view prompt, int64_t version,
               std::optional<bool> thinking);

}  // namespace tarn::server
