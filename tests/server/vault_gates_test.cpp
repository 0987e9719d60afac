// The vault-state gates over real HTTP: every note route in every vault mode with the
// protocol header "1", "01" or absent; the session check before every gate; the
// vault-change switch; and a vault row that cannot be read, which every gate and
// vault handler reports as its own failure.
#include <gtest/gtest.h>

#include <set>

#include "notes_api_support.h"
#include "support/vault_fixture.h"

namespace tarn::server {
namespace {

using testing::HttpClient;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::jsonOf;
using testing::TestServer;

struct Route {
  const char* method;
  const char* target;
  std::string body;
  bool write;
};

// Every note route, with bodies the plaintext handlers refuse or answer without
// changing anything: which handler answered is what matters here.
// Targets and bodies are picked so that the encrypted twin's answer differs from the
// plaintext handler's (except for the bulk read, whose two answers to an unknown ID
// are the same bytes).
const Route kNoteRoutes[] = {
    {"GET", "/api/notes?tag=x", "", false},
    {"GET", "/api/search?q=x", "", false},
    {"GET", "/api/tags", "", false},
    {"GET", "/api/notes/abc", "", false},
    {"GET", "/api/sync", "", false},
    {"GET", "/api/sync/notes?ids=abc", "", false},
    {"POST", "/api/notes", "{}", true},
    {"DELETE", "/api/notes/abc?base_revision=0", "", true},
    {"POST", "/api/sync/push",
     R"({"device_id":"device-1","operations":[{"client_sequence":1,"op_id":"op-1",)"
     R"("type":"bogus","title":"plain"}]})",
     true},
};

HttpResponse send(const HttpClient& client, const Route& route, const char* protocol) {
  HttpRequest req;
  req.method = route.method;
  req.target = route.target;
  req.body = route.body;
  req.headers = {{"Content-Type", "application/json"}};
  if (protocol != nullptr) req.headers.emplace_back("X-Tarn-Vault-Protocol", protocol);
  return client.send(req);
}

// Which side answered: a gate's code, "vault" for the encrypted twin, "plain" for the
// plaintext handler.
std::string answeredBy(const HttpResponse& r) {
  static const std::set<std::string> gateCodes = {
      "vault_migration_in_progress", "vault_maintenance_in_progress", "encrypted_client_required",
      "vault_status_failed", "authentication_required"};
  const std::string code = jsonOf(r).is_object() ? jsonOf(r).value("code", "") : "";
  if (gateCodes.count(code)) return code;
  static const std::set<std::string> vaultCodes = {"client_search_required",
                                                    "invalid_encrypted_note", "invalid_request"};
  if (vaultCodes.count(code)) return "vault";
  const std::string message = jsonOf(r).is_object() ? jsonOf(r).value("error", "") : "";
  if (message == "note not found" || message == "invalid note or revision") return "vault";
  return "plain";
}

std::string expected(const std::string& mode, const Route& route, const char* protocol) {
  if (mode == "legacy") return "plain";
  if (mode == "preparing") return route.write ? "vault_migration_in_progress" : "plain";
  if (mode == "cleaning") return "vault_maintenance_in_progress";
  if (protocol == nullptr || std::string(protocol) != "1") return "encrypted_client_required";
  // The change feed has one handler for both kinds of notes; the bulk read's two
  // handlers answer an unknown ID alike.
  const std::string target = route.target;
  return target == "/api/sync" || target.starts_with("/api/sync/notes") ? "plain" : "vault";
}

TEST(VaultGates, EveryNoteRouteInEveryMode) {
  TestServer server;
  HttpClient client = testing::signedInClient(server);  // sessions outlive mode changes
  HttpClient anonymous = server.client();
  for (const char* mode : {"legacy", "preparing", "cleaning", "encrypted"}) {
    if (std::string(mode) != "legacy") {
      testing::VaultFixture vault;
      vault.mode = mode;
      ASSERT_TRUE(testing::writeVaultConfig(*server.app().db, vault).ok());
    }
    for (const Route& route : kNoteRoutes) {
      for (const char* protocol : {"1", "01", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(std::string(mode) + " " + route.method + " " + route.target + " header " +
                     (protocol ? protocol : "absent"));
        auto r = send(client, route, protocol);
        EXPECT_EQ(answeredBy(r), expected(mode, route, protocol)) << r.status << " " << r.body;
        // The session check comes first, whatever the mode and the header.
        EXPECT_EQ(answeredBy(send(anonymous, route, protocol)), "authentication_required");
      }
    }
  }
}

TEST(VaultGates, VaultChangeSwitchAnswersAfterTheSessionCheck) {
  TestServer::Options options;
  options.disableVaultChanges = true;
  TestServer server(options);
  HttpClient client = testing::signedInClient(server);
  HttpClient anonymous = server.client();
  const Route changing[] = {
      {"POST", "/api/vault/credentials", "{}", true},
      {"POST", "/api/vault/setup/verify-password", "{}", true},
      {"DELETE", "/api/devices/00000000000000000000000000000000", "", true},
  };
  for (const Route& route : changing) {
    SCOPED_TRACE(route.target);
    auto refused = send(client, route, nullptr);
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_EQ(jsonOf(refused)["code"], "vault_changes_disabled");
    EXPECT_EQ(send(anonymous, route, nullptr).status, 401);
  }
  // Reading the vault's state is not a change.
  EXPECT_EQ(client.get("/api/vault/keys").status, 409);
}

TEST(VaultGates, AnUnreadableVaultRowIsReportedByEveryGateAndHandler) {
  TestServer server;
  HttpClient client = testing::signedInClient(server);
  testing::VaultFixture vault;
  ASSERT_TRUE(testing::breakVaultConfig(*server.app().db).ok());
  struct Case {
    Route route;
    int status;
    const char* code;
  } cases[] = {
      {{"GET", "/api/check", "", false}, 500, "vault_status_failed"},
      {{"GET", "/api/vault/bootstrap", "", false}, 500, "vault_status_failed"},
      {{"GET", "/api/vault/keys", "", false}, 500, "vault_status_failed"},
      {{"POST", "/api/vault/setup/verify-password", R"({"password":"x"})", true}, 500,
       "vault_status_failed"},
      {{"POST", "/api/login", R"({"password":"x"})", true}, 500, "vault_status_failed"},
      {{"GET", "/api/notes", "", false}, 500, "vault_status_failed"},
      {{"POST", "/api/sync/push", "{}", true}, 500, "vault_status_failed"},
      // The credential change reports the vault as unavailable instead.
      {{"POST", "/api/vault/credentials",
        R"({"kind":"recovery","current_proof":")" + vault.authProofText() +
            R"(","new_proof":")" + vault.recoveryProofText() +
            R"(","wrapped_key":)" + testing::fakeEnvelope('k') + "}",
        true},
       409, "vault_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route.target);
    auto r = send(client, c.route, "1");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(jsonOf(r)["code"], c.code);
  }
}

}  // namespace
}  // namespace tarn::server
