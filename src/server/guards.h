// The per-route guards of the route table. Each wrapper takes the inner handler and
// returns the guarded one; they keep no state, and every decision reads the database
// afresh, so a change made by one request is seen by the next. The session guard is
// the outermost, so a request without a valid session is answered 401 before the
// vault mode is even looked at.
#pragma once

#include "httpx/http.h"

namespace tarn::server {

struct App;

// Requires a live "session" cookie; re-issues the cookie when the session was renewed.
httpx::Handler auth(App& app, httpx::Handler next);

// Refuses with 403 "ai_disabled" unless the stored preferences switch AI on (500
// "ai_unavailable" when they cannot be read); AI replies are never cached.
httpx::Handler aiEnabled(App& app, httpx::Handler next);

// Refuses with 403 when the instance runs with vault changes disabled.
httpx::Handler vaultChange(App& app, httpx::Handler next);

// Sends a note route to its plaintext or its encrypted handler by the vault mode read
// on this request; refuses writes while a migration prepares and everything while the
// vault is being cleaned. An empty `vault` handler answers 501 in encrypted mode.
httpx::Handler vaultRoute(App& app, httpx::Handler plain, bool write, httpx::Handler vault);

// Checked by sync pushes before applying anything: false (after replying 409) when
// the client names another database's instance identity.
bool requireServerInstance(App& app, httpx::ResponseWriter& w, const httpx::Request& r);

}  // namespace tarn::server
