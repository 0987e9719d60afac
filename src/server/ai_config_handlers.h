// The AI configuration endpoints: list, create, update, delete and choose the
// default. Every route is behind `auth` and `aiEnabled`; every change runs under
// aiMu and announces itself with an "ai" hint.
//
// Errors are 400 "ai_request_failed" with a fixed message, except the list's storage
// failure (500 "ai_storage_failed") and an unknown action (404, plain text).
#pragma once

#include <cstdint>
#include <string_view>

#include "httpx/http.h"

namespace tarn::server {

struct App;

inline constexpr int64_t kAIConfigurationBodyLimit = 24576;

// GET lists, POST creates, PUT /{id} updates.
void handleAIConfigurations(App& app, httpx::ResponseWriter& w, httpx::Request& r);
// DELETE /{id} deletes; POST /{id}/default makes it the default; POST /{id}/check
// re-checks it (ai_check_handlers.cpp).
void handleAIConfigurationAction(App& app, httpx::ResponseWriter& w, httpx::Request& r);

}  // namespace tarn::server
