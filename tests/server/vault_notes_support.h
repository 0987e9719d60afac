// Helpers of the encrypted notes tests: requests carrying the vault protocol header,
// sign-in with a vault proof, and save bodies whose envelopes are spliced in as exact
// texts (so a test can tell whether the server kept every byte).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "notes_api_support.h"
#include "support/vault_fixture.h"

namespace tarn::testing {

inline HttpResponse vaultSend(const HttpClient& client, const std::string& method,
                              const std::string& target, const std::string& body = "") {
  HttpRequest req;
  req.method = method;
  req.target = target;
  req.body = body;
  req.headers = {{"X-Tarn-Vault-Protocol", "1"}};
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  return client.send(req);
}

inline HttpResponse vaultGet(const HttpClient& client, const std::string& target) {
  return vaultSend(client, "GET", target);
}

// A client carrying the session of a sign-in with the fixture's auth proof.
inline HttpClient signInWithVaultProof(int port, const VaultFixture& vault) {
  HttpClient client(port);
  auto r = client.post("/api/login", Json{{"proof", vault.authProofText()}}.dump(),
                       {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 200) << r.body;
  client.cookies = "session=" + cookieFrom(r, "session");
  return client;
}

// {"id":..,"base_revision":..,"epoch":..,"summary":<summary>,"body":<body>} with the
// two envelope texts exactly as given.
inline std::string vaultSaveBody(const std::string& id, int64_t base, int64_t epoch,
                                 const std::string& summary, const std::string& body) {
  return R"({"id":")" + id + R"(","base_revision":)" + std::to_string(base) +
         R"(,"epoch":)" + std::to_string(epoch) + R"(,"summary":)" + summary +
         R"(,"body":)" + body + "}";
}

inline HttpResponse vaultSave(const HttpClient& client, const std::string& id, int64_t base,
                              const std::string& body, int64_t epoch = 1,
                              const std::string& summary = fakeEnvelope('s')) {
  return vaultSend(client, "POST", "/api/notes", vaultSaveBody(id, base, epoch, summary, body));
}

// One encrypted push operation as JSON text, its envelopes spliced in exactly;
// `extra` is appended inside the object (",\"pinned\":true", a stray member, ...).
inline std::string vaultSaveOp(int64_t seq, const std::string& opID, const std::string& noteID,
                               int64_t base, const std::string& body, int64_t epoch = 1,
                               const std::string& extra = "") {
  return R"({"client_sequence":)" + std::to_string(seq) + R"(,"op_id":")" + opID +
         R"(","type":"note.save","note_id":")" + noteID + R"(","base_revision":)" +
         std::to_string(base) + R"(,"epoch":)" + std::to_string(epoch) +
         R"(,"summary":)" + fakeEnvelope('s') + R"(,"body":)" + body + extra + "}";
}

// A note.delete or note.pin (pinned given) operation.
inline std::string vaultNoteOp(int64_t seq, const std::string& opID, const std::string& type,
                               const std::string& noteID, int64_t base, int64_t epoch = 1,
                               std::optional<bool> pinned = std::nullopt) {
  std::string op = R"({"client_sequence":)" + std::to_string(seq) + R"(,"op_id":")" + opID +
                   R"(","type":")" + type + R"(","note_id":")" + noteID +
                   R"(","base_revision":)" + std::to_string(base) + R"(,"epoch":)" +
                   std::to_string(epoch);
  if (pinned) op += std::string(R"(,"pinned":)") + (*pinned ? "true" : "false");
  return op + "}";
}

inline HttpResponse vaultPush(const HttpClient& client, const std::string& device,
                              const std::vector<std::string>& ops,
                              std::vector<std::pair<std::string, std::string>> headers = {}) {
  std::string body = R"({"device_id":")" + device + R"(","operations":[)";
  for (size_t i = 0; i < ops.size(); ++i) body += (i ? "," : "") + ops[i];
  body += "]}";
  HttpRequest req;
  req.method = "POST";
  req.target = "/api/sync/push";
  req.body = body;
  req.headers = std::move(headers);
  req.headers.emplace_back("X-Tarn-Vault-Protocol", "1");
  req.headers.emplace_back("Content-Type", "application/json");
  return client.send(req);
}

}  // namespace tarn::testing
