// The vault's keys, credential changes and setup check over real HTTP, with the vault
// row written directly in whatever mode a test needs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>

#include "notes_api_support.h"
#include "store/vault_config.h"
#include "support/vault_fixture.h"

namespace tarn::server {
namespace {

using testing::cookieFrom;
using testing::HttpClient;
using testing::HttpResponse;
using testing::jsonOf;
using testing::sendJSON;
using testing::TestServer;
using testing::VaultFixture;
using testing::expectError;

// Drives a running test server over HTTP and then reads its database directly, so each test sees
// both the reply and what the request left behind. Most tests put a vault row in place, sign in,
// send a request and compare reply, row and counts. For a proof sign-in the row must come first,
// since the proof is judged against it. The framework builds a new fixture, and with it a new
// server, for each test, so rows, sessions and guess counts carry over between the cases of one
// loop but not between tests.
class VaultAPI : public ::testing::Test {
 protected:
  // The row goes straight into the database, past the endpoints' checks, which lets a test store
  // modes and damaged values at will. A failed assertion here returns only from this helper; the
  // calling test goes on.
  void writeVault(const VaultFixture& v) {
    Status written = testing::writeVaultConfig(*server_.app().db, v);
    ASSERT_TRUE(written.ok()) << written.error().message();
  }

