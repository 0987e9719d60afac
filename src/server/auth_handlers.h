// Sign-in, sign-out, the session check and the device list. Two cookies are set
// here: "session" holds the session token and "tarn-device" names the browser as a
// device. Both cookies are HttpOnly, SameSite=Lax, path "/", and Secure when
// the request came over TLS or, behind a trusted proxy, with "X-Forwarded-Proto:
// https". The device cookie is never cleared: a browser stays one device across
// sign-outs.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "httpx/http.h"
#include "server/cookies.h"

namespace tarn::server {

struct App;

inline constexpr int64_t kLoginBodyLimit = 16384;

// POST /api/login: password (plaintext notes) or vault proof (encrypted notes).
void handleLogin(App& app, httpx::ResponseWriter& w, httpx::Request& r);
// POST /api/logout: signs out every session of the asking browser's device.
void handleLogout(App& app, httpx::ResponseWriter& w, httpx::Request& r);
// GET /api/check (behind auth).
void handleCheck(App& app, httpx::ResponseWriter& w, httpx::Request& r);
// GET /api/devices (behind auth).
void handleDevices(App& app, httpx::ResponseWriter& w, httpx::Request& r);
// DELETE /api/devices/{id} (behind auth and vaultChange).
void handleSignOutDevice(App& app, httpx::ResponseWriter& w, httpx::Request& r);

// "Firefox on Linux", "Edge on Windows", "Safari", "Browser", ... from a User-Agent.
std::string browserDeviceName(std::string_view userAgent);

// The device cookie when it is 32 hex digits (kept as sent), else the device of the
// session cookie's session, else "".
std::string browserDeviceID(App& app, const httpx::Request& r);

// Creates a session for this browser, sets the device cookie and returns the token.
// The caller sets the session cookie.
Result<std::string> createBrowserSession(App& app, httpx::ResponseWriter& w,
                                         const httpx::Request& r);

// Whether cookies for this request get the Secure attribute.
bool secureRequest(const App& app, const httpx::Request& r);

void setSessionCookie(const App& app, httpx::ResponseWriter& w, const httpx::Request& r,
                      std::string_view token);
// Deletes the session cookie in the browser (empty value, Max-Age=0).
void clearSessionCookie(const App& app, httpx::ResponseWriter& w, const httpx::Request& r);
void setDeviceCookie(const App& app, httpx::ResponseWriter& w, const httpx::Request& r,
                     std::string_view deviceID);

}  // namespace tarn::server
