// A credential change is all or nothing. An injected failure at the row update, at
// the revocation or at the commit rolls the whole change back: the old proof still
// signs in and every session lives. A SIGKILL of the real process just before or just
// after the commit leaves either all of the old state or all of the new.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "notes_api_support.h"
#include "store/migrations.h"
#include "support/tarn_process.h"
#include "support/temp_dir.h"
#include "support/vault_fixture.h"

namespace tarn::server {
namespace {

using testing::HttpClient;
using testing::HttpResponse;
using testing::VaultFixture;
using testing::ScopedFaultFail;

// Checks a change of vault credentials under failures inside the request and under kills of the
// whole process. The first test runs an in-process server and makes one step fail at a time. The
// second uses VaultProcess, which writes the vault row into a database file and then runs the real
// binary over it, twice per case. Both sign in two clients, send the same change from one of them,
// and then judge the outcome by the old cookies and by signing in with the old and the new proof.
const std::string kNewProofBytes(32, 'N');

// The 'w' envelope is what the crash test looks for later in /api/vault/keys, so the reply shows
// whether the new wrapped key was stored.
std::string changeBody(const VaultFixture& vault) {
  return Json{{"kind", "master"},
              {"current_proof", vault.authProofText()},
              {"new_proof", testing::proofText(kNewProofBytes)},
              {"wrapped_key", Json::parse(testing::fakeEnvelope('w'))},
              {"kdf_salt", base64URLEncode(std::string(16, 'S'))},
              {"kdf_memory_kib", 65536},
              {"kdf_iterations", 3}}
      .dump();
}

HttpResponse post(const HttpClient& client, const std::string& target, const std::string& body) {
  return client.post(target, body, {{"Content-Type", "application/json"}});
}

// Signs in with a proof; the client carries the session, or has none on failure.
HttpClient signIn(int port, const std::string& proof, int& status) {
  HttpClient client(port);
  auto r = post(client, "/api/login", Json{{"proof", proof}}.dump());
  // Callers that only want to know whether a proof is accepted read this status and drop the
  // returned client.
  status = r.status;
  if (r.status == 200) client.cookies = "session=" + testing::cookieFrom(r, "session");
  return client;
}

TEST(VaultCredentialFailures, AnInjectedFailureRollsEverythingBack) {
  struct Case {
    const char* point;
    const char* message;
  } cases[] = {
      {"vault-credentials.update", "could not update vault credentials"},
      {"vault-credentials.revoke", "could not revoke old sessions"},
      {"vault-credentials.commit", "could not commit vault credential change"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    // Each case gets its own server and vault, so nothing a failed change leaves behind can affect
    // the next case.
    testing::TestServer server;
    const VaultFixture vault;
    ASSERT_TRUE(testing::writeVaultConfig(*server.app().db, vault).ok());
    int status = 0;
    HttpClient asking = signIn(server.port(), vault.authProofText(), status);
    HttpClient other = signIn(server.port(), vault.authProofText(), status);
    ASSERT_EQ(status, 200);
    {
      // The fault lasts only to the end of this block, so the checks after it meet a server that
      // works normally.
      ScopedFaultFail fail(c.point);
      auto r = post(asking, "/api/vault/credentials", changeBody(vault));
      EXPECT_EQ(r.status, 500) << r.body;
      EXPECT_EQ(testing::jsonOf(r)["code"], "credential_change_failed");
      EXPECT_EQ(testing::jsonOf(r)["error"], c.message);
      // A new cookie here would replace the caller's session, although the change that should have
      // issued it was rolled back.
      EXPECT_TRUE(r.headerValues("Set-Cookie").empty());
    }
    EXPECT_EQ(asking.get("/api/check").status, 200);
    EXPECT_EQ(other.get("/api/check").status, 200);
    // The old proof must give 200 and the new one 401; together they show that the stored proof
    // did not change.
    signIn(server.port(), vault.authProofText(), status);
    EXPECT_EQ(status, 200);
    signIn(server.port(), testing::proofText(kNewProofBytes), status);
    EXPECT_EQ(status, 401);
  }
}

// The real process over a database that already holds an encrypted vault, started
// without a server password (allowed once the vault is encrypted).
class VaultProcess {
 public:
  // The local database handle ends with the constructor, before start() launches the process on
  // the same file.
  VaultProcess() {
    auto db = store::DB::open(dir_.file("tarn.db"));
    EXPECT_TRUE(db.ok());
    EXPECT_TRUE(store::initDB(**db, "").ok());
    EXPECT_TRUE(testing::writeVaultConfig(**db, vault_).ok());
  }

  // Can be called again once the process has died: dir_ stays, so the new process finds the
  // database the last one left. Port 0 lets the system pick a free port, which waitForPort() then
  // reports; 0 is returned if none came.
  int start(const std::string& faultPoint = "") {
    std::map<std::string, std::string> env{{"TARN_DIR", dir_.file("notes")},
                                           {"TARN_DB", dir_.file("tarn.db")},
                                           {"PORT", "0"},
                                           {"TARN_NO_BROWSER", "1"}};
    if (!faultPoint.empty()) env["TARN_FAULT_POINT"] = faultPoint;
    process_ = std::make_unique<testing::TarnProcess>(env);
    auto port = process_->waitForPort();
    EXPECT_TRUE(port) << process_->output();
    return port.value_or(0);
  }

  testing::TarnProcess& process() { return *process_; }
  const VaultFixture& vault() const { return vault_; }

 private:
  // Declared before process_ and so destroyed after it: the directory outlives the process object
  // that uses it.
  testing::TempDir dir_;
  VaultFixture vault_;
  std::unique_ptr<testing::TarnProcess> process_;
};

TEST(VaultCredentialCrash, AKillAroundTheCommitLeavesOldOrNewState) {
  struct Case {
    const char* point;
    bool committed;
  } cases[] = {{"vault-credentials.before-commit", false}, {"vault-credentials.after-commit", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    VaultProcess server;
    int port = server.start(c.point);
    ASSERT_NE(port, 0);
    int status = 0;
    HttpClient asking = signIn(port, server.vault().authProofText(), status);
    HttpClient other = signIn(port, server.vault().authProofText(), status);
    ASSERT_EQ(status, 200);
    auto r = post(asking, "/api/vault/credentials", changeBody(server.vault()));
    // Status 0 means that no HTTP answer arrived, as expected when the process dies while handling
    // the request.
    EXPECT_EQ(r.status, 0) << "the process answered: " << r.body;
    EXPECT_EQ(server.process().wait(), -SIGKILL);

    // No fault point this time, so the second process runs on whatever state the kill left.
    port = server.start();
    ASSERT_NE(port, 0);
    const std::string oldProof = server.vault().authProofText();
    const std::string newProof = testing::proofText(kNewProofBytes);
    // The restarted process may listen on another port, so the old cookies are carried over to a
    // client for the new one.
    HttpClient probe(port);
    probe.cookies = other.cookies;
    EXPECT_EQ(probe.get("/api/check").status, c.committed ? 401 : 200);
    probe.cookies = asking.cookies;
    // After the commit even the asking client's old session is gone; its replacement was lost with
    // the unsent answer.
    EXPECT_EQ(probe.get("/api/check").status, c.committed ? 401 : 200);
    signIn(port, oldProof, status);
    EXPECT_EQ(status, c.committed ? 401 : 200);
    signIn(port, newProof, status);
    EXPECT_EQ(status, c.committed ? 200 : 401);
    // Signs in with whichever proof must now work and reads the wrapped key, which has to come
    // from the same side of the commit as the proof.
    auto keys = signIn(port, c.committed ? newProof : oldProof, status).get("/api/vault/keys");
    EXPECT_EQ(testing::jsonOf(keys)["wrapped_key"],
              Json::parse(c.committed ? testing::fakeEnvelope('w') : server.vault().wrappedKey));
    server.process().kill9();
    server.process().wait();
  }
}

}  // namespace
}  // namespace tarn::server