  // A client signed in with the auth proof of the vault in the row.
  HttpClient signInWithProof(const std::string& proof, const std::string& key = "proof") {
    // The key picks the credential: "proof" for the password side, "recovery_proof" for the
    // recovery side. A refused sign-in is recorded as a failure, yet a client still comes back,
    // because a fatal assertion cannot be used in a function that returns a value.
    HttpClient client = server_.client();
    auto r = client.post("/api/login", Json{{key, proof}}.dump(),
                         {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 200) << r.body;
    client.cookies = "session=" + cookieFrom(r, "session");
    return client;
  }

  // Each call signs in from a new client, so a caller's own session cookie is neither sent nor
  // replaced.
  int loginStatus(const Json& body) {
    auto r = server_.client().post("/api/login", body.dump(), {{"Content-Type", "application/json"}});
    return r.status;
  }

  // An empty result means either no row or a failed read, and the failed read also fails the test.
  // Callers assert that there is a row before they look into it.
  std::optional<store::VaultConfig> row() {
    auto config = store::getVaultConfig(*server_.app().db);
    EXPECT_TRUE(config.ok());
    return config.ok() ? *config : std::nullopt;
  }

  int64_t scalar(const std::string& sql) {
    // The query's status is dropped, so -1 is what remains when it fails or finds no row. No count
    // can be -1, so such a case cannot pass for a real zero.
    int64_t n = -1;
    auto conn = server_.app().db->conn();
    (void)conn.prepare(sql).one([&](const store::Stmt& s) { n = s.int64(0); });
    return n;
  }

  TestServer server_;
};

// ---- check ----

TEST_F(VaultAPI, CheckReportsTheModeAndEpochOfTheRow) {
  HttpClient client = testing::signedInClient(server_);  // sessions outlive mode changes
  struct Case {
    const char* mode;  // "" for no row
    int64_t epoch;
  } cases[] = {{"", 0}, {"preparing", 1}, {"cleaning", 1}, {"encrypted", 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The case without a row has to stay first: the loop puts rows in but takes none out.
    if (*c.mode) {
      VaultFixture vault;
      vault.mode = c.mode;
      vault.epoch = c.epoch;
      writeVault(vault);
    }
    auto r = client.get("/api/check");
    ASSERT_EQ(r.status, 200) << r.body;
    // A missing row is reported as mode legacy with epoch 0. From the second case on, this also
    // shows that a newly written row displaces the answer remembered from the case before.
    EXPECT_EQ(jsonOf(r)["vault_mode"], *c.mode ? c.mode : "legacy");
    EXPECT_EQ(jsonOf(r)["vault_epoch"], c.epoch);
    // Asked again with nothing written in between, the answer comes from memory.
    EXPECT_EQ(client.get("/api/check").body, r.body);
  }
}

// ---- keys ----

TEST_F(VaultAPI, KeysAreEmbeddedExactlyAsStored) {
  HttpClient client = testing::signedInClient(server_);
  expectError(client.get("/api/vault/keys"), 409, "vault_not_encrypted",
              "vault encryption is not active");
  // There is no row at this point either, so the 401 shows that the session is checked before the
  // state of the vault.
  expectError(server_.client().get("/api/vault/keys"), 401, "authentication_required");

  VaultFixture vault;
  vault.epoch = 7;
  // Member order, white space and an extra member survive; only the spelling of a
  // markup character inside a string changes, as in every reply.
  vault.wrappedKey = " {\"ciphertext\" : \"" + base64URLEncode(std::string(40, 'c')) +
                     "\", \"v\":1,\"nonce\":\"" + base64URLEncode(std::string(12, 'n')) +
                     "\",\"note\":\"a<b\"}";
  vault.wrappedKey = vault.wrappedKey.substr(1);
  for (const char* mode : {"preparing", "cleaning", "encrypted"}) {
    SCOPED_TRACE(mode);
    // The 409 above came from the missing row, not from a mode: all three modes hand out the keys.
    vault.mode = mode;
    writeVault(vault);
    auto r = client.get("/api/vault/keys");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    std::string wrapped = vault.wrappedKey;
    wrapped.replace(wrapped.find('<'), 1, "\\u003c");
    // The whole body is compared as text, because a comparison of parsed JSON would not notice
    // changed spacing or member order.
    EXPECT_EQ(r.body, "{\"epoch\":7,\"vault_id\":\"" + vault.vaultID + "\",\"wrapped_key\":" +
                          wrapped + ",\"wrapped_recovery_key\":" + vault.wrappedRecoveryKey +
                          "}\n");
    EXPECT_EQ(jsonOf(r)["wrapped_key"]["note"], "a<b");
  }

  // A damaged row never reaches the wire as broken JSON.
  vault.wrappedRecoveryKey = "{\"v\":1,";
  writeVault(vault);
  expectError(client.get("/api/vault/keys"), 500, "vault_status_failed");
}

// ---- credential changes ----

// A well-formed change of the given kind, made with the auth proof.
Json change(const std::string& kind, const std::string& newProof) {
  // The current proof is that of a default VaultFixture, so the change is accepted only while the
  // row holds that proof; tests that use another one overwrite the member. The envelope is parsed
  // into an object so that tests can edit its members.
  return Json{{"kind", kind},
              {"current_proof", VaultFixture().authProofText()},
              {"current_recovery", false},
              {"new_proof", newProof},
              {"wrapped_key", Json::parse(testing::fakeEnvelope('w'))},
              {"kdf_salt", base64URLEncode(std::string(16, 'S'))},
              {"kdf_memory_kib", 65536},
              {"kdf_iterations", 3}};
}

HttpResponse postChange(const HttpClient& client, const std::string& body) {
  // The body is taken as text rather than as Json, so a test can send exact spacing or two values
  // in a row.
  return sendJSON(client, "POST", "/api/vault/credentials", body);
}

TEST_F(VaultAPI, MasterChangeReplacesThePasswordCredentialOnly) {
  const VaultFixture vault;
  writeVault(vault);
  HttpClient client = signInWithProof(vault.authProofText());
  const std::string newProof = testing::proofText(std::string(32, 'N'));
  // The envelope goes in as sent: order, spacing and an unknown member kept.
  const std::string envelope = "{ \"nonce\":\"" + base64URLEncode(std::string(12, 'x')) +
                               "\" ,\"v\":1, \"ciphertext\":\"" +
                               base64URLEncode(std::string(48, 'y')) + "\",\"future\":[1,2] }";
  Json body = change("master", newProof);
  // The envelope is taken out and put back as text, since a trip through Json would lose the
  // spacing that this test is about.
  body.erase("wrapped_key");
  std::string text = body.dump();
  // Inserting at size - 1 lands just before the closing brace. The leading comma is right because
  // other members remain in front of it.
  text.insert(text.size() - 1, ",\"wrapped_key\":" + envelope);

  auto r = postChange(client, text);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(jsonOf(r), (Json{{"ok", true}}));
  // Picks the session cookie out of possibly several Set-Cookie headers. With none the result is
  // empty and the comparison below fails. Max-Age=0 tells a browser to drop the cookie at once.
  const std::string cleared = [&] {
    for (const auto& line : r.headerValues("Set-Cookie"))
      if (line.rfind("session=", 0) == 0) return line;
    return std::string();
  }();
  EXPECT_EQ(cleared, "session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");

  auto after = row();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->wrappedKey, envelope);
  // The row keeps the hash of the 32 raw bytes, not of the text form in which the proof is sent.
  EXPECT_EQ(after->authHash, sha256(std::string(32, 'N')));
  EXPECT_EQ(after->kdfSalt, base64URLEncode(std::string(16, 'S')));
  EXPECT_EQ(after->kdfMemoryKiB, 65536);
  EXPECT_EQ(after->kdfIterations, 3);
  // From here on the values must be the old ones: a master change may not touch the recovery
  // credential, the vault's identity or its epoch.
  EXPECT_EQ(after->recoveryHash, sha256(vault.recoveryProof));
  EXPECT_EQ(after->wrappedRecoveryKey, vault.wrappedRecoveryKey);
  EXPECT_EQ(after->vaultID, vault.vaultID);
  EXPECT_EQ(after->epoch, vault.epoch);

  // The change ends even the session that asked for it, so the client has to sign in again with
  // the new proof.
  EXPECT_EQ(client.get("/api/check").status, 401);
  EXPECT_EQ(loginStatus(Json{{"proof", vault.authProofText()}}), 401);
  EXPECT_EQ(loginStatus(Json{{"proof", newProof}}), 200);
  EXPECT_EQ(loginStatus(Json{{"recovery_proof", vault.recoveryProofText()}}), 200);
}

TEST_F(VaultAPI, RecoveryChangeIgnoresTheKDFMembers) {
  const VaultFixture vault;
  writeVault(vault);
  HttpClient client = signInWithProof(vault.recoveryProofText(), "recovery_proof");
  const std::string newRecovery = testing::proofText(std::string(32, 'Q'));
  Json body = change("recovery", newRecovery);
  // Proof and flag have to change together: the flag says which stored hash the current proof is
  // held against.
  body["current_proof"] = vault.recoveryProofText();
  body["current_recovery"] = true;
  // A master change would be refused with these settings; 11 iterations are already too many
  // there. Here they must neither cause an error nor reach the row.
  body["kdf_salt"] = "nonsense";
  body["kdf_memory_kib"] = 5;
  body["kdf_iterations"] = 99;
  auto r = postChange(client, body.dump());
  ASSERT_EQ(r.status, 200) << r.body;

  auto after = row();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->recoveryHash, sha256(std::string(32, 'Q')));
  // The request was written by dump, so the stored envelope has dump's spelling, which may differ
  // from the text fakeEnvelope returns.
  EXPECT_EQ(after->wrappedRecoveryKey, Json::parse(testing::fakeEnvelope('w')).dump());
  EXPECT_EQ(after->authHash, sha256(vault.authProof));
  EXPECT_EQ(after->wrappedKey, vault.wrappedKey);
  EXPECT_EQ(after->kdfSalt, vault.kdfSalt);
  EXPECT_EQ(after->kdfMemoryKiB, vault.kdfMemoryKiB);
  EXPECT_EQ(after->kdfIterations, vault.kdfIterations);
  EXPECT_EQ(loginStatus(Json{{"recovery_proof", vault.recoveryProofText()}}), 401);
  EXPECT_EQ(loginStatus(Json{{"recovery_proof", newRecovery}}), 200);
  EXPECT_EQ(loginStatus(Json{{"proof", vault.authProofText()}}), 200);
}

TEST_F(VaultAPI, RefusedChangesChangeNothing) {
  const VaultFixture vault;
  const std::string fresh = testing::proofText(std::string(32, 'N'));
  // Starts from a change that is valid for a proper kind and applies one edit, so the expected
  // code can be traced to that single difference.
  auto with = [&](const std::string& kind, auto edit) {
    Json body = change(kind, fresh);
    edit(body);
    return body.dump();
  };
  auto same = [](Json&) {};
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* code;
  };
  const Case cases[] = {
      {"kind Master", with("Master", same), 400, "invalid_vault_credentials"},
      {"no kind", with("master", [](Json& b) { b.erase("kind"); }), 400,
       "invalid_vault_credentials"},
      {"padded current proof",
       with("master", [](Json& b) { b["current_proof"] = b["current_proof"].get<std::string>() + "="; }),
       400, "invalid_vault_credentials"},
      {"31-byte new proof",
       with("master", [](Json& b) { b["new_proof"] = base64URLEncode(std::string(31, 'n')); }), 400,
       "invalid_vault_credentials"},
      {"envelope v 2",
       with("recovery", [](Json& b) { b["wrapped_key"]["v"] = 2; }), 400,
       "invalid_vault_credentials"},
      {"envelope as a string",
       with("master", [](Json& b) { b["wrapped_key"] = testing::fakeEnvelope('w'); }), 400,
       "invalid_vault_credentials"},
      {"no envelope", with("master", [](Json& b) { b.erase("wrapped_key"); }), 400,
       "invalid_vault_credentials"},
      {"15-byte ciphertext",
       with("master",
            [](Json& b) { b["wrapped_key"] = Json::parse(testing::fakeEnvelope('w', 15)); }),
       400, "invalid_vault_credentials"},
      {"262145 KiB", with("master", [](Json& b) { b["kdf_memory_kib"] = 262145; }), 400,
       "invalid_vault_kdf"},
      {"11 iterations", with("master", [](Json& b) { b["kdf_iterations"] = 11; }), 400,
       "invalid_vault_kdf"},
      {"no KDF settings",
       with("master",
            [](Json& b) {
              // Leaving out all three settings counts as bad KDF settings, not as a malformed
              // request.
              b.erase("kdf_salt");
              b.erase("kdf_memory_kib");
              b.erase("kdf_iterations");
            }),
       400, "invalid_vault_kdf"},
      {"15-byte salt",
       with("master", [](Json& b) { b["kdf_salt"] = base64URLEncode(std::string(15, 's')); }), 400,
       "invalid_vault_kdf"},
      {"unknown member", with("master", [](Json& b) { b["extra"] = 1; }), 400, "invalid_request"},
      {"memory as text", with("master", [](Json& b) { b["kdf_memory_kib"] = "65536"; }), 400,
       "invalid_request"},
      {"over 32768 bytes",
       with("master", [](Json& b) { b["wrapped_key"]["pad"] = std::string(32768, 'p'); }), 400,
       "invalid_request"},
      {"two values", with("master", same) + "{}", 400, "invalid_request"},
      {"wrong current proof",
       with("master", [](Json& b) { b["current_proof"] = testing::proofText(std::string(32, 'x')); }),
       401, "invalid_credentials"},
      {"auth proof as recovery", with("master", [](Json& b) { b["current_recovery"] = true; }), 401,
       "invalid_credentials"},
  };
  writeVault(vault);
  HttpClient client = signInWithProof(vault.authProofText());
  // Read once before the loop, so a change that slipped through in one case would also show in the
  // cases after it.
  const auto before = row();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectError(postChange(client, c.body), c.status, c.code,
                c.status == 401 ? "current vault credential is incorrect" : "");
    auto after = row();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->authHash, before->authHash);
    EXPECT_EQ(after->recoveryHash, before->recoveryHash);
    EXPECT_EQ(after->wrappedKey, before->wrappedKey);
    EXPECT_EQ(after->wrappedRecoveryKey, before->wrappedRecoveryKey);
    EXPECT_EQ(after->kdfMemoryKiB, before->kdfMemoryKiB);
    // A refused change must leave the session alone, even when the refusal is itself a 401 for a
    // wrong current proof. The later cases depend on this session too.
    EXPECT_EQ(client.get("/api/check").status, 200);
  }
}

