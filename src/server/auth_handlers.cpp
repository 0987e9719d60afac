// The sign-in endpoints and their cookies.
//
// Login decides under three locks, taken in this order: the rate limiter's lock for
// the client address (so parallel guesses from one address are checked, compared
// and recorded one at a time), `noteMu` (so a login never interleaves with a vault
// credential change, migration step or reset), then the database. The body is read
// before any lock is taken: a slow upload must not hold up other logins. Every wrong
// credential, in either mode, gets the same 401; nothing about a credential is
// logged.
#include "server/auth_handlers.h"

#include <mutex>

#include "auth/credentials.h"
#include "auth/rate_limiter.h"
#include "auth/session_store.h"
#include "base/crypto.h"
#include "httpx/json.h"
#include "server/ai_state.h"
#include "server/app.h"
#include "server/config.h"
#include "server/forwarded.h"
#include "server/password_attempt.h"
#include "store/vault_config.h"
#include "vault/proofs.h"
#include "web/revision.h"

namespace tarn::server {


namespace {

// A field left empty counts as not sent. credentialsRight picks its check from the vault's mode
// and from which of these are filled in.
struct LoginRequest {
  std::string password;
  std::string proof;
  std::string recoveryProof;
};

Status fromJSON(const Json& json, LoginRequest& dst) {
  return httpx::ObjectReader(json)
      .field("password", dst.password)
      .field("proof", dst.proof)
      .field("recovery_proof", dst.recoveryProof)
      .finish();
}

// The vault decides which credential counts. Without a vault, or while one is still being
// prepared, only the configured password is compared and both proofs are ignored. Afterwards a
// request carrying a password is refused outright, even beside a right proof. A recovery proof,
// when present, is the one that decides: a wrong one fails the login although the ordinary proof
// would match.
bool credentialsRight(const App& app, const std::optional<store::VaultConfig>& vault,
                      const LoginRequest& login) {
  if (!vault || vault->mode == store::kVaultModePreparing)
    return auth::passwordMatches(app.config.password, login.password);
  if (!login.password.empty()) return false;
  if (!login.recoveryProof.empty())
    return vault::verifyVaultProof(login.recoveryProof, vault->recoveryHash);
  return vault::verifyVaultProof(login.proof, vault->authHash);
}

// Builds one Set-Cookie value, such as "session=abc; Path=/; Max-Age=15552000; HttpOnly;
// SameSite=Lax". The value goes in unescaped, so callers must not pass text holding a semicolon.
// Setting and clearing share this function, so name and path agree, which a browser requires
// before it replaces a stored cookie.
std::string cookieLine(const App& app, const httpx::Request& r, std::string_view name,
                       std::string_view value, int64_t maxAge) {
  std::string line;
  line.append(name).append("=").append(value);
  line.append("; Path=/; Max-Age=").append(std::to_string(maxAge));
  line.append("; HttpOnly; SameSite=Lax");
  if (secureRequest(app, r)) line.append("; Secure");
  return line;
}

// Accepts exactly 16 bytes' worth of hex: 32 digits pass, while 30 decode to 15 bytes and fail.
bool isDeviceID(std::string_view text) {
  auto bytes = hexDecode(text);
  return bytes && bytes->size() == 16;
}

}  // namespace

bool secureRequest(const App& app, const httpx::Request& r) {
  return viaHTTPS(r, app.config.trustProxy);
}

void setSessionCookie(const App& app, httpx::ResponseWriter& w, const httpx::Request& r,
                      std::string_view token) {
  // Added rather than set, because a login answers with two Set-Cookie headers, the device's and
  // the session's, and neither may replace the other.
  w.headers().add("Set-Cookie", cookieLine(app, r, kSessionCookie, token, kSessionCookieMaxAge));
}

void clearSessionCookie(const App& app, httpx::ResponseWriter& w, const httpx::Request& r) {
  w.headers().add("Set-Cookie", cookieLine(app, r, kSessionCookie, "", 0));
}

void setDeviceCookie(const App& app, httpx::ResponseWriter& w, const httpx::Request& r,
                     std::string_view deviceID) {
  w.headers().add("Set-Cookie",
                  cookieLine(app, r, kDeviceCookie, deviceID, kDeviceCookieMaxAge));
}

std::string browserDeviceName(std::string_view userAgent) {
  // The first marker found wins, so the order matters. Edge and Opera also send "Chrome/" and
  // "Safari/", and Chrome also sends "Safari/"; with Safari first, all of them would be called
  // Safari.
  static constexpr std::pair<std::string_view, std::string_view> kBrowsers[] = {
      {"Edg/", "Edge"},         {"OPR/", "Opera"},   {"Firefox/", "Firefox"},
      {"Chrome/", "Chrome"},    {"Safari/", "Safari"}};
  // Android stands before Linux because Android browsers usually name both.
  static constexpr std::pair<std::string_view, std::string_view> kSystems[] = {
      {"Android", "Android"}, {"iPhone", "iPhone"},     {"iPad", "iPad"},
      {"Windows", "Windows"}, {"Macintosh", "macOS"}, {"Linux", "Linux"}};
  // Stays "Browser" when no browser marker matches, so an unknown one on Windows becomes "Browser
  // on Windows".
  std::string name = "Browser";
  for (const auto& [marker, browser] : kBrowsers) {
    if (userAgent.find(marker) != std::string_view::npos) {
      name = browser;
      break;
    }
  }
  for (const auto& [marker, system] : kSystems) {
    if (userAgent.find(marker) != std::string_view::npos) {
      name.append(" on ").append(system);
      break;
    }
  }
  return name;
}

std::string browserDeviceID(App& app, const httpx::Request& r) {
  auto cookie = r.cookie(kDeviceCookie);
  // A malformed cookie is treated as absent, not as an error, and the session is tried next.
  if (cookie && isDeviceID(*cookie)) return *cookie;
  auto session = r.cookie(kSessionCookie);
  if (!session || session->empty()) return {};
  auto device = app.sessions->deviceID(*session);
  // A failed lookup also gives "", so signing in goes on without a known device.
  return device.ok() ? *device : std::string();
}

Result<std::string> createBrowserSession(App& app, httpx::ResponseWriter& w,
                                         const httpx::Request& r) {
  auto session = app.sessions->createSession(browserDeviceID(app, r),
                                             browserDeviceName(r.header("User-Agent")));
  if (!session.ok()) return session.error();
  // The cookie carries the ID the store returned, not the one passed in, and setting it at each
  // sign-in starts its 365 days again. When creating the session fails, no cookie is set.
  setDeviceCookie(app, w, r, session->deviceID);
  return session->token;
}

void handleLogin(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  LoginRequest login;
  auto attempt = PasswordAttempt::begin(app, w, r, kLoginLimitReplies, [&] {
    return httpx::decodeJSON(w, r, login, kLoginBodyLimit);
  });
  if (!attempt) return;
  // Held until the handler returns, so the session is created under the same vault state the
  // credential was checked against.
  std::lock_guard<std::mutex> notes(app.noteMu);
  auto vault = readVaultOrReply(app, w);
  if (!vault) return;
  if (!credentialsRight(app, *vault, login)) {
    (void)attempt->record(false);
    httpx::writeAPIError(w, 401, "invalid_credentials", "wrong password");
    return;
  }
  (void)attempt->record(true);
  // The attempt is already recorded as right, so a failure to create the session is not counted as
  // a wrong guess.
  auto token = createBrowserSession(app, w, r);
  if (!token.ok()) {
    httpx::writeAPIError(w, 500, "create_session_failed", "could not create session");
    return;
  }
  setSessionCookie(app, w, r, *token);
  httpx::writeJSON(w, Json{{"ok", true},
                           {"version", kVersion},
                           {"revision", web::currentRevision()},
                           {"instance_id", app.instanceID}});
}

void handleLogout(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  auto token = r.cookie(kSessionCookie);
  // Only a live session may sign its device out. A missing, empty or expired token skips this
  // block and still ends in a cleared cookie and a 204, so logging out twice succeeds.
  if (token && !token->empty() && app.sessions->validAndRenew(*token).valid) {
    auto device = app.sessions->deviceID(*token);
    Status revoked = device.ok()
                         ? app.sessions->revoke(auth::SessionFilter::device(*device),
                                                auth::kReasonDeviceSignedOut)
                         : Status(device.error());
    // On failure the session cookie is left alone, so the browser keeps its token and can try
    // again.
    if (!revoked.ok()) {
      httpx::writeAPIError(w, 500, "logout_failed", "could not sign out device");
      return;
    }
  }
  endAISessions(app, r);
  clearSessionCookie(app, w, r);
  w.writeHeader(204);
}

void handleCheck(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  // The memo is optional; without one the status is read from the database at each check.
  auto vault = app.vaultStatus ? app.vaultStatus->read() : store::readVaultStatus(*app.db);
  if (!vault.ok()) {
    httpx::writeAPIError(w, 500, "vault_status_failed", "could not read vault status");
    return;
  }
  httpx::writeJSON(w, Json{{"ok", true},
                           {"version", kVersion},
                           {"revision", web::currentRevision()},
                           {"instance_id", app.instanceID},
                           {"vault_mode", vault->mode.value_or("legacy")},
                           {"vault_epoch", vault->epoch}});
}

void handleDevices(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  auto devices = app.sessions->devices(r.cookie(kSessionCookie).value_or(""));
  if (!devices.ok()) {
    httpx::writeAPIError(w, 500, "devices_unavailable", "could not load devices");
    return;
  }
  // Starts as an array so that an empty list is sent as [] and not as null.
  Json list = Json::array();
  for (const auto& d : *devices) {
    list.push_back(Json{{"id", d.id},
                        {"name", d.name},
                        {"last_seen_at", d.lastSeenAt},
                        {"current", d.current}});
  }
  httpx::writeJSON(w, Json{{"devices", std::move(list)}});
}

void handleSignOutDevice(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string id = r.pathParam("id");
  // The id is client text, so a malformed one gets a 400 before the session store is asked.
  if (!isDeviceID(id)) {
    httpx::writeAPIError(w, 400, "invalid_device", "invalid device");
    return;
  }
  if (!app.sessions->revoke(auth::SessionFilter::device(id), auth::kReasonDeviceSignedOut).ok()) {
    httpx::writeAPIError(w, 500, "device_signout_failed", "could not sign out device");
    return;
  }
  w.writeHeader(204);
}

}  // namespace tarn::server
