// Durability of encrypted saves, deletes and pushes in the real `tarn` process: killed with
// SIGKILL at every step between the durable writes (after the stage, the commit, the
// rename, the directory flush, the row deletion); after a restart every acknowledged
// body is readable with exactly its bytes, rows and body files agree, the journal is
// empty and no stage file is left.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <set>

#include "note/files.h"
#include "store/migrations.h"
#include "support/tarn_process.h"
#include "support/temp_dir.h"
#include "sync_push_support.h"
#include "vault_notes_support.h"

namespace tarn::server {
namespace {

namespace fs = std::filesystem;
using testing::fakeEnvelope;
using testing::HttpClient;
using testing::jsonOf;

// Every case here builds a fresh directory and server, saves two notes through an unarmed process,
// then restarts it with one fault point set. The request that reaches the point kills the process,
// and a clean restart has to repair what was left. The database and the notes directory live in
// the temp directory and outlast each process; only the process and its signed-in client are
// replaced. The closing check stops the server to read the disk directly, so it has to be the last
// step of a case.
class VaultServer {
 public:
  // The schema and vault config are written before any process runs, because start() signs in with
  // the vault proof straight away. These are EXPECT checks since a fatal ASSERT cannot be used in
  // a constructor.
  explicit VaultServer(const testing::TempDir& dir) : dir_(dir) {
    auto db = store::DB::open(dir_.file("tarn.db"));
    EXPECT_TRUE(db.ok());
    EXPECT_TRUE(store::initDB(**db, "").ok());
    EXPECT_TRUE(testing::writeVaultConfig(**db, vault_).ok());
  }
  // The directory is held by reference, so the TempDir must be declared before the server. Reverse
  // destruction then kills the process before its files go.
  ~VaultServer() { stop(); }

  // A failed ASSERT leaves only this function, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE. PORT is 0, so the real port is known only once the process reports
  // it.
  void start(const std::string& faultPoint = "") {
    std::map<std::string, std::string> env{{"TARN_DIR", dir_.file("notes")},
                                           {"TARN_DB", dir_.file("tarn.db")},
                                           {"PORT", "0"},
                                           {"TARN_NO_BROWSER", "1"}};
    // Left out of the environment when empty, so the restart after a crash runs to the end instead
    // of dying at the same point again.
    if (!faultPoint.empty()) env["TARN_FAULT_POINT"] = faultPoint;
    process_ = std::make_unique<testing::TarnProcess>(env);
    auto port = process_->waitForPort();
    ASSERT_TRUE(port) << process_->output();
    client_ = std::make_unique<HttpClient>(testing::signInWithVaultProof(*port, vault_));
  }
  // Even this ordinary stop is a SIGKILL, so nothing may depend on an orderly shutdown. Calling it
  // twice is harmless, but client() refers to a dead process until the next start().
  void stop() {
    if (!process_) return;
    if (process_->running()) process_->kill9();
    process_->wait();
    process_.reset();
  }
  std::optional<int> waitForDeath() { return process_->wait(std::chrono::seconds(10)); }
  const HttpClient& client() const { return *client_; }

