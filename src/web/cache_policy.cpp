// The per-path cache policy of the embedded files.
#include "web/cache_policy.h"

#include <array>
#include <utility>

namespace tarn::web {
namespace {

// Compared as whole paths, so "/vendor/marked.min.js" is revalidated while "/vendor/zxcvbn.js"
// falls through to the one-day policy.
constexpr std::array<std::string_view, 6> kRevalidatedFiles = {
    "/", "/index.html", "/sw.js", "/style.css", "/manifest.json", "/vendor/marked.min.js",
};

}  // namespace

std::string_view cachePolicy(std::string_view path, const RoutePredicate& shellRoute) {
  if (path.starts_with("/js/")) return kNoCache;
  for (const std::string_view file : kRevalidatedFiles) {
    if (path == file) return kNoCache;
  }
  // An empty predicate is skipped. With web::shellRoute, "/icon-192.png" is refused for its dot
  // and may be kept for a day, while "/vendor" has the shape of a note ID and is revalidated.
  if (shellRoute && shellRoute(path)) return kNoCache;
  return kOneDay;
}

httpx::Handler cacheMiddleware(RoutePredicate shellRoute, httpx::Handler next) {
  return [shellRoute = std::move(shellRoute), next = std::move(next)](httpx::ResponseWriter& w,
                                                                       httpx::Request& r) {
    w.headers().set("Cache-Control", cachePolicy(r.path, shellRoute));
    next(w, r);
  };
}

}  // namespace tarn::web