TEST_F(VaultAPI, MalformedChangesAreRefusedWithoutTheNotesLock) {
  const VaultFixture vault;
  writeVault(vault);
  HttpClient client = signInWithProof(vault.authProofText());
  // Held until the test ends. A handler that took this lock before checking the body would wait
  // here instead of answering, so both faults must be found first.
  std::lock_guard<std::mutex> held(server_.app().noteMu);
  Json body = change("master", "short");
  expectError(postChange(client, body.dump()), 400, "invalid_vault_credentials");
  body = change("master", testing::proofText(std::string(32, 'n')));
  body["kdf_iterations"] = 1;
  expectError(postChange(client, body.dump()), 400, "invalid_vault_kdf");
}

TEST_F(VaultAPI, ChangesNeedAnEncryptedVault) {
  HttpClient client = testing::signedInClient(server_);
  const Json body = change("master", testing::proofText(std::string(32, 'N')));
  expectError(postChange(client, body.dump()), 409, "vault_unavailable",
              "encrypted vault is unavailable");
  // The body is well formed and carries the proof that the fixture's row holds, so the mode is the
  // only ground left for the refusal.
  for (const char* mode : {"preparing", "cleaning"}) {
    VaultFixture vault;
    vault.mode = mode;
    writeVault(vault);
    expectError(postChange(client, body.dump()), 409, "vault_unavailable");
  }
  EXPECT_EQ(client.get("/api/check").status, 200);
}

