// The migration to the encrypted vault over real HTTP: a plaintext instance migrates
// end to end and is then usable in encrypted mode with no plaintext left anywhere on
// disk; every refusal of start leaves nothing behind; the preparing phase keeps its
// state machine (re-staging resets verification, commit waits for every note).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <limits>

#include "vault/archives.h"
#include "vault/migration.h"
#include "store/migrations.h"
#include "store/vault_config.h"
#include "support/tarn_process.h"
#include "vault_migration_support.h"

namespace tarn::server {
namespace {

using testing::HttpClient;
using testing::HttpResponse;
using testing::jsonOf;
using testing::postJSON;
using testing::ScopedFaultFail;
using testing::TestServer;
using testing::expectError;

// Tests the vault's migration, reset and cleanup. The VaultMigration and VaultReset fixtures drive
// an in-process server over HTTP and look straight into its database and directories;
// MigrationProcess runs the real binary, lets a named crash point kill it and starts it again over
// the same data. A migration goes from start, through stage and verify for each note, to commit,
// which switches the mode and cleans up. The canary below is planted in notes and in an old
// database copy, so a byte search of the data directory can find plaintext that survived.
const std::string kCanary = "CANARY-c0ffee-plaintext";

class VaultMigration : public ::testing::Test {
 protected:
  // The parent of the notes directory. Migration backups are made here, beside the notes, so one
  // search from this directory covers both.
  std::string root() const { return std::filesystem::path(server_.notesDir()).parent_path(); }
  // Lets a test call the vault functions directly on the server's own database and notes, without
  // going through HTTP.
  vault::Storage storage() { return vault::Storage{*server_.app().db, server_.notesDir()}; }

  // Sends neither an ID nor a base revision, so each call creates a note, and returns the ID the
  // server gave it. Later calls in these tests treat such a note as being at revision 1.
  std::string saveNote(const std::string& title, const std::string& content,
                       const std::string& tags = "") {
    auto r = testing::saveNote(client_, {{"title", title}, {"content", content}, {"tags", tags}});
    EXPECT_EQ(r.status, 200) << r.body;
    return jsonOf(r).value("id", "");
  }

  // The default ID is the same on each call, so a repeated start() asks for the same vault and
  // resumes it; a test passes another ID to provoke a conflict.
  HttpResponse start(const std::string& vaultID = std::string(16, 'n')) {
    return postJSON(client_, "/api/vault/migration/start",
                    testing::migrationStartBody(server_.options().password, vaultID));
  }

  // An empty result means that there is no vault row. A failed read is also returned as empty but
  // fails the test first, so it cannot pass for a missing row.
  std::optional<store::VaultConfig> row() {
    auto config = store::getVaultConfig(*server_.app().db);
    EXPECT_TRUE(config.ok());
    return config.ok() ? *config : std::nullopt;
  }

  // Gives bare names, not paths; callers join them to root().
  std::vector<std::string> backups() {
    return testing::entriesWithPrefix(root(), std::string(vault::kMigrationBackupPrefix));
  }

  // Adds up the counts instead of counting rows, because one row can stand for several failures.
  // COALESCE turns the NULL that SUM gives for an empty table into 0.
  int64_t loginFailures() {
    auto conn = server_.app().db->conn();
    int64_t n = 0;
    (void)conn.prepare("SELECT COALESCE(SUM(count), 0) FROM rate_limits").one([&](const store::Stmt& s) {
      n = s.int64(0);
    });
    return n;
  }

  // Must stay above client_, whose initialiser signs in to this server.
  TestServer server_;
  HttpClient client_ = testing::signedInClient(server_);
};

TEST_F(VaultMigration, APlaintextInstanceMigratesAndLeavesNoPlaintextBehind) {
  // The canary goes into title, content and tags, so each place where a note's text is stored has
  // something to find.
  const std::string first = saveNote("Title " + kCanary, "# Body\n" + kCanary + "\n", "tag-" + kCanary);
  const std::string second = saveNote("Second", "more " + kCanary);
  // A schema upgrade's copy of the database, which holds plaintext as well.
  const std::string oldBackup = server_.dbPath() + ".pre-migration-v9-20260101T000000.000000000Z.db";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // migration starts.
  std::ofstream(oldBackup) << "SQLite format 3 " << kCanary;
  HttpClient other = testing::signedInClient(server_);
  // Both sessions were just seen, so the server holds them in memory too.
  ASSERT_EQ(other.get("/api/check").status, 200);

  auto started = start();
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(jsonOf(started), (Json{{"ok", true}, {"epoch", 1}}));
  // The backup has to exist while the migration runs; the same call must find none after the
  // commit.
  ASSERT_EQ(backups().size(), 1u);
  // Plaintext writes are frozen from the start on.
  expectError(testing::saveNote(client_, {{"id", first}, {"title", "x"}, {"content", "y"},
                                          {"base_revision", 1}}),
              423, "vault_migration_in_progress");

  auto status = client_.get("/api/vault/migration/status");
  EXPECT_EQ(jsonOf(status), (Json{{"mode", "preparing"}, {"backup_ready", true},
                                  {"source_notes", 2}, {"staged_notes", 0}, {"verified_notes", 0}}));
  ASSERT_TRUE(testing::stageAndVerifyAll(client_));
  // Both notes are verified, which is the condition for the commit that follows.
  EXPECT_EQ(jsonOf(client_.get("/api/vault/migration/status"))["verified_notes"], 2);

  auto committed = postJSON(client_, "/api/vault/migration/commit", Json::object());
  ASSERT_EQ(committed.status, 200) << committed.body;
  // The reply names the final mode and not "cleaning": commit runs the cleanup before it answers,
  // which is why the checks on files below need no waiting.
  EXPECT_EQ(jsonOf(committed), (Json{{"ok", true}, {"mode", "encrypted"}}));

  // Every old session ends; the auth proof signs in and the notes are the encrypted ones.
  EXPECT_EQ(client_.get("/api/check").status, 401);
  // This client would still get 200 if the commit ended sessions in the database alone and left
  // those in memory.
  EXPECT_EQ(other.get("/api/check").status, 401);
  HttpClient vault = server_.client();
  auto login = postJSON(vault, "/api/login", {{"proof", testing::proofText(testing::kMigrationAuthProof)}});
  ASSERT_EQ(login.status, 200) << login.body;
  // From here on the vault client is used, because the cookies from before the commit no longer
  // count.
  vault.cookies = "session=" + testing::cookieFrom(login, "session");
  auto listed = testing::vaultGet(vault, "/api/notes");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.body.find(kCanary), std::string::npos);
  auto one = testing::vaultGet(vault, "/api/notes/" + second);
  ASSERT_EQ(one.status, 200) << one.body;
  // Exactly the envelope that stageAndVerifyAll() sent, so the commit put the staged body in place
  // unchanged.
  EXPECT_EQ(jsonOf(one)["body"], Json::parse(testing::fakeEnvelope('b', 64)));
  // The save is based on revision 1, the one the plaintext note had: a note keeps its revision
  // through the migration.
  auto saved = testing::vaultSave(vault, second, 1, testing::fakeEnvelope('u'));
  EXPECT_EQ(saved.status, 200) << saved.body;

