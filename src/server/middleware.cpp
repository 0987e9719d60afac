/*
 * Wraps handlers with the security headers, the cross-origin check, compression and the test
 * delay. Each wrapper owns the next handler and either passes the request on once or ends it
 * there, as a refused origin or a departed client does. Headers are set before the inner handler
 * runs, since they must precede the body. The "/api/" prefix separates the requests the origin
 * check looks at from those that may be compressed.
 */
#include "server/middleware.h"

#include <thread>

#include "httpx/gzip.h"
#include "httpx/json.h"
#include "server/forwarded.h"

namespace tarn::server {

namespace {

const char kFontStyleOrigin[] = "https://fonts.googleapis.com";
const char kFontFileOrigin[] = "https://fonts.gstatic.com";

// Directives are joined by "; " and the last one has no separator, so anything appended after
// font-src must bring its own.
std::string contentSecurityPolicy() {
  std::string csp = "default-src 'self'; base-uri 'none'; object-src 'none'; "
                    "frame-ancestors 'none'; form-action 'self'; "
                    "script-src 'self' 'wasm-unsafe-eval'; ";
  csp += std::string("style-src 'self' ") + kFontStyleOrigin + "; ";
  csp += "img-src 'self' https: data:; ";
  // connect-src governs fetch() from scripts, so both font hosts are listed here besides their own
  // style and font directives.
  csp += std::string("connect-src 'self' ") + kFontStyleOrigin + " " + kFontFileOrigin + "; ";
  csp += "worker-src 'self'; manifest-src 'self'; ";
  csp += std::string("font-src 'self' ") + kFontFileOrigin;
  return csp;
}

bool isAPIPath(const std::string& path) { return path.rfind("/api/", 0) == 0; }

}  // namespace

httpx::Handler securityHeaders(httpx::Handler next) {
  // Built once, on the first call, and shared by all requests; being static, it needs no capture.
  static const std::string csp = contentSecurityPolicy();
  return [next = std::move(next)](httpx::ResponseWriter& w, httpx::Request& r) {
    w.headers().set("X-Content-Type-Options", "nosniff");
    w.headers().set("Referrer-Policy", "same-origin");
    w.headers().set("Content-Security-Policy", csp);
    next(w, r);
  };
}

httpx::Handler crossOriginGuard(bool trustProxy, httpx::Handler next) {
  return [trustProxy, next = std::move(next)](httpx::ResponseWriter& w, httpx::Request& r) {
    bool safeMethod = r.method == "GET" || r.method == "HEAD";
    if (!safeMethod && isAPIPath(r.path)) {
      std::string site = r.header("Sec-Fetch-Site");
      // A missing header passes, as clients other than browsers may send neither. A present one
      // must match exactly, so "same-site" is refused, and either bad header is enough.
      bool badSite = r.headers.has("Sec-Fetch-Site") && site != "same-origin" && site != "none";
      bool badOrigin =
          r.headers.has("Origin") && r.header("Origin") != requestOrigin(r, trustProxy);
      if (badSite || badOrigin) {
        httpx::writeAPIError(w, 403, "cross_origin_request", "cross-origin request refused");
        return;
      }
    }
    next(w, r);
  };
}

httpx::Handler gzipMiddleware(httpx::Handler next) {
  return [next = std::move(next)](httpx::ResponseWriter& w, httpx::Request& r) {
    // The service worker stores these replies as they are.
    if (r.header("X-Tarn-Shell") == "1") {
      next(w, r);
      return;
    }
    bool staticGet = r.method == "GET" && !isAPIPath(r.path);
    // Set even when this reply goes out uncompressed, so that a cache does not hand one client's
    // encoding to another.
    if (staticGet) w.headers().add("Vary", "Accept-Encoding");
    // Range offsets count bytes of the uncompressed file, so those requests are left alone.
    bool compress = staticGet && !r.headers.has("Range") &&
                    r.header("Accept-Encoding").find("gzip") != std::string::npos &&
                    !r.path.ends_with(".png") && !r.path.ends_with(".ico");
    if (!compress) {
      next(w, r);
      return;
    }
    auto gz = httpx::GzipWriter::create(w);
    if (!gz) {
      next(w, r);
      return;
    }
    // The inner handler writes into the compressor, which can be closed only after it returns,
    // because closing ends the gzip stream.
    next(*gz, r);
    (void)gz->close();
  };
}

httpx::Handler artificialRTTDelayMiddleware(std::chrono::milliseconds delay, httpx::Handler next) {
  return [delay, next = std::move(next)](httpx::ResponseWriter& w, httpx::Request& r) {
    if (r.path != "/api/events") {
      // Sleep in short steps so that a client that gave up is noticed and dropped.
      auto until = std::chrono::steady_clock::now() + delay;
      while (std::chrono::steady_clock::now() < until) {
        if (r.clientGone()) {
          w.headers().set("Connection", "close");
          return;
        }
        // The last step is cut to the time left: a 50 ms delay sleeps about 20, 20 and 10 ms.
        auto step = std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(20), until - std::chrono::steady_clock::now());
        std::this_thread::sleep_for(step);
      }
    }
    next(w, r);
  };
}

}  // namespace tarn::server
