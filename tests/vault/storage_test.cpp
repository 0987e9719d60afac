// The encrypted file journal in the in-process server: rows written by hand that
// point anywhere but at their own note's body file, injected disk failures (full
// disk while staging, I/O errors at the rename and the directory flush), the
// bookkeeping that blocks one note instead of the vault, the retries that heal a
// quarantined row, and the resolution of one that can never complete.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "journal/journal.h"
#include "note/files.h"
#include "server/journals.h"
#include "server/vault_notes_support.h"

namespace tarn::server {
namespace {

namespace fs = std::filesystem;
using testing::fakeEnvelope;
using testing::HttpClient;
using testing::jsonOf;
using testing::vaultGet;
using testing::vaultSave;
using testing::ScopedFaultFail;

class VaultJournal : public ::testing::Test {
 protected:
  VaultJournal() {
    EXPECT_TRUE(testing::writeVaultConfig(*server_.app().db, vault_).ok());
    client_ = std::make_unique<HttpClient>(testing::signInWithVaultProof(server_.port(), vault_));
  }
  const HttpClient& client() { return *client_; }
  std::string path(const std::string& relative) { return server_.notesDir() + "/" + relative; }
  int64_t count(const std::string& sql) {
    int64_t n = -1;
    auto conn = server_.app().db->conn();
    EXPECT_TRUE(conn.prepare(sql).one([&](const store::Stmt& s) { n = s.int64(0); }).ok());
    return n;
  }
  void insertRow(store::JournalRow op) {
    auto tx = server_.app().db->begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(vaultJournal(server_.app()).record(*tx, op).ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  void recover() {
    std::lock_guard<std::mutex> lock(server_.app().noteMu);
    Status st = vaultJournal(server_.app()).recover();
    ASSERT_TRUE(st.ok()) << st.error().message();
  }

  testing::TestServer server_;
  testing::VaultFixture vault_;
  std::unique_ptr<HttpClient> client_;
};

TEST_F(VaultJournal, RowsPointingElsewhereTouchNothingAndBlockOnlyTheirNote) {
  ASSERT_EQ(vaultSave(client(), "n", 0, fakeEnvelope('n')).status, 200);
  ASSERT_EQ(vaultSave(client(), "other", 0, fakeEnvelope('o')).status, 200);
  ASSERT_TRUE(note::writeFile(path("victim.md"), "keep me").ok());
  ASSERT_TRUE(note::writeFile(path(".tarn-vault/epoch-1/.tarn-stage-x"), fakeEnvelope('x')).ok());
  ASSERT_TRUE(note::writeFile(path(".tarn-vault/epoch-1/plain"), fakeEnvelope('x')).ok());
  fs::create_directories(path("elsewhere"));
  ASSERT_TRUE(note::writeFile(path("elsewhere/.tarn-stage-y"), fakeEnvelope('y')).ok());
  const std::string hash = note::contentHash(fakeEnvelope('x'));
  struct Case {
    const char* name;
    store::JournalRow op;
  } cases[] = {
      {"target outside the vault", {"r1", "delete", "n", "", "victim.md", ""}},
      {"target climbing out", {"r2", "delete", "n", "", ".tarn-vault/epoch-1/../../victim.md", ""}},
      {"another note's file", {"r3", "delete", "n", "", ".tarn-vault/epoch-1/other.md.enc", ""}},
      {"stage in another directory",
       {"r4", "replace", "n", "elsewhere/.tarn-stage-y", ".tarn-vault/epoch-1/n.md.enc", hash}},
      {"stage without its prefix",
       {"r5", "replace", "n", ".tarn-vault/epoch-1/plain", ".tarn-vault/epoch-1/n.md.enc", hash}},
      {"unknown action",
       {"r6", "chmod", "n", ".tarn-vault/epoch-1/.tarn-stage-x", ".tarn-vault/epoch-1/n.md.enc", hash}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    insertRow(c.op);
    recover();
    EXPECT_EQ(count("SELECT failure_count FROM vault_file_operations WHERE id = '" + c.op.id + "'"), 1);
    auto refused = vaultSave(client(), "n", 1, fakeEnvelope('N'));
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(jsonOf(refused)["code"], "note_file_recovery_blocked");
    EXPECT_EQ(jsonOf(refused)["note_id"], "n");
    EXPECT_EQ(vaultGet(client(), "/api/notes/n").status, 503);
    // Every other note keeps working.
    EXPECT_EQ(vaultGet(client(), "/api/notes/other").status, 200);
    auto conn = server_.app().db->conn();
    ASSERT_TRUE(conn.exec("DELETE FROM vault_file_operations").ok());
  }
  EXPECT_EQ(*note::readFile(path("victim.md")), "keep me");
  EXPECT_EQ(*note::readFile(path(".tarn-vault/epoch-1/other.md.enc")), fakeEnvelope('o'));
  EXPECT_EQ(*note::readFile(path(".tarn-vault/epoch-1/n.md.enc")), fakeEnvelope('n'));
  EXPECT_TRUE(fs::exists(path("elsewhere/.tarn-stage-y")));
  EXPECT_TRUE(fs::exists(path(".tarn-vault/epoch-1/plain")));
}

// The crash a damaged disk leaves: revision 2 committed with its journal row, and a
// stage file whose bytes are not the ones the device sent. No retry can mend that:
// at its third failure the row is resolved. The note moves on to revision 3 with the
// body its file still holds (revision 1's, which every device can open), revision 2 is
// reported lost to the device that still has its text, and the damaged stage, which
// nobody could ever decrypt, goes.
TEST_F(VaultJournal, ADamagedRowIsResolvedAtItsThirdFailureWithoutLoss) {
  ASSERT_EQ(vaultSave(client(), "n", 0, fakeEnvelope('n')).status, 200);
  const std::string stage = ".tarn-vault/epoch-1/.tarn-stage-damaged";
  ASSERT_TRUE(note::writeFile(path(stage), "damaged bytes").ok());
  {
    auto tx = server_.app().db->begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->exec("UPDATE vault_notes SET revision = 2 WHERE id = 'n'").ok());
    store::JournalRow row{"bad", "replace", "n", stage, ".tarn-vault/epoch-1/n.md.enc",
                          note::contentHash(fakeEnvelope('2'))};
    ASSERT_TRUE(vaultJournal(server_.app()).record(*tx, row).ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  // Start-up recovery counts a failure each time and serves anyway.
  server_.restart();
  server_.restart();
  client_ = std::make_unique<HttpClient>(testing::signInWithVaultProof(server_.port(), vault_));
  EXPECT_EQ(count("SELECT failure_count FROM vault_file_operations"), 2);
  EXPECT_EQ(vaultGet(client(), "/api/notes/n").status, 503);
  // The third failure (any write's recovery) resolves it.
  EXPECT_EQ(vaultSave(client(), "fresh", 0, fakeEnvelope('f')).status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vault_file_operations"), 0);
  auto got = vaultGet(client(), "/api/notes/n");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(jsonOf(got)["revision"], 3);
  EXPECT_EQ(jsonOf(got)["lost_revisions"], Json::array({2}));
  EXPECT_EQ(jsonOf(got)["body"], Json::parse(fakeEnvelope('n')));
  EXPECT_FALSE(fs::exists(path(stage)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_changes WHERE note_id = 'n' AND revision = 3"), 1);
  // The note takes writes again, at its new revision.
  EXPECT_EQ(vaultSave(client(), "n", 3, fakeEnvelope('N')).status, 200);
}

// A failure that passes (here an I/O error at every rename) quarantines the row after
// three writes, and only its note is refused. The retries heal it: none before its
// back-off has passed, one after, and every start-up tries all quarantined rows.
TEST_F(VaultJournal, AQuarantinedRowHealsWhenItsFailurePasses) {
  ASSERT_EQ(vaultSave(client(), "n", 0, fakeEnvelope('1')).status, 200);
  {
    // During the spell every write fails after its commit, and each one's recovery
    // counts another failure of the rows before it.
    ScopedFaultFail fail("vault.rename");
    EXPECT_EQ(vaultSave(client(), "n", 1, fakeEnvelope('2')).status, 500);
    for (char other : {'a', 'b', 'c'})
      EXPECT_EQ(vaultSave(client(), std::string(1, other), 0, fakeEnvelope(other)).status, 500);
  }
  EXPECT_EQ(count("SELECT quarantined FROM vault_file_operations WHERE note_id = 'n'"), 1);
  EXPECT_EQ(vaultGet(client(), "/api/notes/n").status, 503);
  EXPECT_EQ(vaultGet(client(), "/api/notes/c").status, 200);

  const auto now = std::chrono::system_clock::now();
  retryQuarantinedRows(server_.app(), now, /*all=*/false);
  EXPECT_EQ(vaultGet(client(), "/api/notes/n").status, 503);  // its back-off has not passed
  retryQuarantinedRows(server_.app(), now + std::chrono::minutes(2), /*all=*/false);
  auto got = vaultGet(client(), "/api/notes/n");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(jsonOf(got)["body"], Json::parse(fakeEnvelope('2')));
  EXPECT_EQ(count("SELECT COUNT(*) FROM vault_file_operations WHERE note_id = 'n'"), 0);

  // Quarantined again, then healed by a restart.
  {
    ScopedFaultFail fail("vault.rename");
    EXPECT_EQ(vaultSave(client(), "n", 2, fakeEnvelope('3')).status, 500);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(vaultSave(client(), "n", 3, fakeEnvelope('x')).status, 503);
  }
  EXPECT_EQ(count("SELECT quarantined FROM vault_file_operations WHERE note_id = 'n'"), 1);
  server_.restart();
  client_ = std::make_unique<HttpClient>(testing::signInWithVaultProof(server_.port(), vault_));
  EXPECT_EQ(count("SELECT COUNT(*) FROM vault_file_operations"), 0);
  EXPECT_EQ(jsonOf(vaultGet(client(), "/api/notes/n"))["body"], Json::parse(fakeEnvelope('3')));
}

TEST_F(VaultJournal, AReplacementAlreadyInPlaceCompletesWithoutItsStage) {
  ASSERT_EQ(vaultSave(client(), "n", 0, fakeEnvelope('n')).status, 200);
  insertRow({"done", "replace", "n", ".tarn-vault/epoch-1/.tarn-stage-gone",
             ".tarn-vault/epoch-1/n.md.enc", note::contentHash(fakeEnvelope('n'))});
  recover();
  EXPECT_EQ(count("SELECT COUNT(*) FROM vault_file_operations"), 0);
  EXPECT_EQ(vaultGet(client(), "/api/notes/n").status, 200);
}

TEST_F(VaultJournal, InjectedDiskFailuresAnswerAnErrorAndLoseNothing) {
  ASSERT_EQ(vaultSave(client(), "n", 0, fakeEnvelope('1')).status, 200);
  {
    ScopedFaultFail fail("vault.stage");  // a full disk before the commit
    auto r = vaultSave(client(), "n", 1, fakeEnvelope('2'));
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(jsonOf(r)["code"], "save_note_failed");
  }
  EXPECT_EQ(count("SELECT revision FROM vault_notes WHERE id = 'n'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vault_file_operations"), 0);

  // After the commit: the new revision stands, the journal finishes the file later.
  for (const char* point : {"vault.rename", "vault.sync"}) {
    SCOPED_TRACE(point);
    const int64_t base = count("SELECT revision FROM vault_notes WHERE id = 'n'");
    const std::string body = fakeEnvelope(point[6]);
    {
      ScopedFaultFail fail(point);
      auto r = vaultSave(client(), "n", base, body);
      EXPECT_EQ(r.status, 500) << r.body;
      EXPECT_EQ(vaultGet(client(), "/api/notes/n").status, 503);  // never the old body
      EXPECT_EQ(vaultSave(client(), "n", base + 1, fakeEnvelope('z')).status, 503);
    }
    auto got = vaultGet(client(), "/api/notes/n");
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(jsonOf(got)["revision"], base + 1);
    EXPECT_EQ(*note::readFile(path(".tarn-vault/epoch-1/n.md.enc")), body);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_file_operations"), 0);
  }
  {
    ScopedFaultFail fail("vault.sync");
    const int64_t base = count("SELECT revision FROM vault_notes WHERE id = 'n'");
    EXPECT_EQ(testing::vaultSend(client(), "DELETE", "/api/notes/n?base_revision=" +
                                                         std::to_string(base)).status,
              500);
  }
  EXPECT_EQ(vaultGet(client(), "/api/notes/n").status, 404);
  EXPECT_FALSE(fs::exists(path(".tarn-vault/epoch-1/n.md.enc")));
  for (const auto& e : fs::directory_iterator(path(".tarn-vault/epoch-1")))
    ADD_FAILURE() << "left behind: " << e.path();
}

}  // namespace
}  // namespace tarn::server