  auto r = row();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mode, "encrypted");
  EXPECT_EQ(r->backupPath, "");
  EXPECT_TRUE(backups().empty());
  // The migration did not make this copy, but it holds the same plaintext, so the cleanup has to
  // remove it as well.
  EXPECT_FALSE(std::filesystem::exists(oldBackup));
  EXPECT_FALSE(std::filesystem::exists(server_.notesDir() + "/" + first + ".md"));
  {
    auto conn = server_.app().db->conn();
    // Starts as true, so the check below cannot pass merely because the callback did not run.
    bool fts = true;
    ASSERT_TRUE(conn.prepare("SELECT COUNT(*) FROM sqlite_master WHERE name = 'note_metadata_fts'")
                    .one([&](const store::Stmt& s) { fts = s.int64(0) != 0; })
                    .ok());
    EXPECT_FALSE(fts);
  }
  // Comparing with an empty list, not just testing for emptiness, makes a failure print the paths
  // that still hold the canary.
  EXPECT_EQ(testing::filesContaining(root(), kCanary), std::vector<std::string>{});
}

TEST_F(VaultMigration, ARefusedStartCreatesNothing) {
  const std::string id = saveNote("Note", "text");
  // arrange puts one obstacle in place and undo takes it away, since all cases share one server
  // and one note. An empty message means that only the status and code are compared.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Json body;
    int status;
    std::string code;
    std::string message;
    std::function<void()> undo;
  };
  const std::string notes = server_.notesDir();
  const std::string password = server_.options().password;
  std::vector<Case> cases = {
      {"15-byte vault ID", [] {}, testing::migrationStartBody(password, std::string(15, 'n')), 400,
       "invalid_vault_setup", "", [] {}},
      {"31-byte proof", [] {},
       [&] {
         // One byte shorter than the 32-byte proofs in the normal body; all other fields stay
         // valid, so the proof alone causes the refusal.
         Json b = testing::migrationStartBody(password);
         b["auth_proof"] = testing::proofText(std::string(31, 'p'));
         return b;
       }(),
       400, "invalid_vault_setup", "", [] {}},
      {"stray file", [&] { std::ofstream(notes + "/stray.txt") << "x"; },
       testing::migrationStartBody(password), 409, "unexpected_note_files",
       "unexpected file in notes directory: \"stray.txt\"", [&] { ::unlink((notes + "/stray.txt").c_str()); }},
      {"symbolic link", [&] { ASSERT_EQ(::symlink("/etc", (notes + "/link").c_str()), 0); },
       testing::migrationStartBody(password), 409, "unexpected_note_files",
       "unexpected file in notes directory: \"link\"", [&] { ::unlink((notes + "/link").c_str()); }},
      {"vault storage not a directory", [&] { std::ofstream(notes + "/.tarn-vault") << "x"; },
       testing::migrationStartBody(password), 409, "unexpected_note_files",
       "vault storage directory is invalid", [&] { ::unlink((notes + "/.tarn-vault").c_str()); }},
      {"quarantined journal row",
       [&] {
         // Plants a journal row already marked as quarantined, for a note that exists. Start has
         // to refuse with note_recovery_pending while such a row is there.
         auto conn = server_.app().db->conn();
         ASSERT_TRUE(conn.exec("INSERT INTO file_operations (id, action, note_id, stage_name,"
                               " expected_hash, created_at, failure_count, quarantined, last_error)"
                               " VALUES ('q', 'delete', ?, '', '', '2026-01-01T00:00:00Z', 3, 1, 'x')",
                               id)
                         .ok());
       },
       testing::migrationStartBody(password), 503, "note_recovery_pending", "",
       [&] {
         auto conn = server_.app().db->conn();
         ASSERT_TRUE(conn.exec("DELETE FROM file_operations").ok());
       }},
      {"note too large once encrypted",
       [&] { std::ofstream(notes + "/" + id + ".md") << std::string(6400000, 'a'); },
       testing::migrationStartBody(password), 409, "notes_too_large_for_vault",
       "some notes are too large to encrypt",
       [&] { std::ofstream(notes + "/" + id + ".md") << "text"; }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs just before the request, so only this case's obstacle is present when start is judged.
    c.arrange();
    auto r = postJSON(client_, "/api/vault/migration/start", c.body);
    expectError(r, c.status, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(jsonOf(r)["error"], c.message);
    }
    if (c.code == "notes_too_large_for_vault") {
      // The reply names the notes that are too large, so the user can find them without trying
      // each one.
      EXPECT_EQ(jsonOf(r)["note_ids"], Json::array({id}));
    }
    // A vault row left behind would freeze the plaintext notes, and a backup left behind would be
    // one more plaintext copy.
    EXPECT_FALSE(row());
    EXPECT_TRUE(backups().empty());
    // Without this the next case could be refused for this case's reason.
    c.undo();
  }
  // The note is still writable: nothing froze it.
  EXPECT_EQ(testing::saveNote(client_, {{"id", id}, {"title", "t"}, {"content", "c"},
                                        {"base_revision", 1}})
                .status,
            200);
}