TEST_F(VaultAPI, SigningOutOtherDevicesIsTheCallersChoice) {
  const VaultFixture vault;
  writeVault(vault);
  struct Case {
    const char* name;
    // Three states are needed, because nullopt leaves the member out of the request. Absent must
    // act like true.
    std::optional<bool> signOutOthers;
    bool othersSurvive;
  } cases[] = {{"absent", std::nullopt, false}, {"true", true, false}, {"false", false, true}};
  // Each round replaces the credential for real, so the next round has to sign in and prove itself
  // with the proof set by the last one.
  std::string current = vault.authProofText();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient asking = signInWithProof(current);
    HttpClient other = signInWithProof(current);
    // Seen just now: the server holds both sessions in memory too.
    ASSERT_EQ(asking.get("/api/check").status, 200);
    ASSERT_EQ(other.get("/api/check").status, 200);
    // Events pile up over the rounds, so only the growth within a round is compared.
    const int64_t eventsBefore =
        scalar("SELECT COUNT(*) FROM session_events WHERE reason = 'credentials_changed'");
    // Taken before the change, this counts each session that is still open, including both
    // sign-ins of this round. When the others are signed out, one event is expected for each of
    // them.
    const int64_t live = scalar("SELECT COUNT(*) FROM sessions WHERE revoked_at IS NULL OR revoked_at = ''");
    // The names begin with a, t and f, so each round gets a different new proof.
    const std::string next = testing::proofText(std::string(32, c.name[0]));
    Json body = change("master", next);
    body["current_proof"] = current;
    if (c.signOutOthers) body["sign_out_other_devices"] = *c.signOutOthers;
    ASSERT_EQ(postChange(asking, body.dump()).status, 200);
    current = next;
    // The asking session ends whatever the choice was; the choice decides only about the other
    // one.
    EXPECT_EQ(asking.get("/api/check").status, 401);
    EXPECT_EQ(other.get("/api/check").status, c.othersSurvive ? 200 : 401);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_events WHERE reason = 'credentials_changed'") -
                  eventsBefore,
              c.othersSurvive ? 1 : live);
  }
}

