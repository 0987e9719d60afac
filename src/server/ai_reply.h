// How the AI handlers answer: failures as 400 "ai_request_failed" with the error's
// text, and the long write deadline of requests that wait on a model.
#pragma once

#include <chrono>
#include <string_view>

#include "httpx/http.h"
#include "httpx/json.h"

namespace tarn::server {

inline void aiError(httpx::ResponseWriter& w, std::string_view message) {
  httpx::writeAPIError(w, 400, "ai_request_failed", message);
}

// A model call may take ten minutes; its reply must still be writable after that.
inline constexpr std::chrono::seconds kAIWriteDeadline{610};
inline void aiDeadline(httpx::ResponseWriter& w) {
  w.setWriteDeadline(std::chrono::steady_clock::now() + kAIWriteDeadline);
}

}  // namespace tarn::server