TEST_F(VaultMigration, StartIsRateLimitedAndChecksTheModeBeforeThePassword) {
  // Only the password is wrong, so the refusals below come from the password check and not from
  // the shape of the body.
  Json wrong = testing::migrationStartBody("not the password");
  for (int i = 0; i < 4; ++i) expectError(postJSON(client_, "/api/vault/migration/start", wrong), 400, "invalid_vault_setup");
  EXPECT_EQ(loginFailures(), 4);
  expectError(postJSON(client_, "/api/vault/migration/start", wrong), 400, "invalid_vault_setup");
  // The sixth request has the right password and is still refused. Five failures were counted
  // before it, four in the loop and one after, so the limit applies before the password is looked
  // at.
  auto limited = postJSON(client_, "/api/vault/migration/start", testing::migrationStartBody(server_.options().password));
  expectError(limited, 429, "login_rate_limited");
  EXPECT_FALSE(limited.header("Retry-After").empty());
  EXPECT_FALSE(row());

  // Once a vault exists a guess learns nothing and is not counted.
  TestServer encrypted;
  // Signs in before the vault row is written; the session stays valid when the mode changes under
  // it.
  HttpClient client = testing::signedInClient(encrypted);
  ASSERT_TRUE(testing::writeVaultConfig(*encrypted.app().db, testing::VaultFixture{}).ok());
  // The same body got 400 on the plaintext server. Here the answer is 409, so the mode was checked
  // first and the reply says nothing about the password.
  expectError(postJSON(client, "/api/vault/migration/start", wrong), 409, "vault_setup_already_started");
  auto conn = encrypted.app().db->conn();
  // Starts as true, so the check fails if the query gives no row to the callback.
  bool counted = true;
  ASSERT_TRUE(conn.prepare("SELECT COUNT(*) FROM rate_limits").one([&](const store::Stmt& s) {
                    counted = s.int64(0) != 0;
                  }).ok());
  EXPECT_FALSE(counted);
}