// ---- setup password check ----

HttpResponse verifyPassword(const HttpClient& client, const std::string& password) {
  return sendJSON(client, "POST", "/api/vault/setup/verify-password",
                  Json{{"password", password}}.dump());
}

TEST_F(VaultAPI, SetupChecksTheServerPasswordUntilTheCutover) {
  HttpClient client = testing::signedInClient(server_);
  const std::string password = server_.options().password;
  for (const char* mode : {"", "preparing"}) {
    SCOPED_TRACE(mode);
    if (*mode) {
      VaultFixture vault;
      vault.mode = mode;
      writeVault(vault);
    }
    auto ok = verifyPassword(client, password);
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(jsonOf(ok), (Json{{"ok", true}}));
    EXPECT_EQ(ok.header("Cache-Control"), "no-store");
    // A wrong password gives 403 rather than 401, since the session itself is still good.
    expectError(verifyPassword(client, password + "x"), 403, "invalid_credentials", "wrong password");
    EXPECT_EQ(scalar("SELECT count FROM rate_limits"), 1);
    ASSERT_EQ(verifyPassword(client, password).status, 200);  // a success clears the count
    // Success removes the row rather than setting it to zero, so the rows are counted; reading the
    // count column would leave scalar at -1.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM rate_limits"), 0);
  }
  for (const char* mode : {"cleaning", "encrypted"}) {
    SCOPED_TRACE(mode);
    VaultFixture vault;
    vault.mode = mode;
    writeVault(vault);
    expectError(verifyPassword(client, password), 409, "vault_setup_unavailable",
                "encryption is already enabled");
    // The right and the wrong password get the same answer and no guess is counted, so the mode is
    // judged before the password.
    expectError(verifyPassword(client, "wrong"), 409, "vault_setup_unavailable");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM rate_limits"), 0);
  }
}

