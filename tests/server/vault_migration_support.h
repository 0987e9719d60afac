// Drives the migration to the encrypted vault through the API as a browser would, with
// fake envelopes (the server never decrypts), and looks for plaintext left on disk.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vault_notes_support.h"

namespace tarn::testing {

inline const std::string kMigrationAuthProof(32, 'M');
inline const std::string kMigrationRecoveryProof(32, 'Q');

// The start body of a new vault; `vaultID` is the raw identifier.
inline Json migrationStartBody(const std::string& password,
                                      const std::string& vaultID = std::string(16, 'n')) {
  return Json{{"old_password", password},
                     {"vault_id", base64URLEncode(vaultID)},
                     {"kdf_salt", base64URLEncode(std::string(16, 'S'))},
                     {"kdf_memory_kib", 19456},
                     {"kdf_iterations", 2},
                     {"auth_proof", proofText(kMigrationAuthProof)},
                     {"recovery_proof", proofText(kMigrationRecoveryProof)},
                     {"wrapped_key", Json::parse(fakeEnvelope('k'))},
                     {"wrapped_recovery_key", Json::parse(fakeEnvelope('r'))}};
}

inline HttpResponse postJSON(const HttpClient& client, const std::string& target,
                             const Json& body) {
  return sendJSON(client, "POST", target, body.dump());
}

// Stages and verifies every note the server still lists; false on the first refusal.
inline bool stageAndVerifyAll(const HttpClient& client) {
  for (;;) {
    auto next = client.get("/api/vault/migration/next");
    if (next.status != 200) return false;
    const Json list = jsonOf(next);
    if (list.empty()) return true;
    for (const auto& item : list) {
      const std::string id = item["id"];
      auto staged = postJSON(client, "/api/vault/migration/stage",
                             {{"id", id},
                              {"revision", item["revision"]},
                              {"summary", Json::parse(fakeEnvelope('s'))},
                              {"body", Json::parse(fakeEnvelope('b', 64))}});
      if (staged.status != 200) return false;
      auto back = client.get("/api/vault/migration/staged/" + id);
      if (back.status != 200) return false;
      auto verified = postJSON(client, "/api/vault/migration/verify",
                               {{"id", id}, {"body_hash", jsonOf(back)["body_hash"]}});
      if (verified.status != 200) return false;
    }
  }
}

// Every regular file under root whose bytes contain needle (the database, its log,
// backups and note files alike).
inline std::vector<std::string> filesContaining(const std::string& root, const std::string& needle) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file() || it->is_symlink()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    if (bytes.str().find(needle) != std::string::npos) found.push_back(it->path().string());
  }
  return found;
}

// Names in dir beginning with prefix.
inline std::vector<std::string> entriesWithPrefix(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

}  // namespace tarn::testing