TEST_F(VaultMigration, ThePreparingPhaseKeepsItsRules) {
  const std::string a = saveNote("A", "alpha");
  const std::string b = saveNote("B", "beta");
  ASSERT_EQ(start().status, 200);
  // A second start: another vault is refused; the same one resumes without a rebuild.
  expectError(start(std::string(16, 'o')), 409, "vault_setup_already_started");
  // The database copy inside the backup directory; the test watches this file to see whether a
  // second start writes it again.
  const std::string copy = root() + "/" + backups().at(0) + "/vault.db";
  struct stat before {};
  ASSERT_EQ(::stat(copy.c_str(), &before), 0);
  EXPECT_EQ(start().status, 200);
  struct stat after {};
  ASSERT_EQ(::stat(copy.c_str(), &after), 0);
  // The same inode means that the second start kept the finished copy. A rebuild that put a new
  // file in its place would normally show another number.
  EXPECT_EQ(before.st_ino, after.st_ino);

  // The fill letter decides the bytes of the body, and with them its hash, so staging with 'x' and
  // then 'y' gives two different hashes.
  auto stage = [&](const std::string& id, int64_t revision, char fill) {
    return postJSON(client_, "/api/vault/migration/stage",
                    {{"id", id}, {"revision", revision},
                     {"summary", Json::parse(testing::fakeEnvelope('s'))},
                     {"body", Json::parse(testing::fakeEnvelope(fill))}});
  };
  auto verify = [&](const std::string& id, const std::string& hash) {
    return postJSON(client_, "/api/vault/migration/verify", {{"id", id}, {"body_hash", hash}});
  };
  // The note is at revision 1, so revision 2 does not match the note on the server and nothing may
  // be staged for it.
  expectError(stage(a, 2, 'x'), 409, "vault_note_changed");
  expectError(postJSON(client_, "/api/vault/migration/stage", {{"id", a}, {"revision", 1}, {"summary", 1}, {"body", 2}}),
              400, "invalid_encrypted_note");
  ASSERT_EQ(stage(a, 1, 'x').status, 200);
  // The hash is taken from the server's reply and kept, so that it can be offered again after the
  // body has changed.
  const std::string firstHash = jsonOf(client_.get("/api/vault/migration/staged/" + a))["body_hash"];
  ASSERT_EQ(verify(a, firstHash).status, 200);
  // Staging again resets verification; the first hash no longer matches.
  ASSERT_EQ(stage(a, 1, 'y').status, 200);
  expectError(verify(a, firstHash), 409, "vault_verify_mismatch");
  // Note a was verified once already, so 0 shows that staging it again took that back.
  EXPECT_EQ(jsonOf(client_.get("/api/vault/migration/status"))["verified_notes"], 0);
  auto staged = client_.get("/api/vault/migration/staged/" + a);
  // The hash of the body now stored is accepted, so a note that was staged again can still be
  // completed.
  ASSERT_EQ(verify(a, jsonOf(staged)["body_hash"]).status, 200);
  expectError(client_.get("/api/vault/migration/staged/nope"), 404, "staged_note_not_found");

  // The next page skips the verified note; commit waits for the other.
  EXPECT_EQ(jsonOf(client_.get("/api/vault/migration/next")), (Json::array({{{"id", b}, {"revision", 1}}})));
  // Note a is verified and b is not even staged; one open note is enough to hold back the commit.
  expectError(postJSON(client_, "/api/vault/migration/commit", Json::object()), 409, "vault_migration_incomplete");
  EXPECT_EQ(row()->mode, "preparing");
  ASSERT_TRUE(testing::stageAndVerifyAll(client_));
  // An encrypted file changed after verification stops the commit.
  std::ofstream(server_.notesDir() + "/.tarn-vault/epoch-1/" + b + ".md.enc") << "changed";
  // All notes are marked as verified by now, so commit has to look at the encrypted files again
  // and cannot rely on the marks.
  expectError(postJSON(client_, "/api/vault/migration/commit", Json::object()), 409, "vault_verify_failed");
  // A failed commit leaves the mode alone, so the plaintext notes are still the ones in force.
  EXPECT_EQ(row()->mode, "preparing");
}

TEST_F(VaultMigration, ABackupThatCannotBeWrittenIsRebuiltOnTheNextStart) {
  saveNote("A", "alpha");
  saveNote("B", "beta");
  {
    // Makes the copying of the notes fail for this one request; the later start runs without the
    // fault.
    ScopedFaultFail full("tree.copy");
    expectError(start(), 507, "migration_backup_failed");
  }
  auto r = row();
  ASSERT_TRUE(r);
  // The row exists although the request failed: it is written before the copy is made, and
  // backupReady stays false until the copy is complete. That is how the next start knows that it
  // must build the backup.
  EXPECT_EQ(r->mode, "preparing");
  EXPECT_FALSE(r->backupReady);
  // No notes are handed out for staging before a complete backup exists.
  expectError(client_.get("/api/vault/migration/next"), 409, "vault_migration_not_ready");
  ASSERT_EQ(start().status, 200);
  EXPECT_TRUE(row()->backupReady);
  const std::string copy = root() + "/" + backups().at(0) + "/notes";
  // Two notes, two files: the rebuilt backup is complete and holds nothing extra from the failed
  // attempt. The default-constructed iterator {} marks the end of the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(copy), {}), 2);
}

TEST_F(VaultMigration, ABackupPathOutsideItsPlaceIsNeverRemoved) {
  saveNote("A", "alpha");
  const std::string victim = root() + "/keep";
  // The inner directory gives a recursive removal something to destroy, which the checks below
  // would notice.
  std::filesystem::create_directories(victim + "/inside");
  // In order: a directory without the backup prefix, the notes directory itself, the right prefix
  // but inside the notes, the right prefix under another parent, a path that leaves the root
  // through "..", and a relative path. A valid path needs both the prefix and the right parent.
  const std::string tampered[] = {victim, server_.notesDir(),
                                  server_.notesDir() + "/.tarn-migration-backup-x",
                                  "/tmp/.tarn-migration-backup-x", root() + "/../.tarn-migration-backup-x",
                                  ".tarn-migration-backup-x"};
  for (const std::string& path : tampered) {
    SCOPED_TRACE(path);
    testing::VaultFixture fixture;
    fixture.mode = "preparing";
    // The ID that start() sends by default. With another one start would be refused as a different
    // vault before it came to the backup path.
    fixture.vaultID = base64URLEncode(std::string(16, 'n'));
    fixture.backupPath = path;
    ASSERT_TRUE(testing::writeVaultConfig(*server_.app().db, fixture).ok());
    // First of two routes to the stored path: a start that resumes and would rebuild the backup
    // there.
    expectError(start(), 507, "migration_backup_failed");
    fixture.mode = "cleaning";
    ASSERT_TRUE(testing::writeVaultConfig(*server_.app().db, fixture).ok());
    // Second route: the cleanup after a commit, which removes the backup. It is called directly,
    // so its own error message can be checked.
    Status cleaned = vault::resumeVaultCleanup(storage());
    ASSERT_FALSE(cleaned.ok());
    EXPECT_EQ(cleaned.error().message(), "invalid migration backup path during cleanup");
    EXPECT_TRUE(std::filesystem::exists(victim + "/inside"));
    EXPECT_TRUE(std::filesystem::exists(server_.notesDir()));
  }
}


