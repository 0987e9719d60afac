// Cache-Control for the embedded files, decided from the request path alone.
//
// Everything that changes with a build and has to agree with the page (the page itself,
// the scripts, the stylesheet, the service worker, the manifest, the Markdown renderer
// used by the preview) is revalidated on every use; the heavy vendor libraries and the
// images may be kept for a day.
#pragma once

#include <string_view>

#include "httpx/http.h"
#include "web/routes.h"

namespace tarn::web {

inline constexpr std::string_view kNoCache = "no-cache, no-transform";
inline constexpr std::string_view kOneDay = "public, max-age=86400, no-transform";

// The Cache-Control value for a request path.
std::string_view cachePolicy(std::string_view path, const RoutePredicate& shellRoute);

// Sets Cache-Control from cachePolicy before calling next, so a 404 for a file that
// does not exist carries it too.
httpx::Handler cacheMiddleware(RoutePredicate shellRoute, httpx::Handler next);

}  // namespace tarn::web
