// The encrypted note routes over real HTTP against the in-process server: envelopes
// kept and returned byte for byte, revisions, listings and pages, bulk reads,
// deletes, the refusals of search, and the body files on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "base/clock.h"
#include "note/files.h"
#include "store/vault_notes.h"
#include "vault_notes_support.h"

namespace tarn::server {
namespace {

namespace fs = std::filesystem;
using testing::fakeEnvelope;
using testing::HttpClient;
using testing::HttpResponse;
using testing::jsonOf;
using testing::vaultGet;
using testing::vaultSave;
using testing::vaultSend;
using testing::expectError;

// Googletest builds a new fixture object for each test, so a test starts with its own server,
// vault and signed-in client and sees none of another test's notes. Members are built in
// declaration order and destroyed in reverse, so the client goes away before the server it talks
// to.
class VaultNotesAPI : public ::testing::Test {
 protected:
  // The vault configuration goes into the store before the sign-in that uses the same vault. The
  // check is an EXPECT because the ASSERT macros return from the enclosing function, which a
  // constructor does not allow.
  VaultNotesAPI() {
    EXPECT_TRUE(testing::writeVaultConfig(*server_.app().db, vault_).ok());
    client_ = std::make_unique<HttpClient>(testing::signInWithVaultProof(server_.port(), vault_));
  }

  const HttpClient& client() { return *client_; }
  // Rebuilds the on-disk path, so "alpha" in epoch 1 ends in .tarn-vault/epoch-1/alpha.md.enc. The
  // ID is inserted as given, without escaping.
  std::string bodyPath(const std::string& id, int64_t epoch = 1) {
    return server_.notesDir() + "/.tarn-vault/epoch-" + std::to_string(epoch) + "/" + id +
           ".md.enc";
  }
  // Reads the first column of a one-row query, so it serves for a revision as well as a COUNT. The
  // -1 start value remains when no row is delivered, which keeps a failed query from passing as
  // zero.
  int64_t count(const std::string& sql) {
    int64_t n = -1;
    auto conn = server_.app().db->conn();
    EXPECT_TRUE(conn.prepare(sql).one([&](const store::Stmt& s) { n = s.int64(0); }).ok());
    return n;
  }
  // Rows written straight into the store, n of them, all at one second.
  void insertNotes(int n, const std::string& at = "2024-05-01T10:00:00Z") {
    // One transaction holds all n rows. No body files are written, so these notes suit the listing
    // routes and not reads of a body. An ASSERT here leaves this helper but not the calling test.
    auto tx = server_.app().db->begin();
    ASSERT_TRUE(tx.ok());
    for (int i = 0; i < n; ++i) {
      char id[16];
      // Zero padding makes text order match numeric order: of 1200 rows the greatest ID is n01199,
      // which the listing test relies on.
      std::snprintf(id, sizeof id, "n%05d", i);
      ASSERT_TRUE(store::upsertVaultNoteTx(*tx, id, fakeEnvelope('s'),
                                           ".tarn-vault/epoch-1/" + std::string(id) + ".md.enc",
                                           1, at)
                      .ok());
    }
    ASSERT_TRUE(tx->commit().ok());
  }