// Reset: an encrypted vault with two notes, signed in from two browsers.
class VaultReset : public ::testing::Test {
 protected:
  // The vault row has to be written first, because both sign-ins use its proof. asking_ will send
  // the reset; other_ stands for a second browser that must be signed out by it.
  void SetUp() override {
    ASSERT_TRUE(testing::writeVaultConfig(*server_.app().db, old_).ok());
    asking_ = testing::signInWithVaultProof(server_.port(), old_);
    other_ = testing::signInWithVaultProof(server_.port(), old_);
    for (const char* id : {"n1", "n2"})
      ASSERT_EQ(testing::vaultSave(asking_, id, 0, testing::fakeEnvelope('b')).status, 200);
    // Seen just now: the server holds both sessions in memory too.
    ASSERT_EQ(other_.get("/api/check").status, 200);
  }

  // Takes the start body and moves the password to the field that reset reads. The 'z' vault ID
  // marks the new vault in later checks.
  Json resetBody(const std::string& password) {
    Json body = testing::migrationStartBody(password, std::string(16, 'z'));
    body.erase("old_password");
    body["password"] = password;
    return body;
  }

  HttpResponse reset(const Json& body) {
    return postJSON(asking_, "/api/vault/reset", body);
  }

  vault::Storage storage() { return vault::Storage{*server_.app().db, server_.notesDir()}; }

  std::string archives() const { return server_.notesDir() + "/.tarn-vault-archives"; }

  // Counts rows, unlike loginFailures(), which adds up their counts. It starts at -1, so a failed
  // query is not mistaken for an empty table.
  int64_t rateLimitRows() {
    auto conn = server_.app().db->conn();
    int64_t n = -1;
    (void)conn.prepare("SELECT COUNT(*) FROM rate_limits").one([&](const store::Stmt& s) { n = s.int64(0); });
    return n;
  }

  // Needs a fresh sign-in and a readable note, so it covers both the vault row and the stored
  // ciphertext.
  void expectOldVaultWorks() {
    HttpClient client = testing::signInWithVaultProof(server_.port(), old_);
    EXPECT_EQ(testing::vaultGet(client, "/api/notes/n1").status, 200);
  }

  TestServer server_;
  testing::VaultFixture old_;
  // Port 0 is only a placeholder: signing in needs the vault row, so SetUp() replaces both
  // clients.
  HttpClient asking_{0};
  HttpClient other_{0};
};

// The table text is pasted into the SQL, so a caller can add a WHERE clause to the name. Returns
// -1 if the file cannot be opened or read, which no expected count matches.
int64_t countRows(const std::string& dbPath, const std::string& table) {
  auto db = store::DB::open(dbPath);
  EXPECT_TRUE(db.ok());
  if (!db.ok()) return -1;
  auto conn = (*db)->conn();
  int64_t n = -1;
  (void)conn.prepare("SELECT COUNT(*) FROM " + table).one([&](const store::Stmt& s) { n = s.int64(0); });
  return n;
}