TEST_F(VaultAPI, SetupGuessesAreRateLimitedLikeLogins) {
  HttpClient client = testing::signedInClient(server_);
  // Five wrong guesses are still answered one by one; the next request is the first to meet the
  // lock.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(verifyPassword(client, "guess").status, 403);
  // Locked: turned away before the body is read, right password or not.
  auto r = sendJSON(client, "POST", "/api/vault/setup/verify-password", "not json");
  expectError(r, 429, "login_rate_limited", "too many attempts; please try again later");
  // The header is in seconds, so the sign-in below has to follow at once, while the lock still
  // holds.
  EXPECT_EQ(r.header("Retry-After"), "1");
  // The lock is shared with the sign-in form.
  EXPECT_EQ(loginStatus(Json{{"password", server_.options().password}}), 429);
}

// A body padded to exactly n bytes: the padding goes into a member the handler
// ignores (an envelope's extra member, or the password itself).
std::string paddedTo(size_t n, const std::function<std::string(const std::string&)>& build) {
  // Builds the body once without padding to learn its own size. {"password":""} takes 15 bytes, so
  // a body of 16384 gets 16369 letters, each one byte in JSON. n must not be below the bare size,
  // or the unsigned subtraction wraps around.
  const size_t bare = build("").size();
  return build(std::string(n - bare, 'p'));
}

TEST_F(VaultAPI, BodyLimitsHoldAtTheBoundary) {
  const VaultFixture vault;
  writeVault(vault);
  HttpClient client = signInWithProof(vault.authProofText());
  auto changeOf = [](const std::string& pad) {
    // The new recovery proof equals the old one, so an accepted change leaves both of the
    // fixture's proofs usable for signing in again.
    Json body = change("recovery", VaultFixture().recoveryProofText());
    body["wrapped_key"]["pad"] = pad;
    return body.dump();
  };
  ASSERT_EQ(paddedTo(32768, changeOf).size(), 32768u);
  // The oversized body goes first because the accepted one ends the session; that is also why the
  // client signs in again below.
  expectError(postChange(client, paddedTo(32769, changeOf)), 400, "invalid_request");
  EXPECT_EQ(postChange(client, paddedTo(32768, changeOf)).status, 200);

  client = signInWithProof(vault.authProofText());
  auto setupOf = [](const std::string& pad) { return Json{{"password", pad}}.dump(); };
  {
    // The setup check answers 409 in an encrypted vault before it judges the password, so the row
    // goes back to preparing. The session just opened stays valid.
    VaultFixture preparing;
    preparing.mode = "preparing";
    writeVault(preparing);
  }
  expectError(sendJSON(client, "POST", "/api/vault/setup/verify-password", paddedTo(16385, setupOf)),
              400, "invalid_request");
  // At exactly 16384 bytes the body is read and the padding judged as a wrong password, so 403
  // here means that the size was accepted.
  expectError(sendJSON(client, "POST", "/api/vault/setup/verify-password", paddedTo(16384, setupOf)),
              403, "invalid_credentials");
}

TEST_F(VaultAPI, SetupBodyIsStrict) {
  HttpClient client = testing::signedInClient(server_);
  expectError(sendJSON(client, "POST", "/api/vault/setup/verify-password",
                       R"({"password":"x","proof":"y"})"),
              400, "invalid_request");
  // The limit is on the body, not on the password: 16384 letters and 15 bytes of JSON around them
  // make 16399, which is too long.
  expectError(sendJSON(client, "POST", "/api/vault/setup/verify-password",
                       Json{{"password", std::string(16384, 'p')}}.dump()),
              400, "invalid_request");
}

}  // namespace
}  // namespace tarn::server
