// The complete route table. Each line names the method and path, the guards that
// wrap the handler (outermost first) and the handler, which lives in the
// <resource>_handlers.cpp file of its resource.
#include "server/routes.h"

#include <memory>

#include "httpx/router.h"
#include "server/ai_check_handlers.h"
#include "server/ai_config_handlers.h"
#include "server/ai_session_handlers.h"
#include "server/auth_handlers.h"
#include "server/events_handlers.h"
#include "server/guards.h"
#include "server/middleware.h"
#include "server/notes_handlers.h"
#include "server/prefs_handlers.h"
#include "server/sync_handlers.h"
#include "server/sync_push.h"
#include "server/vault_handlers.h"
#include "server/vault_migration_handlers.h"
#include "server/vault_notes_handlers.h"
#include "server/vault_reset.h"
#include "server/vault_sync_push.h"

namespace tarn::server {

namespace {

using httpx::Handler;
using httpx::Request;
using httpx::ResponseWriter;

// Binds a handler function taking the App first.
template <typename Fn>
Handler bind(App& app, Fn fn) {
  // The function is copied into the handler but the App is held by reference, so the App must
  // outlive every handler made here.
  return [&app, fn](ResponseWriter& w, Request& r) { fn(app, w, r); };
}

// Fills the router once, before it serves anything. The guards nest as they are written: in
// auth(app, vaultChange(app, h)) a request meets auth first, then vaultChange, then h, so swapping
// two guards changes which refusal a client sees.
void addRoutes(httpx::Router& router, App& app, web::Assets& assets) {
  // Sign-in, devices and the vault's state and credentials (auth_handlers.cpp,
  // vault_handlers.cpp, vault_credentials.cpp).
  router.handle("POST /api/login", bind(app, handleLogin));
  // Registered without auth, like the login above, so the handler cannot count on a signed-in
  // caller.
  router.handle("GET /api/vault/bootstrap", bind(app, handleVaultBootstrap));
  router.handle("GET /api/vault/keys", auth(app, bind(app, handleVaultKeys)));
  router.handle("POST /api/vault/credentials",
                auth(app, vaultChange(app, bind(app, handleVaultCredentialChange))));
  router.handle("POST /api/vault/setup/verify-password",
                auth(app, vaultChange(app, bind(app, handleVaultSetupPassword))));
  // Takes vaultChange but not auth, unlike the other vault changes, so nothing in this chain has
  // checked a session when the handler starts.
  router.handle("POST /api/vault/reset", vaultChange(app, bind(app, handleVaultReset)));
  router.handle("POST /api/logout", bind(app, handleLogout));
  router.handle("GET /api/check", auth(app, bind(app, handleCheck)));
  router.handle("GET /api/devices", auth(app, bind(app, handleDevices)));
  router.handle("DELETE /api/devices/{id}",
                auth(app, vaultChange(app, bind(app, handleSignOutDevice))));

  // The migration to the encrypted vault (vault_migration_handlers.cpp).
  auto migrationStep = [&](auto fn) { return auth(app, vaultChange(app, bind(app, fn))); };
  router.handle("POST /api/vault/migration/start", migrationStep(handleVaultMigrationStart));
  // The three reads of the migration take auth alone; the steps that go through migrationStep are
  // the POST ones, which also take vaultChange.
  router.handle("GET /api/vault/migration/status", auth(app, bind(app, handleVaultMigrationStatus)));
  router.handle("GET /api/vault/migration/next", auth(app, bind(app, handleVaultMigrationNext)));
  router.handle("POST /api/vault/migration/stage", migrationStep(handleVaultMigrationStage));
  router.handle("GET /api/vault/migration/staged/{id}",
                auth(app, bind(app, handleVaultMigrationStagedNote)));
  router.handle("POST /api/vault/migration/verify", migrationStep(handleVaultMigrationVerify));
  router.handle("POST /api/vault/migration/commit", migrationStep(handleVaultMigrationCommit));

  // Notes, the change feed and the event stream (notes_handlers.cpp, sync_handlers.cpp,
  // events_handlers.cpp, vault_notes_handlers.cpp, vault_sync_push.cpp).
  auto noteRoute = [&](Handler plain, bool write, Handler vault) {
    // Pairs two handlers for one path, the plaintext one and the vault one, and leaves the choice
    // to vaultRoute inside auth. The flag is true for the save, the delete and the push and false
    // for the reads, so a new route that changes notes has to pass true.
    return auth(app, vaultRoute(app, std::move(plain), write, std::move(vault)));
  };
  router.handle("GET /api/notes", noteRoute(bind(app, handleListNotes), false, bind(app, handleVaultListNotes)));
  router.handle("GET /api/search", noteRoute(bind(app, handleSearchNotes), false, bind(app, handleVaultClientSearch)));
  // The same handler stands on both sides because a feed row holds only sequence, note ID,
  // revision, deletion flag and time, never note content.
  router.handle("GET /api/sync",
                noteRoute(bind(app, handleSyncChanges), false, bind(app, handleSyncChanges)));
  router.handle("GET /api/sync/notes",
                noteRoute(bind(app, handleBulkGetNotes), false, bind(app, handleVaultBulkGetNotes)));
  router.handle("POST /api/sync/push", noteRoute(bind(app, handleSyncPush), true, bind(app, handleVaultSyncPush)));
  // Takes auth without vaultRoute, so one handler serves both modes.
  router.handle("GET /api/events", auth(app, bind(app, handleEvents)));
  router.handle("GET /api/notes/{id}", noteRoute(bind(app, handleGetNote), false, bind(app, handleVaultGetNote)));
  router.handle("POST /api/notes", noteRoute(bind(app, handleSaveNote), true, bind(app, handleVaultSaveNote)));
  router.handle("DELETE /api/notes/{id}",
                noteRoute(bind(app, handleDeleteNote), true, bind(app, handleVaultDeleteNote)));
  // In vault mode tags and search share one handler.
  router.handle("GET /api/tags", noteRoute(bind(app, handleListTags), false, bind(app, handleVaultClientSearch)));

  // Preferences (prefs_handlers.cpp).
  router.handle("GET /api/prefs", auth(app, bind(app, handleGetPrefs)));
  // Preferences are not routed by vault mode either: both calls reach the same handlers whichever
  // mode is on.
  router.handle("PATCH /api/prefs", auth(app, bind(app, handleSavePrefs)));

  // AI configurations, their tests and checks, and sessions (ai_config_handlers.cpp,
  // ai_check_handlers.cpp, ai_session_handlers.cpp).
  auto aiRoute = [&](auto fn) { return auth(app, aiEnabled(app, bind(app, fn))); };
  // GET, POST and PUT on configurations all lead to one handler, which has to tell them apart from
  // the request itself.
  router.handle("GET /api/ai/configurations", aiRoute(handleAIConfigurations));
  router.handle("POST /api/ai/configurations", aiRoute(handleAIConfigurations));
  router.handle("POST /api/ai/configurations/test", aiRoute(handleAIConfigurationTest));
  router.handle("PUT /api/ai/configurations/{id}", aiRoute(handleAIConfigurations));
  // Deleting goes to the action handler, together with the POST actions below, and not to the
  // handler that lists and saves.
  router.handle("DELETE /api/ai/configurations/{id}", aiRoute(handleAIConfigurationAction));
  router.handle("POST /api/ai/configurations/{id}/{action}",
                aiRoute(handleAIConfigurationAction));
  router.handle("GET /api/ai/capabilities", aiRoute(handleAICapabilities));
  router.handle("POST /api/ai/sessions", aiRoute(handleAISessionCreate));
  // Reading, deleting and acting on a session share one handler, which sees the method and the
  // action only through the request.
  router.handle("GET /api/ai/sessions/{id}", aiRoute(handleAISession));
  router.handle("DELETE /api/ai/sessions/{id}", aiRoute(handleAISession));
  router.handle("POST /api/ai/sessions/{id}/{action}", aiRoute(handleAISession));

  // Web application: the manifest, then every other path from the embedded tree.
  router.handle("GET /manifest.json", assets.manifestHandler());
  // The web application is served without auth, so its pages can load before anyone has signed in.
  router.handle("GET /", assets.staticHandler());
}

}  // namespace

// Wraps from the inside out, so a request passes securityHeaders, crossOriginGuard, gzip, the
// optional delay and then the router. The App and the assets are used by reference and must
// outlive the returned handler.
Handler newHandler(App& app, web::Assets& assets, std::chrono::milliseconds artificialDelay) {
  // Shared ownership keeps the router alive after this function returns, for as long as a copy of
  // the handler exists.
  auto router = std::make_shared<httpx::Router>();
  addRoutes(*router, app, assets);
  Handler handler = [router](ResponseWriter& w, Request& r) { router->serve(w, r); };
  // A delay of zero or less leaves this layer out altogether.
  if (artificialDelay.count() > 0) handler = artificialRTTDelayMiddleware(artificialDelay, handler);
  handler = gzipMiddleware(handler);
  // Sits outside gzip and the router, so a request refused here never reaches a route.
  handler = crossOriginGuard(app.config.trustProxy, handler);
  // Outermost, so it also surrounds the replies that the guard above writes itself.
  return securityHeaders(handler);
}

}  // namespace tarn::server
