// The complete route table. Each line names the method and path, the guards that
// wrap the handler (outermost first) and the handler, which lives in the
// <resource>_handlers.cpp file of its resource.
#include "server/routes.h"

#include <memory>

#include "httpx/router.h"
#include "server/auth_handlers.h"
#include "server/guards.h"
#include "server/middleware.h"
#include "server/vault_handlers.h"

namespace tarn::server {

namespace {

using httpx::Handler;
using httpx::Request;
using httpx::ResponseWriter;

// Binds a handler function taking the App first.
template <typename Fn>
Handler bind(App& app, Fn fn) {
  return [&app, fn](ResponseWriter& w, Request& r) { fn(app, w, r); };
}

void addRoutes(httpx::Router& router, App& app, web::Assets& assets) {
  // Sign-in, devices and the vault bootstrap (auth_handlers.cpp, vault_handlers.cpp).
  router.handle("POST /api/login", bind(app, handleLogin));
  router.handle("GET /api/vault/bootstrap", bind(app, handleVaultBootstrap));
  router.handle("POST /api/logout", bind(app, handleLogout));
  router.handle("GET /api/check", auth(app, bind(app, handleCheck)));
  router.handle("GET /api/devices", auth(app, bind(app, handleDevices)));
  router.handle("DELETE /api/devices/{id}",
                auth(app, vaultChange(app, bind(app, handleSignOutDevice))));

  // Web application: the manifest, then every other path from the embedded tree.
  router.handle("GET /manifest.json", assets.manifestHandler());
  router.handle("GET /", assets.staticHandler());
}

}  // namespace

Handler newHandler(App& app, web::Assets& assets, std::chrono::milliseconds artificialDelay) {
  auto router = std::make_shared<httpx::Router>();
  addRoutes(*router, app, assets);
  Handler handler = [router](ResponseWriter& w, Request& r) { router->serve(w, r); };
  if (artificialDelay.count() > 0) handler = artificialRTTDelayMiddleware(artificialDelay, handler);
  handler = gzipMiddleware(handler);
  handler = crossOriginGuard(app.config.trustProxy, handler);
  return securityHeaders(handler);
}

}  // namespace tarn::server