TEST_F(VaultReset, OnlyTheNewSessionSurvivesAndTheOldVaultIsArchived) {
  auto r = reset(resetBody(server_.options().password));
  ASSERT_EQ(r.status, 200) << r.body;
  const Json reply = jsonOf(r);
  EXPECT_EQ(reply["vault_id"], base64URLEncode(std::string(16, 'z')));
  // One more than the old vault's epoch 1, so the epoch goes on counting across a reset and does
  // not begin again.
  EXPECT_EQ(reply["epoch"], 2);
  EXPECT_TRUE(reply["archive_expires_at"].is_string());

  EXPECT_EQ(asking_.get("/api/check").status, 401);
  EXPECT_EQ(other_.get("/api/check").status, 401);
  HttpClient fresh = server_.client();
  // The reset's own reply carries the one session that is valid for the new vault.
  fresh.cookies = "session=" + testing::cookieFrom(r, "session");
  auto check = fresh.get("/api/check");
  ASSERT_EQ(check.status, 200) << check.body;
  EXPECT_EQ(jsonOf(check)["vault_epoch"], 2);
  auto feed = testing::vaultGet(fresh, "/api/sync");
  ASSERT_EQ(feed.status, 200) << feed.body;
  // The new vault starts without history; old changes here would point to notes that it does not
  // have.
  EXPECT_TRUE(jsonOf(feed)["changes"].empty());
  EXPECT_EQ(jsonOf(testing::vaultGet(fresh, "/api/notes")), Json::array());
  EXPECT_FALSE(std::filesystem::exists(server_.notesDir() + "/.tarn-vault"));
  auto oldLogin = postJSON(server_.client(), "/api/login", {{"proof", old_.authProofText()}});
  EXPECT_EQ(oldLogin.status, 401);

  const auto made = testing::entriesWithPrefix(archives(), "archive-");
  ASSERT_EQ(made.size(), 1u);
  const std::string archive = archives() + "/" + made[0];
  // Passes a condition along with the table name: the archive must hold the row of the old vault,
  // not that of the new one.
  EXPECT_EQ(countRows(archive + "/vault.db", "vault_config WHERE vault_id = '" + old_.vaultID + "'"), 1);
  EXPECT_EQ(countRows(archive + "/vault.db", "vault_notes"), 2);
  // The notes are archived, but sessions and login counters are left out of the copy.
  EXPECT_EQ(countRows(archive + "/vault.db", "sessions"), 0);
  EXPECT_EQ(countRows(archive + "/vault.db", "rate_limits"), 0);
  EXPECT_TRUE(std::filesystem::exists(archive + "/notes/.tarn-vault/epoch-1/n1.md.enc"));
  struct stat st {};
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  // Only the owner may enter the archive, which holds a whole copy of the old vault.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(VaultReset, RefusalsLeaveTheOldVaultWorking) {
  Json malformed = resetBody(server_.options().password);
  malformed["recovery_proof"] = testing::proofText(std::string(31, 'p'));
  expectError(reset(malformed), 400, "invalid_vault_reset");
  // A malformed body is refused before the password is tried, so it does not count as a failed
  // login.
  EXPECT_EQ(rateLimitRows(), 0);
  expectError(reset(resetBody("wrong password")), 401, "invalid_credentials");
  EXPECT_EQ(rateLimitRows(), 1);

  testing::VaultFixture atLimit = old_;
  // The next epoch would be one above the largest int64_t, so the reset has to be refused instead
  // of overflowing.
  atLimit.epoch = std::numeric_limits<int64_t>::max();
  ASSERT_TRUE(testing::writeVaultConfig(*server_.app().db, atLimit).ok());
  expectError(reset(resetBody(server_.options().password)), 409, "vault_reset_unavailable");
  // Puts the normal epoch back, so the next refusal comes from the link and not from the limit.
  ASSERT_TRUE(testing::writeVaultConfig(*server_.app().db, old_).ok());

  // A link inside the ciphertext tree could carry the copy anywhere: refused, and the
  // half-made archive goes.
  ASSERT_EQ(::symlink("/etc/hostname", (server_.notesDir() + "/.tarn-vault/epoch-1/zz").c_str()), 0);
  expectError(reset(resetBody(server_.options().password)), 500, "vault_archive_failed");
  EXPECT_TRUE(testing::entriesWithPrefix(archives(), "archive-").empty());
  expectOldVaultWorks();
  // The session that asked also survives: sessions end only when a reset succeeds.
  EXPECT_EQ(asking_.get("/api/check").status, 200);
}

TEST_F(VaultReset, ArchivesExpireAfterThirtyDays) {
  // A fixed time is handed to the cleanup, so the boundary can be tested to the second without the
  // real clock.
  const int64_t now = 2000000000;
  const int64_t thirtyDays = 30 * 24 * 3600;
  std::filesystem::create_directories(archives());
  // The number in the name is the creation time in seconds. Thirty days are 2592000 seconds, so
  // 1997408000 is exactly due and goes, while 1997408001 is one second short and stays. A name
  // without a number, a regular file and a foreign prefix are left alone however old they look.
  struct Entry {
    std::string name;
    bool directory;
    bool kept;
  } entries[] = {
      {"archive-" + std::to_string(now - thirtyDays) + "-a", true, false},
      {"archive-" + std::to_string(now - thirtyDays + 1) + "-b", true, true},
      {"archive-" + std::to_string(now - 5 * thirtyDays) + "-c", true, false},
      {"archive-old-d", true, true},
      {"archive-" + std::to_string(now - 5 * thirtyDays) + "-file", false, true},
      {"other-" + std::to_string(now - 5 * thirtyDays), true, true},
  };
  for (const auto& e : entries) {
    if (e.directory)
      std::filesystem::create_directories(archives() + "/" + e.name + "/notes");
    else
      std::ofstream(archives() + "/" + e.name) << "x";
  }
  ASSERT_TRUE(vault::cleanupVaultArchives(storage(), now).ok());
  for (const auto& e : entries) EXPECT_EQ(std::filesystem::exists(archives() + "/" + e.name), e.kept) << e.name;

  // A link in the archives' place is never followed.
  std::filesystem::remove_all(archives());
  ASSERT_EQ(::symlink(server_.notesDir().c_str(), archives().c_str()), 0);
  EXPECT_FALSE(vault::cleanupVaultArchives(storage(), now).ok());
  // A reset cleans up old archives too and stops when that fails, before it touches the vault.
  expectError(reset(resetBody(server_.options().password)), 500, "vault_archive_cleanup_failed");
}

// The real process over a temporary directory, killed at a crash point and started
// again over the same notes and database.
class MigrationProcess {
 public:
  static constexpr const char* kPassword = "correct horse battery staple";

  // Each call starts a new process over the same directory, so a second call shows what start-up
  // makes of the state a crash left. The port can differ each time, so clients made before a
  // restart must be replaced.
  int start(const std::string& faultPoint = "") {
    std::map<std::string, std::string> env{{"TARN_DIR", notesDir()},
                                           {"TARN_DB", dir_.file("tarn.db")},
                                           {"TARN_PASSWORD", kPassword},
                                           {"PORT", "0"},
                                           {"TARN_NO_BROWSER", "1"}};
    if (!faultPoint.empty()) env["TARN_FAULT_POINT"] = faultPoint;
    process_ = std::make_unique<testing::TarnProcess>(env);
    auto port = process_->waitForPort();
    EXPECT_TRUE(port) << process_->output();
    port_ = port.value_or(0);
    return port_;
  }

