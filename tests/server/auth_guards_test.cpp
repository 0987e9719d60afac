// The vault-mode router and the instance check, driven directly: the note routes that
// use them belong to other files, and these are decisions over the vault row alone.
#include <gtest/gtest.h>

#include "server/app.h"
#include "server/guards.h"
#include "store/migrations.h"
#include "support/recording_writer.h"

namespace tarn::server {
namespace {

// Drives vaultRoute and requireServerInstance against an in-memory database, with a
// RecordingWriter in place of a connection. SetUp gives each test its own database and App; a test
// then stores a vault mode, leaves the row absent or drops the table, and calls the guard. route()
// folds the outcome into one string, so a table can compare the chosen handler and an error code
// alike. It also leaves the HTTP status in status_, which is why status checks come after the
// call.
class GuardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = store::DB::open(":memory:");
    ASSERT_TRUE(db.ok());
    db_ = std::move(db).value();
    ASSERT_TRUE(store::initDB(*db_, "").ok());
    app_.db = db_.get();
    app_.instanceID = "0123456789abcdef0123456789abcdef";
  }

  // Writes the row under id 1 with INSERT OR REPLACE, so a test can call this repeatedly to move
  // from one mode to the next.
  void setMode(const std::string& mode) {
    auto conn = db_->conn();
    ASSERT_TRUE(conn.exec("INSERT OR REPLACE INTO vault_config (id, mode, vault_id, kdf_salt, "
                          "kdf_memory_kib, kdf_iterations, auth_hash, recovery_hash, "
                          "wrapped_key, wrapped_recovery_key, epoch) "
                          "VALUES (1, ?, 'v', 's', 19456, 2, x'', x'', '{}', '{}', 1)",
                          mode)
                    .ok());
  }

  // Runs the routed handler; returns "plain", "vault", or the error code.
  std::string route(bool write, const std::string& protocolHeader, bool haveVault = true) {
    // Each marker handler writes its own name, so the response body shows which one the router
    // picked.
    auto mark = [](const char* which) {
      return [which](httpx::ResponseWriter& w, httpx::Request&) { (void)w.write(which); };
    };
    httpx::Handler h =
        vaultRoute(app_, mark("plain"), write, haveVault ? mark("vault") : httpx::Handler());
    httpx::Request r;
    // An empty string leaves the header off altogether, so "" in the tables below means absent,
    // not sent empty.
    if (!protocolHeader.empty()) r.headers.set("X-Tarn-Vault-Protocol", protocolHeader);
    testing::RecordingWriter w;
    h(w, r);
    status_ = w.status();
    return w.status() == 200 ? w.body : w.code();
  }

  std::unique_ptr<store::DB> db_;
  App app_;
  int status_ = 0;
};

TEST_F(GuardsTest, VaultRouteByMode) {
  struct Case {
    const char* mode;  // "" for no vault row
    bool write;
    const char* header;
    const char* want;
    int status;
  };
  // Only the exact value "1" opens an encrypted vault: "true" and "01" both get 426. While
  // preparing, reads still go to the plain handler and writes get 423; while cleaning, both are
  // refused whatever the header.
  const Case cases[] = {
      {"", false, "", "plain", 200},
      {"", true, "1", "plain", 200},
      {"preparing", false, "", "plain", 200},
      {"preparing", true, "1", "vault_migration_in_progress", 423},
      {"encrypted", false, "", "encrypted_client_required", 426},
      {"encrypted", false, "true", "encrypted_client_required", 426},
      {"encrypted", true, "01", "encrypted_client_required", 426},
      {"encrypted", false, "1", "vault", 200},
      {"encrypted", true, "1", "vault", 200},
      {"cleaning", false, "1", "vault_maintenance_in_progress", 423},
      {"cleaning", true, "", "vault_maintenance_in_progress", 423},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.write ? " write" : " read") + " header " + c.header);
    // The row outlives its case, so the "" cases must stay at the top; further down they would run
    // in the mode set before them.
    if (*c.mode) setMode(c.mode);
    EXPECT_EQ(route(c.write, c.header), c.want);
    EXPECT_EQ(status_, c.status);
  }
}

TEST_F(GuardsTest, VaultRouteWithoutEncryptedHandler) {
  setMode("encrypted");
  EXPECT_EQ(route(false, "1", false), "not_implemented");
  EXPECT_EQ(status_, 501);
  // The protocol check comes before the missing handler is reported, so without the header the
  // answer is not 501.
  EXPECT_EQ(route(false, "", false), "encrypted_client_required");
}

TEST_F(GuardsTest, VaultRouteReadFailure) {
  {
    auto conn = db_->conn();
    ASSERT_TRUE(conn.exec("DROP TABLE vault_config").ok());
  }
  EXPECT_EQ(route(false, ""), "vault_status_failed");
  EXPECT_EQ(status_, 500);
}

TEST_F(GuardsTest, RequireServerInstance) {
  struct Case {
    const char* header;  // nullptr: absent
    bool ok;
  };
  // An absent or empty header passes. The comparison is case-sensitive: the same ID in upper case
  // is refused.
  const Case cases[] = {{nullptr, true},
                        {"", true},
                        {"0123456789abcdef0123456789abcdef", true},
                        {"0123456789ABCDEF0123456789ABCDEF", false},
                        {"someone else", false}};
  for (const auto& c : cases) {
    httpx::Request r;
    if (c.header) r.headers.set("X-Tarn-Instance-ID", c.header);
    testing::RecordingWriter w;
    EXPECT_EQ(requireServerInstance(app_, w, r), c.ok) << (c.header ? c.header : "absent");
    if (c.ok) {
      // On success the guard must leave the response unstarted, since the route's handler still
      // has to write it.
      EXPECT_FALSE(w.headerWritten());
    } else {
      EXPECT_EQ(w.status(), 409);
      EXPECT_EQ(w.code(), "server_instance_changed");
    }
  }
}

}  // namespace
}  // namespace tarn::server
