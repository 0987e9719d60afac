// Sign-in over real HTTP: login in both modes, the cookies, the session check and its
// renewal, logout, devices, rate limiting and proxy headers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "auth/rate_limiter.h"
#include "auth/session_store.h"
#include "base/crypto.h"
#include "httpx/json.h"
#include "server/notes_api_support.h"
#include "support/manual_clock.h"
#include "support/test_server.h"
#include "support/vault_fixture.h"

namespace tarn::server {
namespace {

using namespace std::chrono_literals;
using testing::HttpClient;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::ManualClock;
using testing::TestServer;
using testing::expectError;

// The device list is expected to call this browser "Firefox on Linux", so the wording of the
// string matters to the tests that check names.
const char* const kFirefoxLinux =
    "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0";
// Carries Chrome and Safari tokens besides the Edg one, yet the device list must name it "Edge on
// Windows", so the more specific token has to win.
const char* const kEdgeWindows =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/126.0.0.0 Safari/537.36 Edg/126.0.0.0";

// A body that does not parse becomes a default Json, so a test fails on its comparison instead of
// reading through a failed result.
Json json(const HttpResponse& r) {
  auto parsed = json::parse(r.body);
  return parsed.ok() ? *parsed : Json();
}

// The Set-Cookie line for a cookie name, or "".
std::string setCookie(const HttpResponse& r, const std::string& name) {
  // Searching backwards from position 0 tests only the start of the line, and the "=" keeps a
  // longer cookie name with the same beginning from matching.
  for (const auto& line : r.headerValues("Set-Cookie"))
    if (line.rfind(name + "=", 0) == 0) return line;
  return {};
}

// Skips the name and its "=", then cuts at the first ";": "session=abc; Path=/" gives "abc". A
// missing cookie and a cleared one both give "", so a test that must tell them apart uses
// setCookie.
std::string cookieValue(const HttpResponse& r, const std::string& name) {
  std::string line = setCookie(r, name);
  if (line.empty()) return {};
  line = line.substr(name.size() + 1);
  return line.substr(0, line.find(';'));
}

// Takes the headers by value so it can append its own two to whatever the caller passed. The
// response is returned unchecked, since many tests expect a refusal.
HttpResponse login(HttpClient& client, const Json& body, const char* userAgent = kFirefoxLinux,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.emplace_back("User-Agent", userAgent);
  headers.emplace_back("Content-Type", "application/json");
  return client.post("/api/login", body.dump(), headers);
}

// Signs a fresh client in and keeps both cookies on it.
HttpClient signedIn(TestServer& server, const char* userAgent = kFirefoxLinux) {
  HttpClient client = server.client();
  auto r = login(client, Json{{"password", server.options().password}}, userAgent);
  // EXPECT rather than ASSERT, because ASSERT can only return from a void function. After a failed
  // login the client therefore still comes back, with empty cookie values.
  EXPECT_EQ(r.status, 200) << r.body;
  client.cookies = "session=" + cookieValue(r, "session") +
                   "; tarn-device=" + cookieValue(r, "tarn-device");
  return client;
}

HttpResponse del(HttpClient& client, const std::string& target) {
  HttpRequest req;
  req.method = "DELETE";
  req.target = target;
  return client.send(req);
}

int64_t scalar(TestServer& server, const std::string& sql) {
  // A query that fails or yields no row leaves -1, which no COUNT(*) can equal, so the ignored
  // status still shows up as a failed expectation.
  int64_t n = -1;
  auto conn = server.app().db->conn();
  (void)conn.prepare(sql).one([&](const store::Stmt& s) { n = s.int64(0); });
  return n;
}

TEST(AuthAPITest, LoginSetsBothCookiesAndTheSessionWorks) {
  TestServer server;
  HttpClient client = server.client();
  EXPECT_EQ(client.get("/api/check").status, 401);

  auto r = login(client, Json{{"password", server.options().password}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json body = json(r);
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["version"], "3.1.3");
  EXPECT_EQ(body["instance_id"], server.app().instanceID);
  EXPECT_EQ(body["revision"].get<std::string>().size(), 16u);

  // Both values are checked for 32 characters before they are used to build the expected cookie
  // lines and the SQL below.
  const std::string token = cookieValue(r, "session");
  const std::string device = cookieValue(r, "tarn-device");
  ASSERT_EQ(token.size(), 32u);
  ASSERT_EQ(device.size(), 32u);
  // The whole line is compared, so an added, dropped or reordered attribute fails. 15552000
  // seconds are 180 days; the device cookie's 31536000 are 365, so a browser stays the same device
  // after its session has run out.
  EXPECT_EQ(setCookie(r, "session"),
            "session=" + token + "; Path=/; Max-Age=15552000; HttpOnly; SameSite=Lax");
  EXPECT_EQ(setCookie(r, "tarn-device"),
            "tarn-device=" + device + "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax");
  // Looks for the token as sent in the token_hash column. No match means the table does not hold
  // the value that would sign someone in.
  EXPECT_EQ(scalar(server, "SELECT COUNT(*) FROM sessions WHERE token_hash = '" + token + "'"),
            0);

  // Only the session cookie is sent, which shows that the check does not depend on the device
  // cookie.
  client.cookies = "session=" + token;
  auto check = client.get("/api/check");
  ASSERT_EQ(check.status, 200) << check.body;
  EXPECT_EQ(json(check)["vault_mode"], "legacy");
  EXPECT_EQ(json(check)["vault_epoch"], 0);
  EXPECT_EQ(json(check)["instance_id"], server.app().instanceID);
  // A session this new is not yet due for renewal, so the check must not issue the cookie again.
  EXPECT_FALSE(check.hasHeader("Set-Cookie"));
}

TEST(AuthAPITest, GuardedRoutesRefuseBadTokens) {
  TestServer server;
  HttpClient client = server.client();
  // No cookie, an empty value, a well-formed but unknown token, undecodable bytes and an oversized
  // value. They all have to get the same answer, with no separate error for a malformed token.
  const std::string cookies[] = {"", "session=", "session=00000000000000000000000000000000",
                                 "session=%00%ff; other=1", "session=" + std::string(4000, 'a')};
  for (const auto& cookie : cookies) {
    client.cookies = cookie;
    for (const char* path : {"/api/check", "/api/devices"})
      expectError(client.get(path), 401, "authentication_required");
  }
}

TEST(AuthAPITest, WrongCredentialsAreOneAnswerAndCountOnce) {
  TestServer server;
  HttpClient client = server.client();
  const std::string password = server.options().password;
  // Wrong, empty and absent passwords, and a proof sent to a server without a vault. The client
  // cannot tell from the answer which of these it was.
  const Json bodies[] = {Json{{"password", password + "x"}}, Json{{"password", ""}},
                         Json::object(), Json{{"proof", base64URLEncode(std::string(32, 'p'))}}};
  for (const Json& body : bodies) {
    auto r = login(client, body);
    expectError(r, 401, "invalid_credentials");
    EXPECT_EQ(json(r)["error"], "wrong password");
    EXPECT_FALSE(r.hasHeader("Set-Cookie"));
  }
  // Four bodies give a count of 4, one per refused login. That stays below the fifth failure,
  // which would bring the lock and turn later answers into 429.
  EXPECT_EQ(scalar(server, "SELECT count FROM rate_limits WHERE typ = 'login'"), 4);
}

TEST(AuthAPITest, MalformedBodiesAre400) {
  TestServer server;
  HttpClient client = server.client();
  const std::string password = server.options().password;
  // In order: an unknown field, a second JSON value after the first, an overlong body, an array, a
  // password of the wrong type, and no body at all. The first three contain the right password, so
  // the form alone must be enough to refuse them.
  const std::string cases[] = {
      R"({"password":")" + password + R"(","extra":1})",
      R"({"password":")" + password + R"("} {})",
      R"({"password":")" + password + R"(", "pad":")" + std::string(16384, 'x') + R"("})",
      R"(["not an object"])",
      R"({"password":42})",
      "",
  };
  for (const auto& body : cases) {
    auto r = client.post("/api/login", body, {{"Content-Type", "application/json"}});
    expectError(r, 400, "invalid_request");
  }
  // Trailing white space is fine.
  auto r = client.post("/api/login", Json{{"password", password}}.dump() + " \n\t ");
  // Also shows that malformed bodies are not counted as failed logins: six came before this one,
  // and five failures would have locked the address.
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST(AuthAPITest, FifthFailureLocksBeforeThePasswordIsLookedAt) {
  TestServer server;
  // A stopped clock: the one-second lock must not run out while the test runs.
  ManualClock clock;
  // Swapped in before the first request, so that every attempt is timed by the stopped clock. It
  // works on the server's own database.
  server.app().rateLimiter = std::make_shared<auth::RateLimiter>(*server.app().db, clock.clock());
  HttpClient client = server.client();
  // The fifth guess is still answered 401; it sets the lock, and the sixth request is the first to
  // be refused with 429.
  for (int i = 0; i < 5; ++i)
    expectError(login(client, Json{{"password", "guess"}}), 401, "invalid_credentials");

  // Even the right password is not evaluated while the address is locked.
  auto r = login(client, Json{{"password", server.options().password}});
  expectError(r, 429, "login_rate_limited");
  EXPECT_EQ(json(r)["error"], "too many login attempts");
  // The wait is given twice, as a number in the body and as text in the header, and the two must
  // agree.
  EXPECT_EQ(json(r)["retry_after"], 1);
  EXPECT_EQ(r.header("Retry-After"), "1");
}

TEST(AuthAPITest, RenewalReissuesTheCookieOnceUnderRacingRequests) {
  TestServer server;
  ManualClock clock;
  // Has to be replaced before signedIn, so that the session's start is taken from the same clock
  // that is advanced later.
  server.app().sessions = std::make_shared<auth::SessionStore>(*server.app().db, clock.clock());
  HttpClient client = signedIn(server);
  EXPECT_FALSE(client.get("/api/check").hasHeader("Set-Cookie"));

  // Eight days is late enough for a renewal but far inside the 180-day lifetime, so the session
  // itself is still valid.
  clock.advance(std::chrono::hours(24 * 8));
  // Incremented from several threads, hence atomic. It is read only after all of them have been
  // joined.
  std::atomic<int> reissued{0};
  std::vector<std::thread> threads;
  // The four threads share one client and so send the same session cookie, which makes them
  // compete for the same renewal.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto r = client.get("/api/check");
      EXPECT_EQ(r.status, 200);
      const std::string line = setCookie(r, "session");
      // A request that loses the race is still a normal 200, just without a new cookie.
      if (line.empty()) return;
      EXPECT_NE(line.find("Max-Age=15552000"), std::string::npos) << line;
      ++reissued;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(reissued, 1);
}

TEST(AuthAPITest, ExpiredSessionIs401WithAnEvent) {
  TestServer server;
  ManualClock clock;
  server.app().sessions = std::make_shared<auth::SessionStore>(*server.app().db, clock.clock());
  HttpClient client = signedIn(server);
  ASSERT_EQ(client.get("/api/check").status, 200);  // now held in memory too
  // One day beyond the 180-day lifetime. The earlier check put the session in memory, so this also
  // proves that the held copy does not outlast the expiry.
  clock.advance(std::chrono::hours(24 * 181));
  expectError(client.get("/api/check"), 401, "authentication_required");
  EXPECT_EQ(scalar(server, "SELECT COUNT(*) FROM session_events WHERE reason = 'expired'"), 1);
}

TEST(AuthAPITest, LogoutSignsOutEverySessionOfTheDevice) {
  TestServer server;
  HttpClient first = signedIn(server);
  // The same browser signs in again: its device cookie makes it the same device.
  HttpClient again = server.client();
  // Both cookies are copied, and the device cookie among them is what ties the second login to the
  // first device.
  again.cookies = first.cookies;
  auto r = login(again, Json{{"password", server.options().password}});
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(first.cookies.find("tarn-device=" + cookieValue(r, "tarn-device")),
            std::string::npos);
  // From here on this client sends only its own new session. It can be refused later only if
  // signing out the first client reached the other session of that device.
  again.cookies = "session=" + cookieValue(r, "session");
  // A second device as a control: it must survive the logout.
  HttpClient other = signedIn(server, kEdgeWindows);
  // Seen just now: the server holds these sessions in memory too.
  ASSERT_EQ(first.get("/api/check").status, 200);
  ASSERT_EQ(again.get("/api/check").status, 200);

  auto out = first.post("/api/logout", "");
  EXPECT_EQ(out.status, 204);
  EXPECT_TRUE(out.body.empty());
  // An empty value with Max-Age=0 makes the browser drop the cookie. Path has to match the one
  // used at login, or the browser would keep the original.
  EXPECT_EQ(setCookie(out, "session"), "session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  // The device cookie is left alone, so the next sign-in from this browser is still the same
  // device.
  EXPECT_TRUE(setCookie(out, "tarn-device").empty());
  // Three sessions exist and the two of the first device are revoked, which leaves one with an
  // empty revoked_at. The event count below has one entry for each revoked session.
  EXPECT_EQ(scalar(server, "SELECT COUNT(*) FROM sessions WHERE revoked_at = ''"), 1);
  EXPECT_EQ(
      scalar(server, "SELECT COUNT(*) FROM session_events WHERE reason = 'device_signed_out'"), 2);
  // Both sessions were in memory a moment ago, so these refusals show that the sign-out reaches
  // the held copies as well as the table.
  expectError(first.get("/api/check"), 401, "authentication_required");
  expectError(again.get("/api/check"), 401, "authentication_required");
  EXPECT_EQ(other.get("/api/check").status, 200);

  // Without a cookie, or with a dead one, logout still answers 204 and clears it.
  HttpClient anonymous = server.client();
  EXPECT_EQ(anonymous.post("/api/logout", "").status, 204);
  // This client still sends the token revoked above, which covers the dead-cookie case.
  EXPECT_EQ(first.post("/api/logout", "").status, 204);
}

TEST(AuthAPITest, DevicesListAndSignOutAnotherDevice) {
  TestServer server;
  HttpClient firefox = signedIn(server, kFirefoxLinux);
  HttpClient edge = signedIn(server, kEdgeWindows);
  // Puts the Firefox session in memory, so that its later refusal also tests that signing out a
  // device drops held sessions.
  ASSERT_EQ(firefox.get("/api/check").status, 200);  // now held in memory too

  auto r = edge.get("/api/devices");
  ASSERT_EQ(r.status, 200) << r.body;
  Json devices = json(r)["devices"];
  ASSERT_EQ(devices.size(), 2u);
  std::string firefoxID;
  for (const auto& d : devices) {
    // Exactly the four fields id, name, last_seen_at and current; a field added to the answer
    // fails here.
    EXPECT_EQ(d.size(), 4u);
    EXPECT_EQ(d["last_seen_at"].get<std::string>().size(), 20u);
    if (d["name"] == "Firefox on Linux") {
      // Stays empty if no entry has the expected name. The length check after the loop then stops
      // the test before an empty ID is put into a path.
      firefoxID = d["id"];
      EXPECT_EQ(d["current"], false);
    } else {
      EXPECT_EQ(d["name"], "Edge on Windows");
      EXPECT_EQ(d["current"], true);
    }
  }
  ASSERT_EQ(firefoxID.size(), 32u);

  // The ID is checked for form before it is looked up: "abc" is too short, and 32 times "z" has
  // the right length but is not hex. 32 zeros are well formed and merely unknown, which counts as
  // success.
  expectError(del(edge, "/api/devices/abc"), 400, "invalid_device");
  expectError(del(edge, "/api/devices/" + std::string(32, 'z')), 400, "invalid_device");
  EXPECT_EQ(del(edge, "/api/devices/" + std::string(32, '0')).status, 204);  // nobody: fine

  auto out = del(edge, "/api/devices/" + firefoxID);
  EXPECT_EQ(out.status, 204);
  EXPECT_TRUE(out.body.empty());
  expectError(firefox.get("/api/check"), 401, "authentication_required");
  // Filtered by device, so the one event must belong to Firefox and not to the device that asked
  // for the sign-out.
  EXPECT_EQ(scalar(server, "SELECT COUNT(*) FROM session_events WHERE reason = "
                           "'device_signed_out' AND device_id = '" + firefoxID + "'"),
            1);
  r = edge.get("/api/devices");
  // ASSERT, because the next request indexes the first entry of this list.
  ASSERT_EQ(json(r)["devices"].size(), 1u);

  // Signing out one's own device is allowed; the next request is then refused.
  auto self = del(edge, "/api/devices/" + json(r)["devices"][0]["id"].get<std::string>());
  EXPECT_EQ(self.status, 204);
  expectError(edge.get("/api/check"), 401, "authentication_required");
}

TEST(AuthAPITest, DeviceCookieFallsBackToTheSessionsDevice) {
  TestServer server;
  HttpClient browser = signedIn(server);
  // signedIn builds "session=...; tarn-device=...". This keeps the part before the ";" with its
  // name, ready to be sent again as a cookie.
  const std::string session = browser.cookies.substr(0, browser.cookies.find(';'));
  // 12 is the length of "tarn-device=". The device cookie comes last, so the rest of the string is
  // its value.
  const std::string device = browser.cookies.substr(browser.cookies.find("tarn-device=") + 12);

  // sameDevice tells whether the login must answer with the first browser's device ID or with a
  // different one.
  struct Case {
    std::string cookies;
    bool sameDevice;
  };
  const Case cases[] = {
      {session + "; tarn-device=ZZ", true},   // not hex: the session's device
      {"tarn-device=ZZ", false},              // nothing to fall back on: a new device
      {"tarn-device=" + std::string(30, 'a'), false},
  };
  for (const auto& c : cases) {
    HttpClient client = server.client();
    client.cookies = c.cookies;
    auto r = login(client, Json{{"password", server.options().password}});
    ASSERT_EQ(r.status, 200);
    // Compares the outcome of the match with the expectation, so a row marked false fails if the
    // old device is reused by mistake.
    EXPECT_EQ(cookieValue(r, "tarn-device") == device, c.sameDevice) << c.cookies;
  }
  // An upper-case device cookie is accepted and kept as sent.
  HttpClient upper = server.client();
  upper.cookies = "tarn-device=ABCDEF0123456789ABCDEF0123456789";
  auto r = login(upper, Json{{"password", server.options().password}});
  EXPECT_EQ(cookieValue(r, "tarn-device"), "ABCDEF0123456789ABCDEF0123456789");
}

TEST(AuthAPITest, ProxyHeadersOnlyCountWithTrust) {
  // Each pass starts its own server, so the rate_limits table is empty at first and the counts
  // below belong to that pass alone.
  for (bool trust : {false, true}) {
    SCOPED_TRACE(trust);
    TestServer::Options options;
    options.trustProxy = trust;
    TestServer server(options);
    HttpClient client = server.client();
    // The address expected below is the last one in the list, 203.0.113.50. The earlier entry must
    // not be used, since a client can send that part itself.
    const std::vector<std::pair<std::string, std::string>> proxied = {
        {"X-Forwarded-For", "198.51.100.1, 203.0.113.50"}, {"X-Forwarded-Proto", "https"}};

    auto ok = login(client, Json{{"password", server.options().password}}, kFirefoxLinux, proxied);
    ASSERT_EQ(ok.status, 200);
    const bool secure = setCookie(ok, "session").ends_with("; Secure");
    // The test connection is the same in both passes; only a trusted X-Forwarded-Proto of https
    // may add Secure to the cookies.
    EXPECT_EQ(secure, trust);
    EXPECT_EQ(setCookie(ok, "tarn-device").ends_with("; Secure"), trust);

    (void)login(client, Json{{"password", "guess"}}, kFirefoxLinux, proxied);
    // The failed guess leaves one row in either pass. What changes with trust is the address it is
    // filed under, which the next query checks.
    EXPECT_EQ(scalar(server, "SELECT COUNT(*) FROM rate_limits"), 1);
    EXPECT_EQ(scalar(server, "SELECT COUNT(*) FROM rate_limits WHERE ip = '203.0.113.50'"),
              trust ? 1 : 0);
  }
}

TEST(AuthAPITest, VaultChangesDisabledAnswersAfterTheSessionCheck) {
  TestServer::Options options;
  options.disableVaultChanges = true;
  TestServer server(options);
  HttpClient anonymous = server.client();
  // Without a session the answer must be 401 and not 403, so a stranger does not learn from this
  // route how the instance is set up.
  expectError(del(anonymous, "/api/devices/" + std::string(32, 'a')), 401,
              "authentication_required");
  HttpClient client = signedIn(server);
  auto r = del(client, "/api/devices/" + std::string(32, 'a'));
  // On a server that allows changes, a well-formed ID of an unknown device gives 204, so this 403
  // comes from the option. Signing in still works with it set.
  expectError(r, 403, "vault_changes_disabled");
  EXPECT_EQ(json(r)["error"], "vault changes are disabled on this instance");
}

// ASSERT returns from this helper only; the calling test carries on after a failed write, though
// it is marked as failed.
void writeVault(TestServer& server, const testing::VaultFixture& v) {
  Status written = testing::writeVaultConfig(*server.app().db, v);
  ASSERT_TRUE(written.ok()) << written.error().message();
}

TEST(AuthAPITest, VaultLoginChecksProofs) {
  TestServer server;
  testing::VaultFixture vault;
  const std::string password = server.options().password;
  const std::string proof = vault.authProofText();
  const std::string recovery = vault.recoveryProofText();
  // 32 bytes are 256 bits, and at 6 bits a character they take 43 characters of base64url without
  // padding.
  ASSERT_EQ(proof.size(), 43u);

  struct Case {
    const char* name;
    Json body;
    int status;
  };
  // The two proofs are not interchangeable, a password spoils an otherwise right proof, and the
  // decoded length must be exactly 32 bytes. The 31-byte and 33-byte rows are the real proof with
  // its first byte cut off or one byte added.
  const Case cases[] = {
      {"auth proof", Json{{"proof", proof}}, 200},
      {"recovery proof", Json{{"recovery_proof", recovery}}, 200},
      {"recovery proof wins over a wrong proof",
       Json{{"proof", "nonsense"}, {"recovery_proof", recovery}}, 200},
      {"auth proof as recovery proof", Json{{"proof", recovery}, {"recovery_proof", proof}}, 401},
      {"proof with a password", Json{{"proof", proof}, {"password", password}}, 401},
      {"server password", Json{{"password", password}}, 401},
      {"padded proof", Json{{"proof", proof + "="}}, 401},
      {"31 bytes", Json{{"proof", base64URLEncode(vault.authProof.substr(1))}}, 401},
      {"33 bytes", Json{{"proof", base64URLEncode(vault.authProof + "A")}}, 401},
      {"nothing", Json::object(), 401},
  };
  // Both modes must accept and refuse exactly the same bodies; in neither does the server password
  // still work.
  for (const char* mode : {"cleaning", "encrypted"}) {
    vault.mode = mode;
    writeVault(server, vault);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(mode) + ": " + c.name);
      {
        // Seven rows of the table end in 401, so without clearing the counts the address would be
        // locked partway through and later rows would see 429. The inner block gives up the
        // connection before the login is sent.
        auto conn = server.app().db->conn();
        ASSERT_TRUE(conn.exec("DELETE FROM rate_limits").ok());
      }
      HttpClient client = server.client();
      auto r = login(client, c.body);
      EXPECT_EQ(r.status, c.status) << r.body;
      if (c.status == 401) {
        EXPECT_EQ(json(r)["code"], "invalid_credentials");
      }
    }
  }
}

TEST(AuthAPITest, PreparingVaultStillTakesThePassword) {
  TestServer server;
  testing::VaultFixture vault;
  vault.mode = "preparing";
  vault.epoch = 1;
  writeVault(server, vault);
  // signedIn sends the password, so its success is already half of this test; the refused proof at
  // the end is the other half.
  HttpClient client = signedIn(server);
  auto check = client.get("/api/check");
  ASSERT_EQ(check.status, 200);
  EXPECT_EQ(json(check)["vault_mode"], "preparing");
  EXPECT_EQ(json(check)["vault_epoch"], 1);
  expectError(login(client, Json{{"proof", base64URLEncode(vault.authProof)}}), 401,
              "invalid_credentials");
}

TEST(AuthAPITest, VaultBootstrapInEveryMode) {
  TestServer server;
  HttpClient client = server.client();  // no session needed
  auto r = client.get("/api/vault/bootstrap");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  Json legacy = json(r);
  // The whole object is compared, so any further field fails. The revision is taken from the
  // answer itself, which leaves its value open.
  EXPECT_EQ(legacy, (Json{{"mode", "legacy"},
                          {"reset_available", false},
                          {"require_strong_passwords", false},
                          {"version", "3.1.3"},
                          {"revision", legacy["revision"]},
                          {"instance_id", server.app().instanceID}}));

  struct Case {
    const char* mode;
    bool reset;
  };
  // The same server gets a new vault configuration on each pass, and the answer has to follow it.
  // Encrypted comes last on purpose for the check after the loop, which needs that mode.
  for (const Case& c : {Case{"preparing", false}, Case{"cleaning", false},
                        Case{"encrypted", true}}) {
    SCOPED_TRACE(c.mode);
    testing::VaultFixture vault;
    vault.mode = c.mode;
    vault.epoch = 3;
    writeVault(server, vault);
    r = client.get("/api/vault/bootstrap");
    ASSERT_EQ(r.status, 200);
    Json body = json(r);
    EXPECT_EQ(body["mode"], c.mode);
    EXPECT_EQ(body["reset_available"], c.reset);
    EXPECT_EQ(body["vault_id"], base64URLEncode(std::string(16, 'v')));
    EXPECT_EQ(body["epoch"], 3);
    // A client needs the salt and the cost settings to derive its proof before it has a session,
    // so they are part of this open answer.
    EXPECT_EQ(body["kdf"], (Json{{"algorithm", "argon2id13"},
                                 {"salt", base64URLEncode(std::string(16, 's'))},
                                 {"memoryKiB", 19456},
                                 {"iterations", 2}}));
    // This route answers without a session, so the stored hash and the wrapped key must not appear
    // in it.
    EXPECT_FALSE(body.contains("auth_hash"));
    EXPECT_FALSE(body.contains("wrapped_key"));
  }

  // No server password configured: a reset is not available.
  server.app().config.password.clear();
  EXPECT_EQ(json(client.get("/api/vault/bootstrap"))["reset_available"], false);
}

}  // namespace
}  // namespace tarn::server