  testing::TestServer server_;
  testing::VaultFixture vault_;
  std::unique_ptr<HttpClient> client_;
};

// The steps depend on each other: creation gives revision 1, the update from base 1 gives 2, and
// the delete must therefore name 2.
TEST_F(VaultNotesAPI, SaveReadUpdateDeleteKeepEveryByte) {
  // Odd spacing and an extra member: the server must neither normalise nor drop them.
  const std::string summary = R"({ "v" : 1, "nonce":")" + base64URLEncode(std::string(12, 'n')) +
                              R"(", "ciphertext" :")" + base64URLEncode(std::string(20, 'c')) +
                              R"(", "extra": [1, 2.50, "x"] })";
  const std::string body = fakeEnvelope('b', 300, R"(,"aad":"note")");
  auto saved = vaultSave(client(), "alpha", 0, body, 1, summary);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(jsonOf(saved)["revision"], 1);
  EXPECT_EQ(jsonOf(saved)["epoch"], 1);
  EXPECT_FALSE(jsonOf(saved).contains("body"));
  EXPECT_FALSE(jsonOf(saved).contains("filename"));
  // The raw reply text is searched because comparing parsed JSON would hide changed spacing or
  // 2.50 rewritten as 2.5.
  EXPECT_NE(saved.body.find("\"summary\":" + summary), std::string::npos) << saved.body;

  auto got = vaultGet(client(), "/api/notes/alpha");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_NE(got.body.find("\"body\":" + body), std::string::npos) << got.body;
  EXPECT_NE(got.body.find("\"summary\":" + summary), std::string::npos) << got.body;

  auto onDisk = note::readFile(bodyPath("alpha"));
  ASSERT_TRUE(onDisk.ok());
  EXPECT_EQ(*onDisk, body);
  struct stat st {};
  ASSERT_EQ(::stat(bodyPath("alpha").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: owner read and write
  // for the body, and owner access alone for its directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((server_.notesDir() + "/.tarn-vault/epoch-1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string body2 = fakeEnvelope('B', 64);
  auto updated = vaultSave(client(), "alpha", 1, body2);
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(jsonOf(updated)["revision"], 2);
  EXPECT_EQ(*note::readFile(bodyPath("alpha")), body2);
  // The note now stands at revision 2, so repeating the update from base 1 is stale, and base 0
  // asks to create an ID that exists.
  expectError(vaultSave(client(), "alpha", 1, body2), 409, "note_revision_conflict");
  expectError(vaultSave(client(), "alpha", 0, body2), 409, "note_revision_conflict");

  auto deleted = vaultSend(client(), "DELETE", "/api/notes/alpha?base_revision=2");
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  expectError(vaultGet(client(), "/api/notes/alpha"), 404, "note_not_found");
  EXPECT_FALSE(fs::exists(bodyPath("alpha")));
  // The tombstone keeps the ID taken: base 0 no longer creates it.
  expectError(vaultSave(client(), "alpha", 0, body2), 409, "note_revision_conflict");
  // dump() without arguments writes compact JSON, so the searched text has no space after the
  // colon.
  auto feed = jsonOf(vaultGet(client(), "/api/sync?since=0"));
  EXPECT_NE(feed.dump().find("\"deleted\":true"), std::string::npos) << feed.dump();

  // Nothing but the body file ever stays in the generation directory.
  std::set<std::string> left;
  // Listing the directory, instead of testing for one name, also catches temporary or renamed
  // leftovers.
  for (const auto& e : fs::directory_iterator(server_.notesDir() + "/.tarn-vault/epoch-1"))
    left.insert(e.path().filename());
  // The streamed message is evaluated only when the check fails, which means the set has an
  // element and begin() can be dereferenced.
  EXPECT_TRUE(left.empty()) << *left.begin();
  EXPECT_EQ(count("SELECT COUNT(*) FROM vault_file_operations"), 0);
}

// Two notes are stored first. Each refused request then aims at the unused ID n1 or at "kept", so
// the closing checks can spot any write that slipped through.
TEST_F(VaultNotesAPI, SaveRequestsThatAreRefusedChangeNothing) {
  ASSERT_EQ(vaultSave(client(), "kept", 0, fakeEnvelope('b')).status, 200);
  const std::string env = fakeEnvelope('x');
  // A summary of exactly 37888 bytes is accepted; one more byte is refused.
  auto sized = [](size_t total) {
    const std::string head = fakeEnvelope('s');
    const std::string pad = R"(,"p":")";
    // The result is the head without its closing brace, the pad, the fill, and two closing
    // characters, hence the minus 1. With a 100-byte head and the 6-byte pad, 37888 needs 37781
    // fill bytes: 99 + 6 + 37781 + 2. A total below head plus 7 would wrap around, as size_t is
    // unsigned.
    const size_t fill = total - head.size() - pad.size() - 1;
    return head.substr(0, head.size() - 1) + pad + std::string(fill, 'p') + "\"}";
  };
  // Checks the helper's own arithmetic, since the limit cases mean nothing if the size is off by
  // one.
  EXPECT_EQ(sized(37888).size(), 37888u);
  ASSERT_EQ(vaultSave(client(), "big", 0, env, 1, sized(37888)).status, 200);
  // Bodies are written out by hand where a member must be missing, null or unexpected. The current
  // epoch is 1, so 0 and 2 fall on either side of it. "kept" is at revision 1, so base 5 shows
  // that a base ahead of the note conflicts too.
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* code;
  } cases[] = {
      {"base revision missing", R"({"id":"n1","epoch":1,"summary":)" + env + R"(,"body":)" + env + "}", 400, "invalid_encrypted_note"},
      {"base revision null", R"({"id":"n1","base_revision":null,"epoch":1,"summary":)" + env + R"(,"body":)" + env + "}", 400, "invalid_encrypted_note"},
      {"negative base", testing::vaultSaveBody("n1", -1, 1, env, env), 400, "invalid_encrypted_note"},
      {"bad id", testing::vaultSaveBody("bad id", 0, 1, env, env), 400, "invalid_encrypted_note"},
      {"summary too large", testing::vaultSaveBody("n1", 0, 1, sized(37889), env), 400, "invalid_encrypted_note"},
      {"body not an envelope", testing::vaultSaveBody("n1", 0, 1, env, R"({"v":2})"), 400, "invalid_encrypted_note"},
      {"body a string", testing::vaultSaveBody("n1", 0, 1, env, "\"" + base64URLEncode("x") + "\""), 400, "invalid_encrypted_note"},
      {"plaintext title", R"({"id":"n1","base_revision":0,"epoch":1,"title":"t","summary":)" + env + R"(,"body":)" + env + "}", 400, "invalid_request"},
      {"stale epoch", testing::vaultSaveBody("n1", 0, 0, env, env), 409, "stale_vault_epoch"},
      {"future epoch", testing::vaultSaveBody("n1", 0, 2, env, env), 409, "stale_vault_epoch"},
      {"base 0 on an existing note", testing::vaultSaveBody("kept", 0, 1, env, env), 409, "note_revision_conflict"},
      {"stale base", testing::vaultSaveBody("kept", 5, 1, env, env), 409, "note_revision_conflict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectError(vaultSend(client(), "POST", "/api/notes", c.body), c.status, c.code);
  }
  // The two rows are "kept" and "big"; a stored n1 would make three.
  EXPECT_EQ(count("SELECT COUNT(*) FROM vault_notes"), 2);
  EXPECT_EQ(count("SELECT MAX(revision) FROM vault_notes WHERE id = 'kept'"), 1);
  EXPECT_EQ(*note::readFile(bodyPath("kept")), fakeEnvelope('b'));
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(server_.notesDir() + "/.tarn-vault/epoch-1"))
    files.insert(e.path().filename());
  EXPECT_EQ(files, (std::set<std::string>{"kept.md.enc", "big.md.enc"}));
}