 private:
  const testing::TempDir& dir_;
  testing::VaultFixture vault_;
  std::unique_ptr<testing::TarnProcess> process_;
  std::unique_ptr<HttpClient> client_;
};

// `body` is the envelope's exact JSON text, compared as text and not as parsed JSON.
struct Acknowledged {
  std::string body;
  int64_t revision = 0;
};

// Asks over HTTP first, then stops the server and compares disk and database. The server is left
// stopped.
void expectConsistent(VaultServer& server, const testing::TempDir& dir,
                      const std::map<std::string, Acknowledged>& expected) {
  for (const auto& [id, want] : expected) {
    auto r = testing::vaultGet(server.client(), "/api/notes/" + id);
    ASSERT_EQ(r.status, 200) << id << ": " << r.body;
    // Searched in the raw reply, because parsing and printing again could hide a changed space or
    // member order.
    EXPECT_NE(r.body.find("\"body\":" + want.body), std::string::npos) << id;
    EXPECT_EQ(jsonOf(r)["revision"], want.revision) << id;
  }
  server.stop();
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(dir.file("notes/.tarn-vault/epoch-1"))) {
    const std::string name = e.path().filename();
    EXPECT_FALSE(name.starts_with(".tarn-stage-")) << "stage file left: " << name;
    // The suffix ".md.enc" has 7 characters: "victim.md.enc" has 13, so the first 6 remain,
    // "victim".
    if (name.ends_with(".md.enc")) files.insert(name.substr(0, name.size() - 7));
  }
  auto db = store::DB::open(dir.file("tarn.db"));
  ASSERT_TRUE(db.ok());
  auto conn = (*db)->conn();
  std::set<std::string> rows;
  ASSERT_TRUE(conn.prepare("SELECT id FROM vault_notes")
                  .each([&](const store::Stmt& s) { rows.insert(s.text(0)); })
                  .ok());
  EXPECT_EQ(rows, files) << "rows and body files disagree";
  for (const auto& [id, want] : expected)
    EXPECT_EQ(*note::readFile(dir.file("notes/.tarn-vault/epoch-1/" + id + ".md.enc")), want.body);
  // Starts at -1 so that a callback that never ran cannot pass for an empty journal.
  int64_t journal = -1;
  ASSERT_TRUE(conn.prepare("SELECT COUNT(*) FROM vault_file_operations")
                  .one([&](const store::Stmt& s) { journal = s.int64(0); })
                  .ok());
  EXPECT_EQ(journal, 0);
}

// "victim" and "bystander" saved once (revision 1 each); then the server is started
// again with the crash point armed.
void startArmed(VaultServer& server, const std::string& point) {
  // Both saves happen before arming; otherwise the first save would already hit a vault-save
  // point.
  ASSERT_NO_FATAL_FAILURE(server.start());
  ASSERT_EQ(testing::vaultSave(server.client(), "victim", 0, fakeEnvelope('1')).status, 200);
  ASSERT_EQ(testing::vaultSave(server.client(), "bystander", 0, fakeEnvelope('b')).status, 200);
  server.stop();
  ASSERT_NO_FATAL_FAILURE(server.start(point));
}

TEST(VaultNotesCrash, KilledAtEveryStepOfASaveOrDeleteRecoversOnRestart) {
  struct CrashPoint {
    const char* point;
    bool isDelete;
    // Whether the new body must survive. It is read for saves only; a deleted note is expected to
    // be gone.
    bool committed;
  } points[] = {
      {"vault-save.after-stage", false, false},    {"vault-save.after-commit", false, true},
      {"vault-journal.after-rename", false, true}, {"vault-journal.after-sync", false, true},
      {"vault-save.after-complete", false, true},  {"vault-delete.after-commit", true, true},
      {"vault-journal.after-remove", true, true},
  };
  for (const CrashPoint& p : points) {
    SCOPED_TRACE(p.point);
    testing::TempDir dir;
    VaultServer server(dir);
    ASSERT_NO_FATAL_FAILURE(startArmed(server, p.point));
    auto cut = p.isDelete
                   ? testing::vaultSend(server.client(), "DELETE", "/api/notes/victim?base_revision=1")
                   : testing::vaultSave(server.client(), "victim", 1, fakeEnvelope('2'));
    EXPECT_NE(cut.status / 100, 2) << "acknowledged before its crash point";
    auto status = server.waitForDeath();
    ASSERT_TRUE(status) << "the server did not die at " << p.point;
    EXPECT_EQ(*status, -SIGKILL);

    ASSERT_NO_FATAL_FAILURE(server.start());
    std::map<std::string, Acknowledged> expected{{"bystander", {fakeEnvelope('b'), 1}}};
    // Killed after the stage, "victim" is still body 1 at revision 1. From the commit on, the
    // restart must finish the work: body 2 at revision 2.
    if (!p.isDelete)
      expected["victim"] = p.committed ? Acknowledged{fakeEnvelope('2'), 2}
                                       : Acknowledged{fakeEnvelope('1'), 1};
    if (p.isDelete) {
      EXPECT_EQ(testing::vaultGet(server.client(), "/api/notes/victim").status, 404);
    }
    // One more save shows the recovered note still accepts writes. From base 2 it reaches revision
    // 3, from base 1 revision 2.
    if (expected.count("victim")) {
      const int64_t base = expected["victim"].revision;
      ASSERT_EQ(testing::vaultSave(server.client(), "victim", base, fakeEnvelope('3')).status, 200);
      expected["victim"] = {fakeEnvelope('3'), base + 1};
    }
    expectConsistent(server, dir, expected);
  }
}

// A push killed while its first save is between two durable steps: after a restart
// the device re-sends the batch. A committed save is answered from its record (a
// second apply would conflict on its base), the rest is applied, and a further
// re-send gets the same acknowledgements byte for byte.
TEST(VaultNotesCrash, KilledDuringAPushIsFinishedByTheResend) {
  const char* points[] = {"vault-push.after-stage", "vault-push.after-commit",
                          "vault-journal.after-rename", "vault-journal.after-sync"};
  const std::vector<std::string> ops = {
      testing::vaultSaveOp(1, "op-1", "victim", 1, fakeEnvelope('2')),
      testing::vaultSaveOp(2, "op-2", "fresh", 0, fakeEnvelope('f')),
  };
  for (const char* point : points) {
    SCOPED_TRACE(point);
    testing::TempDir dir;
    VaultServer server(dir);
    ASSERT_NO_FATAL_FAILURE(startArmed(server, point));
    // Stays 0 if the send throws, and 0 / 100 is not 2, so a lost connection counts as
    // unacknowledged.
    int cutStatus = 0;
    try {
      cutStatus = testing::vaultPush(server.client(), "dev", ops).status;
    } catch (const std::exception&) {
      // the connection died with the server
    }
    EXPECT_NE(cutStatus / 100, 2) << "acknowledged before its crash point";
    auto status = server.waitForDeath();
    ASSERT_TRUE(status) << "the server did not die at " << point;
    EXPECT_EQ(*status, -SIGKILL);

    ASSERT_NO_FATAL_FAILURE(server.start());
    auto resent = testing::vaultPush(server.client(), "dev", ops);
    ASSERT_EQ(resent.status, 200) << resent.body;
    for (const auto& ack : jsonOf(resent)["acknowledged"])
      EXPECT_EQ(ack["status"], "applied") << ack;
    // Revision 2 on both paths: applied now if the kill came before the commit, or read from the
    // record if it came after.
    EXPECT_EQ(jsonOf(resent)["acknowledged"][0]["revision"], 2);
    auto again = testing::vaultPush(server.client(), "dev", ops);
    EXPECT_EQ(testing::rawAcknowledgements(again.body), testing::rawAcknowledgements(resent.body));
    expectConsistent(server, dir,
                     {{"victim", {fakeEnvelope('2'), 2}},
                      {"fresh", {fakeEnvelope('f'), 1}},
                      {"bystander", {fakeEnvelope('b'), 1}}});
  }
}

}  // namespace
}  // namespace tarn::server
