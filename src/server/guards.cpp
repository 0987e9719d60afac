// Route guards: session, AI switch, vault-change switch, vault-mode dispatch and the
// instance check of sync pushes.
#include "server/guards.h"

#include "auth/session_store.h"
#include "base/log.h"
#include "httpx/json.h"
#include "server/app.h"
#include "server/auth_handlers.h"
#include "store/prefs.h"
#include "store/vault_config.h"

namespace tarn::server {

// Wraps a handler so that it runs only with a valid session. The returned closure owns the wrapped
// handler but holds the App by reference, so the App must outlive every route built here.
httpx::Handler auth(App& app, httpx::Handler next) {
  return [&app, next = std::move(next)](httpx::ResponseWriter& w, httpx::Request& r) {
    auto token = r.cookie(kSessionCookie);
    // A missing cookie and an empty one get the same 401 as an invalid session, without asking the
    // session store.
    if (!token || token->empty()) {
      httpx::writeAPIError(w, 401, "authentication_required", "unauthorized");
      return;
    }
    const auto validity = app.sessions->validAndRenew(*token);
    if (!validity.valid) {
      httpx::writeAPIError(w, 401, "authentication_required", "unauthorized");
      return;
    }
    r.authenticated = true;
    // Renewal sends the same token again in a fresh cookie. This comes before the wrapped handler
    // because response headers must be set before a body is written.
    if (validity.renewed) setSessionCookie(app, w, r, *token);
    next(w, r);
  };
}

httpx::Handler aiEnabled(App& app, httpx::Handler next) {
  return [&app, next = std::move(next)](httpx::ResponseWriter& w, httpx::Request& r) {
    // Read on every request, so a changed setting applies from the next one. If the read fails,
    // the request is refused with 500 and the wrapped handler does not run.
    auto prefs = store::getPrefs(*app.db);
    if (!prefs.ok()) {
      logLine("read AI settings: " + prefs.error().message());
      httpx::writeAPIError(w, 500, "ai_unavailable", "could not read AI settings");
      return;
    }
    if (!prefs->aiEnabled) {
      httpx::writeAPIError(w, 403, "ai_disabled", "AI is disabled");
      return;
    }
    w.headers().set("Cache-Control", "no-store");
    next(w, r);
  };
}

httpx::Handler vaultChange(App& app, httpx::Handler next) {
  return [&app, next = std::move(next)](httpx::ResponseWriter& w, httpx::Request& r) {
    if (app.config.disableVaultChanges) {
      httpx::writeAPIError(w, 403, "vault_changes_disabled",
                           "vault changes are disabled on this instance");
      return;
    }
    next(w, r);
  };
}

// Picks the handler from the vault mode stored at the time of the request. While the mode is
// "preparing", a route built with write=false still reaches the plain handler, and one built with
// write=true gets 423.
httpx::Handler vaultRoute(App& app, httpx::Handler plain, bool write, httpx::Handler vault) {
  return [&app, plain = std::move(plain), write, vault = std::move(vault)](
             httpx::ResponseWriter& w, httpx::Request& r) {
    auto stored = store::getVaultMode(*app.db);
    if (!stored.ok()) {
      httpx::writeAPIError(w, 500, "vault_status_failed", "could not read vault status");
      return;
    }
    // No stored mode means a plain vault. The result holds an optional, hence the double
    // dereference below, which is valid only after both checks.
    if (!*stored) {
      plain(w, r);
      return;
    }
    const std::string& mode = **stored;
    if (mode == store::kVaultModePreparing) {
      if (write) {
        httpx::writeAPIError(w, 423, "vault_migration_in_progress",
                             "note writes are paused for encryption");
        return;
      }
      plain(w, r);
      return;
    }
    if (mode == store::kVaultModeEncrypted) {
      // Checked before the handler test, so a client without the protocol header gets 426 even
      // where the route has no encrypted handler.
      if (r.header("X-Tarn-Vault-Protocol") != "1") {
        httpx::writeAPIError(w, 426, "encrypted_client_required",
                             "update Tarn to sync this encrypted vault");
        return;
      }
      if (!vault) {
        httpx::writeAPIError(w, 501, "not_implemented",
                             "encrypted notes are not available on this server");
        return;
      }
      vault(w, r);
      return;
    }
    // Any other stored mode ends here, refusing reads as well as writes.
    httpx::writeAPIError(w, 423, "vault_maintenance_in_progress",
                         "vault maintenance is in progress");
  };
}

bool requireServerInstance(App& app, httpx::ResponseWriter& w, const httpx::Request& r) {
  const std::string claimed = r.header("X-Tarn-Instance-ID");
  // A request that names no instance passes; only a differing ID is refused. On false the 409 is
  // already written, so the caller must just return.
  if (claimed.empty() || claimed == app.instanceID) return true;
  httpx::writeAPIError(w, 409, "server_instance_changed",
                       "The server database changed. Sync is paused to protect your unsynced "
                       "edits. Restore the previous database and notes directory, then choose "
                       "Retry.");
  return false;
}

}  // namespace tarn::server