TEST_F(VaultNotesAPI, DeleteRefusals) {
  ASSERT_EQ(vaultSave(client(), "kept", 0, fakeEnvelope('b')).status, 200);
  // "kept" is at revision 1. A base that is absent, zero or not a number is refused as invalid
  // before any comparison, while a well-formed 2 reaches the comparison and conflicts. A malformed
  // ID shares the code for a bad revision.
  struct Case {
    std::string target;
    int status;
    const char* code;
  } cases[] = {
      {"/api/notes/kept?base_revision=0", 400, "invalid_note_revision"},
      {"/api/notes/kept", 400, "invalid_note_revision"},
      {"/api/notes/kept?base_revision=x1", 400, "invalid_note_revision"},
      {"/api/notes/bad%20id?base_revision=1", 400, "invalid_note_revision"},
      {"/api/notes/kept?base_revision=2", 409, "note_revision_conflict"},
      // No row: a conflict whatever the base.
      {"/api/notes/ghost?base_revision=1", 409, "note_revision_conflict"},
      {"/api/notes/ghost?base_revision=7", 409, "note_revision_conflict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    expectError(vaultSend(client(), "DELETE", c.target), c.status, c.code);
  }
  EXPECT_EQ(vaultGet(client(), "/api/notes/kept").status, 200);
}

// All rows carry the same time, so their order rests on the ID alone. They have no body files
// either, so the listing must be answered from the rows.
TEST_F(VaultNotesAPI, ListingWholeAndInPages) {
  insertNotes(1200);
  auto all = vaultGet(client(), "/api/notes");
  ASSERT_EQ(all.status, 200);
  // Without a limit the reply is a bare array; with one it is an object holding "notes" and
  // "nextCursor".
  const Json list = jsonOf(all);
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 1200u);
  std::set<std::string> ids;
  for (const Json& n : list) {
    ids.insert(n["id"]);
    EXPECT_FALSE(n.contains("body"));
    EXPECT_EQ(n["summary"], Json::parse(fakeEnvelope('s')));
  }
  EXPECT_EQ(ids.size(), 1200u);
  EXPECT_EQ(list[0]["id"], "n01199");  // newest first, then ID descending

  // limit 400 pages the 1200 rows into three full pages; the last one is exactly
  // full, so no further page is announced.
  std::string cursor;
  std::vector<std::string> walked;
  // The fixed count of three keeps a cursor that never ends from looping forever. With equal times
  // everywhere, a cursor that ignored the ID would skip or repeat rows at a page boundary.
  for (int page = 0; page < 3; ++page) {
    // The first request has no cursor; later ones put the returned cursor in the query unescaped,
    // so it must consist of characters a URL accepts.
    auto r = vaultGet(client(), "/api/notes?limit=400" + (cursor.empty() ? "" : "&cursor=" + cursor));
    ASSERT_EQ(r.status, 200) << r.body;
    const Json p = jsonOf(r);
    ASSERT_EQ(p["notes"].size(), 400u);
    for (const Json& n : p["notes"]) walked.push_back(n["id"]);
    cursor = p["nextCursor"];
    EXPECT_EQ(cursor.empty(), page == 2) << page;
  }
  // The total and the set comparison work together: a repeated row that hid a skipped one would
  // keep the total at 1200 but shrink the set.
  EXPECT_EQ(walked.size(), 1200u);
  EXPECT_EQ(std::set<std::string>(walked.begin(), walked.end()), ids);
  // 500 is the largest limit accepted, as the 501 case below shows.
  EXPECT_EQ(jsonOf(vaultGet(client(), "/api/notes?limit=500"))["notes"].size(), 500u);

  struct Case {
    std::string target;
    int status;
    const char* code;
  } cases[] = {
      {"/api/notes?limit=", 400, "invalid_page_limit"},
      {"/api/notes?limit=0", 400, "invalid_page_limit"},
      {"/api/notes?limit=501", 400, "invalid_page_limit"},
      {"/api/notes?limit=1&cursor=%21%21", 400, "invalid_cursor"},
      {"/api/notes?tag=x", 409, "client_search_required"},
      {"/api/notes?tag=x&limit=10", 409, "client_search_required"},
      {"/api/search?q=x", 409, "client_search_required"},
      {"/api/search", 409, "client_search_required"},
      {"/api/tags", 409, "client_search_required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    expectError(vaultGet(client(), c.target), c.status, c.code);
  }
}

TEST_F(VaultNotesAPI, BulkReads) {
  ASSERT_EQ(vaultSave(client(), "a", 0, fakeEnvelope('a')).status, 200);
  ASSERT_EQ(vaultSave(client(), "b", 0, fakeEnvelope('b')).status, 200);
  // "a" is asked for twice but answered once, and the unknown ID is listed as missing without
  // failing the request.
  auto r = vaultGet(client(), "/api/sync/notes?ids=a,gone,a,b");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json reply = jsonOf(r);
  ASSERT_EQ(reply["notes"].size(), 2u);
  EXPECT_EQ(reply["notes"][0]["id"], "a");
  EXPECT_EQ(reply["notes"][1]["id"], "b");
  EXPECT_EQ(reply["notes"][1]["body"], Json::parse(fakeEnvelope('b')));
  EXPECT_EQ(reply["missing"], Json::array({"gone"}));
  // An empty list is a valid request. The whole object is compared, so an extra member would fail
  // too.
  EXPECT_EQ(jsonOf(vaultGet(client(), "/api/sync/notes?ids=")),
            (Json{{"notes", Json::array()}, {"missing", Json::array()},
                  {"unavailable", Json::array()}}));

  std::string ids26;
  // Builds x0,x1 and so on up to x25, with a comma before each ID but the first. None of them
  // exist, so the refusal comes from their number.
  for (int i = 0; i < 26; ++i) ids26 += (i ? ",x" : "x") + std::to_string(i);
  expectError(vaultGet(client(), "/api/sync/notes?ids=" + ids26), 400, "too_many_note_ids");
  // One malformed ID refuses the whole request, even though "a" could be served.
  expectError(vaultGet(client(), "/api/sync/notes?ids=a,bad%20id"), 400, "invalid_note_id");
}

TEST_F(VaultNotesAPI, BadStorageFailsOnlyWhatItTouches) {
  ASSERT_EQ(vaultSave(client(), "good", 0, fakeEnvelope('g')).status, 200);
  ASSERT_EQ(vaultSave(client(), "bad", 0, fakeEnvelope('b')).status, 200);
  // Replaces the file behind the server's back while the row stays at revision 1. The text is
  // valid JSON but not an acceptable envelope, so parsing alone would not expose it.
  ASSERT_TRUE(note::writeFile(bodyPath("bad"), R"({"v":1,"nonce":"short"})").ok());
  expectError(vaultGet(client(), "/api/notes/bad"), 500, "load_note_failed");
  // A batch serves the other notes and names the damaged one with its row.
  auto batch = vaultGet(client(), "/api/sync/notes?ids=good,bad");
  ASSERT_EQ(batch.status, 200) << batch.body;
  ASSERT_EQ(jsonOf(batch)["notes"].size(), 1u);
  EXPECT_EQ(jsonOf(batch)["notes"][0]["id"], "good");
  const Json unavailable = jsonOf(batch)["unavailable"];
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_EQ(unavailable[0]["id"], "bad");
  EXPECT_EQ(unavailable[0]["code"], "load_note_failed");
  EXPECT_EQ(unavailable[0]["error"], "could not load encrypted note");
  EXPECT_EQ(unavailable[0]["note"]["revision"], 1);
  EXPECT_FALSE(unavailable[0]["note"].contains("body"));
  EXPECT_EQ(vaultGet(client(), "/api/notes/good").status, 200);
  // A missing file gives the same 500 as a damaged one, not a 404, because the row still says the
  // note exists.
  fs::remove(bodyPath("bad"));
  expectError(vaultGet(client(), "/api/notes/bad"), 500, "load_note_failed");
  EXPECT_EQ(jsonOf(vaultGet(client(), "/api/notes")).size(), 2u);

  // A file where the next epoch's directory belongs, and a linked vault root.
  testing::VaultFixture next = vault_;
  // The stored configuration must move to epoch 2 first, or the save would be refused as stale
  // before it touched the directory.
  next.epoch = 2;
  ASSERT_TRUE(testing::writeVaultConfig(*server_.app().db, next).ok());
  ASSERT_TRUE(note::writeFile(server_.notesDir() + "/.tarn-vault/epoch-2", "x").ok());
  expectError(vaultSave(client(), "good", 1, fakeEnvelope('G'), 2), 500, "save_note_failed");
  // The real directory is moved aside and a link takes its name, so the path still resolves but
  // its root is no longer a plain directory.
  fs::rename(server_.notesDir() + "/.tarn-vault", server_.notesDir() + "/elsewhere");
  fs::create_directory_symlink(server_.notesDir() + "/elsewhere",
                               server_.notesDir() + "/.tarn-vault");
  // Removing the blocking file leaves the link as the remaining cause of failure. Were the link
  // followed, epoch-2 would appear under "elsewhere", which the check after the save rules out.
  fs::remove(server_.notesDir() + "/elsewhere/epoch-2");
  expectError(vaultSave(client(), "good", 1, fakeEnvelope('G'), 2), 500, "save_note_failed");
  EXPECT_FALSE(fs::exists(server_.notesDir() + "/elsewhere/epoch-2"));
  // Both failed saves must leave the row at revision 1 and no pending file operation behind.
  EXPECT_EQ(count("SELECT revision FROM vault_notes WHERE id = 'good'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vault_file_operations"), 0);
}

}  // namespace
}  // namespace tarn::server
