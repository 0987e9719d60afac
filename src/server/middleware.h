// The middleware chain around the router, outermost first: security headers, the
// cross-origin write guard, gzip for static assets, and the optional artificial
// delay that imitates a slow network.
#pragma once

#include <chrono>

#include "httpx/http.h"

namespace tarn::server {

httpx::Handler securityHeaders(httpx::Handler next);
// Refuses state-changing API requests sent by another site (cookies are SameSite=Lax,
// and a different port of the same host still counts as same-site).
httpx::Handler crossOriginGuard(bool trustProxy, httpx::Handler next);
httpx::Handler gzipMiddleware(httpx::Handler next);
httpx::Handler artificialRTTDelayMiddleware(std::chrono::milliseconds delay, httpx::Handler next);

}  // namespace tarn::server
