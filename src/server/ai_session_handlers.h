// The AI session endpoints: open a session on a note, view it, close it, and change
// what it works on (the shared text, a rebase onto the note as it now stands, the
// configuration), run a synchronous turn or a planned job (ai_job_handlers.h) and
// review the suggestions. Every route is behind `auth` and `aiEnabled`; a session
// is visible only to the browser session that opened it.
#pragma once

#include <cstdint>

#include "httpx/http.h"

namespace tarn::server {

struct App;

// 6 MiB + 4 KiB: 1 MiB of text may grow sixfold when JSON-escaped.
inline constexpr int64_t kAISessionTextBodyLimit = 6295552;
inline constexpr int64_t kAISessionActionBodyLimit = 102400;

// POST /api/ai/sessions
void handleAISessionCreate(App& app, httpx::ResponseWriter& w, httpx::Request& r);
// GET, DELETE /api/ai/sessions/{id}; POST /api/ai/sessions/{id}/{action}
void handleAISession(App& app, httpx::ResponseWriter& w, httpx::Request& r);

}  // namespace tarn::server