  // Expects the request to have been cut off by the crash point, and the process dead.
  void expectKilled(const HttpResponse& r) {
    EXPECT_EQ(r.status, 0) << "the process answered: " << r.body;
    // Waiting also ensures that the old process has ended before a test changes its files or
    // starts the next one.
    EXPECT_EQ(process_->wait(), -SIGKILL) << process_->output();
  }

  // Takes a password or a proof, whichever the current mode accepts, and connects to the port of
  // the latest start().
  HttpClient signIn(const Json& credentials) {
    HttpClient client(port_);
    auto r = postJSON(client, "/api/login", credentials);
    EXPECT_EQ(r.status, 200) << r.body;
    client.cookies = "session=" + testing::cookieFrom(r, "session");
    return client;
  }
  HttpClient signInWithPassword() { return signIn({{"password", kPassword}}); }
  // Works only once a migration or reset has stored the proof from migrationStartBody(); before
  // that the server does not know it.
  HttpClient signInWithVaultProof() {
    return signIn({{"proof", testing::proofText(testing::kMigrationAuthProof)}});
  }

  std::string notesDir() const { return dir_.file("notes"); }
  const std::string& root() const { return dir_.path(); }
  std::string dbPath() const { return dir_.file("tarn.db"); }
  int port() const { return port_; }

 private:
  // Declared first and so destroyed last, after the process object that works in this directory.
  testing::TempDir dir_;
  std::unique_ptr<testing::TarnProcess> process_;
  int port_ = 0;
};

// Three plaintext notes carrying the canary, and a schema upgrade's database copy.
void seedPlaintext(MigrationProcess& server) {
  HttpClient client = server.signInWithPassword();
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(testing::saveNote(client, {{"title", "T" + std::to_string(i)},
                                         {"content", kCanary + std::to_string(i)},
                                         {"tags", kCanary}})
                  .status,
              200);
  // Not a real database: the cleanup has to find it by its name, and the search by its content.
  std::ofstream(server.dbPath() + ".pre-migration-v9-20260101T000000.000000000Z.db") << kCanary;
}

void expectMigratedCleanly(MigrationProcess& server) {
  HttpClient vault = server.signInWithVaultProof();
  auto listed = testing::vaultGet(vault, "/api/notes");
  ASSERT_EQ(listed.status, 200) << listed.body;
  // The three notes from seedPlaintext(); callers must have seeded exactly those.
  EXPECT_EQ(jsonOf(listed).size(), 3u);
  EXPECT_EQ(jsonOf(server.signInWithVaultProof().get("/api/vault/bootstrap"))["mode"], "encrypted");
  EXPECT_EQ(testing::filesContaining(server.root(), kCanary), std::vector<std::string>{});
}

TEST(VaultMigrationCrash, AStartCutShortBeginsAfreshOrRebuildsTheBackup) {
  // The two points lie on either side of the vault row: at the first it does not exist yet, at the
  // second it does but the backup is only partly copied.
  for (const char* point : {"migration.before-insert", "tree.after-file"}) {
    SCOPED_TRACE(point);
    MigrationProcess server;
    ASSERT_NE(server.start(point), 0);
    // The crash point is already armed here but is reached only by the start request, so seeding
    // goes through normally.
    seedPlaintext(server);
    HttpClient client = server.signInWithPassword();
    server.expectKilled(postJSON(client, "/api/vault/migration/start",
                                 testing::migrationStartBody(MigrationProcess::kPassword)));
    ASSERT_NE(server.start(), 0);
    client = server.signInWithPassword();
    auto status = client.get("/api/vault/migration/status");
    if (std::string(point) == "migration.before-insert") {
      expectError(status, 409, "vault_migration_not_started");
      // The backup directory reserved just before the crash was swept at start-up.
      EXPECT_TRUE(
          testing::entriesWithPrefix(server.root(), std::string(vault::kMigrationBackupPrefix)).empty());
    } else {
      // The row survived the crash with the backup still marked as unfinished, so the half-made
      // copy is not taken for a whole one.
      EXPECT_EQ(jsonOf(status)["backup_ready"], false) << status.body;
    }
    // The same request serves both cases: it begins a new migration, or resumes the one with this
    // vault ID and rebuilds its backup.
    auto started = postJSON(client, "/api/vault/migration/start",
                            testing::migrationStartBody(MigrationProcess::kPassword));
    ASSERT_EQ(started.status, 200) << started.body;
    ASSERT_TRUE(testing::stageAndVerifyAll(client));
    ASSERT_EQ(postJSON(client, "/api/vault/migration/commit", Json::object()).status, 200);
    expectMigratedCleanly(server);
  }
}

