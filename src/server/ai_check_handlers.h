// Proving AI configurations: a test of a draft (whose success is sealed into a test
// token that a later save presents), a re-check of a stored configuration, and the
// provider the editor advertises. Tests and checks each send one real completion
// inside the manager's slot limit and leave one usage row.
#pragma once

#include "httpx/http.h"

namespace tarn::server {

struct App;

// POST /api/ai/configurations/test
void handleAIConfigurationTest(App& app, httpx::ResponseWriter& w, httpx::Request& r);
// POST /api/ai/configurations/{id}/check (dispatched from handleAIConfigurationAction).
void handleAIConfigurationCheck(App& app, httpx::ResponseWriter& w, httpx::Request& r,
                                const std::string& id);
// GET /api/ai/capabilities
void handleAICapabilities(App& app, httpx::ResponseWriter& w, httpx::Request& r);

}  // namespace tarn::server