TEST(VaultMigrationCrash, AStageCutShortIsStagedAgain) {
  MigrationProcess server;
  ASSERT_NE(server.start("migration.after-stage-write"), 0);
  seedPlaintext(server);
  HttpClient client = server.signInWithPassword();
  ASSERT_EQ(postJSON(client, "/api/vault/migration/start",
                     testing::migrationStartBody(MigrationProcess::kPassword))
                .status,
            200);
  const Json first = jsonOf(client.get("/api/vault/migration/next"))[0];
  server.expectKilled(postJSON(client, "/api/vault/migration/stage",
                               {{"id", first["id"]}, {"revision", first["revision"]},
                                {"summary", Json::parse(testing::fakeEnvelope('s'))},
                                {"body", Json::parse(testing::fakeEnvelope('b'))}}));
  // What a crash inside the body's write would have left: its temporary file.
  const std::string temporary = server.notesDir() + "/.tarn-vault/epoch-1/.tarn-0123456789abcdef";
  // Written after the process has died, so that only the next start-up can be what removes it.
  std::ofstream(temporary) << "half a body";
  ASSERT_NE(server.start(), 0);
  EXPECT_FALSE(std::filesystem::exists(temporary));
  client = server.signInWithPassword();
  // All three notes are listed, including the one whose body had been written: the crash came
  // before its staging was recorded.
  EXPECT_EQ(jsonOf(client.get("/api/vault/migration/next")).size(), 3u);
  ASSERT_TRUE(testing::stageAndVerifyAll(client));
  ASSERT_EQ(postJSON(client, "/api/vault/migration/commit", Json::object()).status, 200);
  expectMigratedCleanly(server);
}

TEST(VaultMigrationCrash, StartUpFinishesACleanupCutShortAnywhere) {
  // The points run from the switch of the mode through the later steps of the cleanup, so start-up
  // has to be able to take over after each of them.
  for (const char* point : {"migration.after-cutover", "cleanup.after-first-remove",
                            "cleanup.after-files", "cleanup.after-compact", "cleanup.after-backup",
                            "cleanup.after-db-backups"}) {
    SCOPED_TRACE(point);
    MigrationProcess server;
    ASSERT_NE(server.start(point), 0);
    seedPlaintext(server);
    HttpClient client = server.signInWithPassword();
    ASSERT_EQ(postJSON(client, "/api/vault/migration/start",
                       testing::migrationStartBody(MigrationProcess::kPassword))
                  .status,
              200);
    ASSERT_TRUE(testing::stageAndVerifyAll(client));
    server.expectKilled(postJSON(client, "/api/vault/migration/commit", Json::object()));
    // The checks follow at once, so start-up must have finished the cleanup by the time it reports
    // its port.
    ASSERT_NE(server.start(), 0);
    HttpClient old(server.port());
    // The cookie from before the commit is tried at the new port; the sessions have to be gone
    // even though the commit was never answered.
    old.cookies = client.cookies;
    EXPECT_EQ(old.get("/api/check").status, 401);
    expectMigratedCleanly(server);
    EXPECT_TRUE(testing::entriesWithPrefix(server.root(), std::string(vault::kMigrationBackupPrefix)).empty());
  }
}

TEST(VaultResetCrash, AResetCutShortKeepsTheOldVaultOrServesTheNewOne) {
  for (const bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "after commit" : "after archive");
    MigrationProcess server;
    const testing::VaultFixture old;
    {
      // The handle is closed at the end of this block, before the process opens the same file.
      auto db = store::DB::open(server.dbPath());
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE(store::initDB(**db, "").ok());
      ASSERT_TRUE(testing::writeVaultConfig(**db, old).ok());
    }
    ASSERT_NE(server.start(committed ? "reset.after-commit" : "reset.after-archive"), 0);
    HttpClient client = server.signIn({{"proof", old.authProofText()}});
    ASSERT_EQ(testing::vaultSave(client, "n1", 0, testing::fakeEnvelope('b')).status, 200);
    Json body = testing::migrationStartBody(MigrationProcess::kPassword, std::string(16, 'z'));
    body.erase("old_password");
    // The server was started with this password, and reset asks for it even though sign-in to this
    // vault uses the proof.
    body["password"] = MigrationProcess::kPassword;
    server.expectKilled(postJSON(client, "/api/vault/reset", body));
    // Start-up sweeps archives: an expired one goes, the one just made stays.
    const std::string archives = server.notesDir() + "/.tarn-vault-archives";
    // The 1 in the name is a creation time of one second after the epoch of Unix time, far more
    // than thirty days ago.
    std::filesystem::create_directories(archives + "/archive-1-expired/notes");
    ASSERT_NE(server.start(), 0);
    EXPECT_FALSE(std::filesystem::exists(archives + "/archive-1-expired"));
    // The archive was complete at both crash points, so one is kept whether or not the reset was
    // committed.
    EXPECT_EQ(testing::entriesWithPrefix(archives, "archive-").size(), 1u);
    if (!committed) {
      HttpClient again = server.signIn({{"proof", old.authProofText()}});
      // Reading the note shows that its ciphertext is still in place: nothing of the old vault is
      // removed before the commit.
      EXPECT_EQ(testing::vaultGet(again, "/api/notes/n1").status, 200);
      continue;
    }
    // The old epoch's ciphertext, whose removal the crash cut short, is gone (its
    // archive keeps a copy).
    EXPECT_FALSE(std::filesystem::exists(server.notesDir() + "/.tarn-vault/epoch-1"));
    // resetBody-style fields come from migrationStartBody(), so the new vault has the same auth
    // proof as a migrated one.
    HttpClient fresh = server.signInWithVaultProof();
    EXPECT_EQ(jsonOf(fresh.get("/api/check"))["vault_epoch"], 2);
    EXPECT_EQ(testing::vaultSave(fresh, "n9", 0, testing::fakeEnvelope('c'), 2).status, 200);
    EXPECT_EQ(postJSON(HttpClient(server.port()), "/api/login", {{"proof", old.authProofText()}}).status, 401);
  }
}

}  // namespace
}  // namespace tarn::server
