// POST /api/sync/push over real HTTP against the real server: sequencing, replays,
// gaps, every operation type and its conflicts, preference patches, refusals of bad
// input (and what they leave applied), the journal block, and the hints published.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "note/files.h"
#include "server/journals.h"
#include "server/sync_push_support.h"
#include "store/sync_operations.h"

namespace tarn::server {
namespace {

using testing::dbInt;
using testing::deleteOp;
using testing::HttpClient;
using testing::HttpResponse;
using testing::jsonOf;
using testing::noopOp;
using testing::pinOp;
using testing::prefsPatchOp;
using testing::push;
using testing::saveOp;
using testing::TestServer;
using testing::expectError;

// Each test gets a fresh fixture, so its server, database and device sequences start over, and
// operations are numbered from 1 again. Tests push through the helpers below, then check three
// places for the outcome: the reply, the rows in the database and the note files on disk.
class SyncPush : public ::testing::Test {
 protected:
  // Signing in needs a running server, which holds because server_ is declared before client_ and
  // members are built in declaration order.
  SyncPush() : client_(testing::signedInClient(server_)) {}

  // Hands back the unchecked response, for tests that expect a refusal or compare the reply's
  // exact bytes. A lost connection shows up as status 0.
  HttpResponse pushOps(const Json& ops, const std::string& device = "dev-a") {
    return push(client_, device, ops);
  }

  // Uses EXPECT, since ASSERT cannot be used in a function that returns a value. After a bad
  // status the test therefore carries on with whatever the body parses to.
  Json pushOK(const Json& ops, const std::string& device = "dev-a") {
    auto r = pushOps(ops, device);
    EXPECT_EQ(r.status, 200) << r.body;
    return jsonOf(r);
  }

  // Reads in binary so the bytes compare exactly. A missing file reads as an empty string, so
  // checks that a file is gone use std::filesystem::exists instead.
  std::string fileText(const std::string& id) {
    std::ifstream in(server_.notesDir() + "/" + id + ".md", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The table name is pasted into the SQL, so pass only literals. A query that yields no row gives
  // -1, which no real count can equal.
  int64_t count(const std::string& table) {
    return dbInt(*server_.app().db, "SELECT COUNT(*) FROM " + table);
  }

  // Everything a push may change, for "nothing else changed" checks.
  struct Snapshot {
    int64_t notes, changes, records, journal, prefsRevision, lastSequence;
    // The defaulted comparison covers every field, so a field added here tightens all the "nothing
    // changed" checks at once.
    bool operator==(const Snapshot&) const = default;
  };
  // The four counts span all devices, while lastSequence belongs to the one named, or is -1 if
  // that device has no row. Counts notice rows added or removed but not a row edited in place,
  // which is why tests also compare file texts and revisions.
  Snapshot snapshot(const std::string& device = "dev-a") {
    auto& db = *server_.app().db;
    return Snapshot{count("notes"),
                    count("sync_changes"),
                    count("sync_operations"),
                    count("file_operations"),
                    dbInt(db, "SELECT revision FROM prefs WHERE id = 1"),
                    dbInt(db,
                          "SELECT COALESCE(MAX(last_sequence), -1) FROM sync_device_state "
                          "WHERE device_id = '" +
                              device + "'")};
  }

  // Keep this ahead of client_: it must exist when the constructor signs in, and it is then
  // destroyed after the client.
  TestServer server_;
  HttpClient client_;
};

TEST_F(SyncPush, FirstPushAppliesInOrderAndAReplayChangesNothing) {
  // The second save is based on revision 1, which the first save creates, so this batch succeeds
  // only if the operations apply in order and each sees the one before.
  const Json ops = Json::array(
      {saveOp(1, "op1", "n1", 0, "one"), saveOp(2, "op2", "n1", 1, "two"), noopOp(3, "op3")});
  auto first = pushOps(ops);
  ASSERT_EQ(first.status, 200) << first.body;
  Json reply = jsonOf(first);
  EXPECT_EQ(reply["expected_sequence"], 4);
  ASSERT_EQ(reply["acknowledged"].size(), 3u);
  EXPECT_EQ(reply["acknowledged"][0]["revision"], 1);
  EXPECT_EQ(reply["acknowledged"][1]["revision"], 2);
  // Compares the raw text to pin the member order and to show that a noop's acknowledgement
  // carries no revision.
  EXPECT_EQ(testing::rawAcknowledgements(first.body).at(2),
            R"({"client_sequence":3,"op_id":"op3","status":"applied"})");
  EXPECT_EQ(fileText("n1"), "two");

  const Snapshot before = snapshot();
  auto again = pushOps(ops);
  ASSERT_EQ(again.status, 200);
  // The bodies must match byte for byte. Had the first save been applied again, its base 0 would
  // meet revision 2 and be answered as a conflict rather than with revision 1.
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(client_.get("/api/notes/n1").status, 200);
  EXPECT_EQ(jsonOf(client_.get("/api/notes/n1"))["content"], "two");
}

TEST_F(SyncPush, GapsAreRefusedWithTheExpectedSequence) {
  pushOK(Json::array({noopOp(1, "a"), noopOp(2, "b"), noopOp(3, "c")}));

  // Sequences 1 to 3 are used, so 4 is due and 5 leaves a gap. Nothing is acknowledged, and the
  // reply tells the device where to resume.
  auto skipped = pushOps(Json::array({noopOp(5, "e")}));
  EXPECT_EQ(skipped.status, 409);
  EXPECT_EQ(skipped.body, "{\"acknowledged\":[],\"expected_sequence\":4}\n");

  // Operation 4 fits and is applied before 6 reveals the missing 5. The 409 must still acknowledge
  // "d", or the device could not tell that it went through.
  auto partial = pushOps(Json::array({noopOp(4, "d"), noopOp(6, "f")}));
  EXPECT_EQ(partial.status, 409);
  Json reply = jsonOf(partial);
  EXPECT_EQ(reply["expected_sequence"], 5);
  ASSERT_EQ(reply["acknowledged"].size(), 1u);
  EXPECT_EQ(reply["acknowledged"][0]["op_id"], "d");
  // Only 4 was consumed; the refused 6 did not move the device's position.
  EXPECT_EQ(snapshot().lastSequence, 4);
}

TEST_F(SyncPush, ReplaysAnswerFromTheRecordOrAsCompacted) {
  pushOK(Json::array({noopOp(1, "a"), noopOp(2, "b")}));

  // Sequence 2 was recorded under the ID "b". The same number with another ID is not a replay, so
  // it is refused, and the expected sequence stays at 3.
  auto other = pushOps(Json::array({noopOp(2, "not-b")}));
  expectError(other, 409, "invalid_replayed_operation");
  EXPECT_EQ(jsonOf(other)["expected_sequence"], 3);

  {
    // Drops the stored answer for sequence 1 but leaves the device's last sequence at 2. The
    // server can then still tell that 1 was used, though not what it answered. The block ends the
    // connection handle's life before the next push.
    auto conn = server_.app().db->conn();
    ASSERT_TRUE(conn.exec("DELETE FROM sync_operations WHERE client_sequence = 1").ok());
  }
  // Leaving out 2 is no gap: 1 is an old sequence and 3 is the next one due after 2. Old sequences
  // in a batch need not be contiguous.
  Json reply = pushOK(Json::array({noopOp(1, "a"), noopOp(3, "c")}));
  EXPECT_EQ(reply["acknowledged"][0],
            Json::parse(R"({"client_sequence":1,"op_id":"a","status":"compacted"})"));
  EXPECT_EQ(reply["acknowledged"][1]["status"], "applied");
  EXPECT_EQ(reply["expected_sequence"], 4);
}

TEST_F(SyncPush, DevicesHaveTheirOwnSequences) {
  // Both devices use the same sequence and the same operation ID. Both are applied and recorded,
  // so records are kept apart by device.
  pushOK(Json::array({noopOp(1, "x")}), "dev-a");
  Json reply = pushOK(Json::array({noopOp(1, "x")}), "dev-b");
  EXPECT_EQ(reply["acknowledged"][0]["status"], "applied");
  EXPECT_EQ(count("sync_operations"), 2);
}

TEST_F(SyncPush, SavesCreatePinAndConflictWithoutTouchingTheNote) {
  // Pins one note first, so that the next pinned note must be placed after it, at pin order 2.
  pushOK(Json::array({saveOp(1, "s1", "pinned-a", 0, "a"), pinOp(2, "p1", "pinned-a", 1, true)}));
  Json reply = pushOK(Json::array({[] {
    Json op = saveOp(3, "s2", "fresh", 0, "# New\n");
    op["pinned"] = true;
    return op;
  }()}));
  // Creating and pinning in one save counts as a single change: the revision is 1, not 2.
  EXPECT_EQ(reply["acknowledged"][0]["revision"], 1);
  EXPECT_EQ(reply["acknowledged"][0]["pin_order"], 2);

  // "pinned" only pins a note the save creates.
  Json update = saveOp(4, "s3", "fresh", 1, "# Newer\n");
  // The save still applies, but its acknowledgement has no pin_order and the note stays pinned.
  update["pinned"] = false;
  reply = pushOK(Json::array({update}));
  EXPECT_FALSE(reply["acknowledged"][0].contains("pin_order"));
  EXPECT_EQ(jsonOf(client_.get("/api/notes/fresh"))["pinned"], true);

  const Snapshot before = snapshot();
  // The note is at revision 2 after the update, so a save based on 1 is stale. The acknowledgement
  // gives the current revision and the stored text stays as it was.
  auto conflict = pushOps(Json::array({saveOp(5, "s4", "fresh", 1, "stale edit")}));
  EXPECT_EQ(testing::rawAcknowledgements(conflict.body),
            std::vector<std::string>{
                R"({"client_sequence":5,"op_id":"s4","status":"conflict","current_revision":2})"});
  EXPECT_EQ(fileText("fresh"), "# Newer\n");
  Snapshot after = snapshot();
  EXPECT_EQ(after.lastSequence, 5);  // the conflict consumed its sequence
  EXPECT_EQ(after.records, before.records + 1);
  // The two differences a conflict is allowed to make are set back to their old values, so one
  // comparison can show that every other field is equal.
  after.lastSequence = before.lastSequence;
  after.records = before.records;
  EXPECT_EQ(after, before);
  // A conflicting save writes no stage file, or removes the one it wrote.
  for (const auto& entry : std::filesystem::directory_iterator(server_.notesDir()))
    EXPECT_EQ(entry.path().filename().string().rfind(".tarn-stage-", 0), std::string::npos);
}

TEST_F(SyncPush, SeveralChangesOfOneNoteInOnePushLeaveNothingBehind) {
  // Traced by note: "n" goes to 1 and 2 by saves, to 3 by the pin and to 4 by the last save. "m"
  // is created at 1, the save based on 5 conflicts and leaves it there, so the delete based on 1
  // still applies.
  Json reply = pushOK(Json::array({saveOp(1, "a", "n", 0, "one"), saveOp(2, "b", "n", 1, "two"),
                                   saveOp(3, "c", "m", 0, "em"), saveOp(4, "d", "m", 5, "stale"),
                                   pinOp(5, "e", "n", 2, true), saveOp(6, "f", "n", 3, "three"),
                                   deleteOp(7, "g", "m", 1)}));
  std::vector<std::string> statuses;
  for (const Json& ack : reply["acknowledged"]) statuses.push_back(ack["status"]);
  EXPECT_EQ(statuses, (std::vector<std::string>{"applied", "applied", "applied", "conflict",
                                                "applied", "applied", "applied"}));
  EXPECT_EQ(reply["acknowledged"][5]["revision"], 4);
  EXPECT_EQ(fileText("n"), "three");
  EXPECT_EQ(jsonOf(client_.get("/api/notes/n"))["content"], "three");
  EXPECT_FALSE(std::filesystem::exists(server_.notesDir() + "/m.md"));
  // An empty journal means every file step of the batch was finished and its row cleared before
  // this check, including those for notes changed more than once.
  EXPECT_EQ(count("file_operations"), 0);
  // Matches the wider ".tarn-" prefix, so any leftover working file with it fails the test, not
  // only a stage file.
  for (const auto& entry : std::filesystem::directory_iterator(server_.notesDir()))
    EXPECT_EQ(entry.path().filename().string().rfind(".tarn-", 0), std::string::npos)
        << entry.path();
}

TEST_F(SyncPush, PinsAndUnpins) {
  pushOK(Json::array({saveOp(1, "s1", "n", 0, "x")}));
  {
    auto conn = server_.app().db->conn();
    // Sets the state directly, so the unpin has to work from a stored revision of 5 and not from
    // one that pushes built up. The statement has no WHERE clause and so changes every note row.
    ASSERT_TRUE(conn.exec("UPDATE notes SET revision = 5, pinned = 1, pin_order = 3").ok());
  }
  // Unpinning raises the revision from 5 to 6 like any other change, and the acknowledgement has
  // no pin_order.
  auto unpinned = pushOps(Json::array({pinOp(2, "p", "n", 5, false)}));
  EXPECT_EQ(testing::rawAcknowledgements(unpinned.body),
            std::vector<std::string>{
                R"({"client_sequence":2,"op_id":"p","status":"applied","revision":6})"});
  EXPECT_EQ(jsonOf(client_.get("/api/notes/n"))["pinned"], false);

  // A pin of an ID nobody created: a conflict whose acknowledgement has no revision.
  Json reply = pushOK(Json::array({pinOp(3, "p2", "ghost", 0, true)}));
  // The three members are client_sequence, op_id and status. With no such note there is no current
  // revision to report.
  EXPECT_EQ(reply["acknowledged"][0].size(), 3u);
  EXPECT_EQ(reply["acknowledged"][0]["status"], "conflict");
}

TEST_F(SyncPush, DeletesLeaveATombstoneAndRemoveTheFile) {
  pushOK(Json::array({saveOp(1, "s1", "gone", 0, "bye")}));
  Json reply = pushOK(Json::array({deleteOp(2, "d1", "gone", 1)}));
  // A delete takes a revision of its own, so the tombstone stands at 2, one above the save.
  EXPECT_EQ(reply["acknowledged"][0]["revision"], 2);
  EXPECT_FALSE(std::filesystem::exists(server_.notesDir() + "/gone.md"));
  EXPECT_EQ(client_.get("/api/notes/gone").status, 404);

  // Deleting again, or re-creating under the old ID, conflicts with the tombstone.
  reply = pushOK(Json::array({deleteOp(3, "d2", "gone", 1), saveOp(4, "s2", "gone", 0, "again")}));
  // The second delete still names revision 1 and meets the tombstone's 2. The save with base 0,
  // which would create a note under an unused ID, meets the same tombstone.
  EXPECT_EQ(reply["acknowledged"][0]["current_revision"], 2);
  EXPECT_EQ(reply["acknowledged"][1]["status"], "conflict");
  EXPECT_EQ(reply["acknowledged"][1]["current_revision"], 2);
}

TEST_F(SyncPush, PreferenceSavesWholeAndPatched) {
  // A whole record without a base overwrites.
  Json whole{{"client_sequence", 1},
             {"op_id", "w"},
             {"type", "prefs.save"},
             {"prefs", {{"theme", "dark"}, {"autoSave", true}}}};
  Json reply = pushOK(Json::array({whole}));
  // Preferences start at revision 1 in a new database, so the first write gives 2.
  EXPECT_EQ(reply["acknowledged"][0]["revision"], 2);
  Json prefs = jsonOf(client_.get("/api/prefs"));
  EXPECT_EQ(prefs["theme"], "dark");
  // The record sent had no startView, yet reading it back gives "editor": a member left out is
  // filled with its default.
  EXPECT_EQ(prefs["startView"], "editor");
  EXPECT_EQ(prefs["revision"], 2);

  // A whole record on a stale base conflicts.
  whole["client_sequence"] = 2;
  whole["op_id"] = "w2";
  whole["base_revision"] = 1;
  reply = pushOK(Json::array({whole}));
  // Base 1 is behind the stored 2. The conflict still uses up sequence 2, so the patch that
  // follows is numbered 3.
  EXPECT_EQ(reply["acknowledged"][0]["current_revision"], 2);

  // Another device changes the theme; a stale patch touching only other fields applies.
  reply = pushOK(
      Json::array({prefsPatchOp(3, "p1", 1, {{"startView", "zen"}}, {{"startView", "editor"}})}));
  EXPECT_EQ(reply["acknowledged"][0]["status"], "applied");
  // The patch's base of 1 is behind 2, but startView still holds the "editor" it names as the old
  // value, so it applies and gives 3. The theme set in between is kept.
  EXPECT_EQ(reply["acknowledged"][0]["revision"], 3);
  prefs = jsonOf(client_.get("/api/prefs"));
  EXPECT_EQ(prefs["startView"], "zen");
  EXPECT_EQ(prefs["theme"], "dark");

  // A stale patch of a field changed since its base conflicts and changes nothing.
  reply = pushOK(Json::array({prefsPatchOp(4, "p2", 1, {{"theme", "blue"}}, {{"theme", ""}})}));
  // Here the patch names an empty old theme while the stored one is "dark", so the field has
  // changed since and the patch must not overwrite it.
  EXPECT_EQ(reply["acknowledged"][0]["status"], "conflict");
  EXPECT_EQ(reply["acknowledged"][0]["current_revision"], 3);
  EXPECT_EQ(jsonOf(client_.get("/api/prefs"))["theme"], "dark");
}

TEST_F(SyncPush, RefusalsOfBadInputApplyNothing) {
  pushOK(Json::array({noopOp(1, "first")}));
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* code;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  auto body = [](const std::string& device, const Json& ops) {
    return testing::pushBody(device, ops);
  };
  // The sequences run on from 2 to 102 and each noop is valid, so the number of operations is the
  // only thing wrong with this batch.
  Json many = Json::array();
  for (int i = 0; i < 101; ++i) many.push_back(noopOp(2 + i, "n" + std::to_string(i)));
  // Exactly 4 MiB + 1 byte, of valid JSON.
  std::string oversized = body("dev-a", Json::array({saveOp(2, "big", "n", 0, "")}));
  // The body ends in "}]}", so three characters from the end is just inside the last operation's
  // closing brace. Spaces there keep the JSON valid, leaving size as the only fault.
  oversized.insert(oversized.size() - 3, std::string(4 * 1024 * 1024 + 1 - oversized.size(), ' '));
  ASSERT_EQ(oversized.size(), 4u * 1024 * 1024 + 1);

  // Some cases put a valid noop ahead of the bad operation. As the snapshot must not move, they
  // show that the whole batch is validated before any of it is applied.
  const std::vector<Case> cases{
      {"unknown type",
       body("dev-a",
            Json::array({noopOp(2, "ok"),
                         Json{{"client_sequence", 3}, {"op_id", "u"}, {"type", "note.move"}}})),
       400,
       "invalid_sync_operation",
       {}},
      {"sequence 0",
       body("dev-a", Json::array({noopOp(0, "z")})),
       400,
       "invalid_sync_operation",
       {}},
      {"negative sequence",
       body("dev-a", Json::array({noopOp(2, "ok"), noopOp(-3, "z")})),
       400,
       "invalid_sync_operation",
       {}},
      {"101 operations", body("dev-a", many), 400, "invalid_sync_request", {}},
      {"device id outside the pattern",
       body("dev/a", Json::array({noopOp(2, "ok")})),
       400,
       "invalid_sync_request",
       {}},
      {"device id of 129",
       body(std::string(129, 'd'), Json::array()),
       400,
       "invalid_sync_request",
       {}},
      {"op id outside the pattern",
       body("dev-a", Json::array({noopOp(2, "o p")})),
       400,
       "invalid_sync_operation",
       {}},
      {"note id outside the pattern",
       body("dev-a", Json::array({saveOp(2, "s", std::string(65, 'n'), 0, "x")})),
       400,
       "invalid_sync_operation",
       {}},
      {"bad preference member",
       body("dev-a", Json::array({Json{{"client_sequence", 2},
                                       {"op_id", "p"},
                                       {"type", "prefs.save"},
                                       {"prefs", {{"startView", "sideways"}}}}})),
       400,
       "invalid_sync_operation",
       {}},
      {"mistyped preference patch",
       body("dev-a", Json::array({prefsPatchOp(2, "p", std::nullopt, {{"autoSave", "yes"}},
                                               {{"autoSave", true}})})),
       400,
       "invalid_sync_operation",
       {}},
      {"text that is not plaintext",
       body("dev-a", Json::array({saveOp(2, "s", "n", 0, std::string("MDN2\x01zz", 7))})),
       400,
       "invalid_sync_operation",
       {}},
      {"unknown member",
       R"({"device_id":"dev-a","operations":[],"force":true})",
       400,
       "invalid_request",
       {}},
      {"4 MiB + 1 byte", oversized, 400, "invalid_request", {}},
      {"another database",
       body("dev-a", Json::array({noopOp(2, "ok")})),
       409,
       "server_instance_changed",
       {{"X-Tarn-Instance-ID", "someone-else"}}},
  };
  const Snapshot before = snapshot();
  for (const Case& c : cases) {
    // The request is built by hand because some bodies, such as the one with an unknown member,
    // cannot be made by the push helper.
    testing::HttpRequest req;
    req.method = "POST";
    req.target = "/api/sync/push";
    req.body = c.body;
    req.headers = c.headers;
    req.headers.emplace_back("Content-Type", "application/json");
    auto r = client_.send(req);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 300);
    EXPECT_EQ(jsonOf(r).value("code", ""), c.code) << c.name;
    // Every case is held to the same snapshot. Since none consumes a sequence, each one can start
    // from 2 whatever ran before it.
    EXPECT_EQ(snapshot(), before) << c.name;
  }

  // 4 MiB exactly is still a push.
  std::string largest = body("dev-a", Json::array({saveOp(2, "big", "big", 0, "")}));
  // The 11 is the length of the search text, which puts the insertion point just inside the empty
  // content string. Each "x" takes one byte in JSON, so the body grows to exactly 4 MiB.
  const size_t contentAt = largest.find("\"content\":\"") + 11;
  largest.insert(contentAt, std::string(4 * 1024 * 1024 - largest.size(), 'x'));
  ASSERT_EQ(largest.size(), 4u * 1024 * 1024);
  testing::HttpRequest fits;
  fits.method = "POST";
  fits.target = "/api/sync/push";
  fits.body = largest;
  fits.headers = {{"Content-Type", "application/json"}};
  EXPECT_EQ(client_.send(fits).status, 200);

  // A validation failure names the operation and is marked permanent.
  auto r = pushOps(Json::array({noopOp(2, "ok"), deleteOp(3, "d", "n", 0)}));
  // Sequence 2 was just used by "big", so "ok" does not match its record either. The reply is
  // still about the delete with base 0, so operations are validated before sequences are compared
  // with the records.
  Json reply = jsonOf(r);
  EXPECT_EQ(reply["error"], "invalid note delete operation");
  EXPECT_EQ(reply["permanent"], true);
  // The index counts from zero within the batch, so 1 is the delete, the second operation sent.
  EXPECT_EQ(reply["operation_index"], 1);
  EXPECT_EQ(reply["client_sequence"], 3);
  EXPECT_EQ(reply["op_id"], "d");

  // The instance check passes for this database's own identity and for an empty one.
  for (const std::string& id : {server_.app().instanceID, std::string()}) {
    // Resends the recorded noop, so both rounds can expect 200 without moving the device's
    // sequence.
    auto ok =
        push(client_, "dev-a", Json::array({noopOp(1, "first")}), {{"X-Tarn-Instance-ID", id}});
    EXPECT_EQ(ok.status, 200) << ok.body;
  }
}

// A device that sends a used op ID under a new sequence would otherwise meet the
// record's uniqueness on every retry: refused for good, whatever the operation.
TEST_F(SyncPush, AReusedOperationIDIsRefusedForGood) {
  pushOK(Json::array({saveOp(1, "used", "n", 0, "one"), noopOp(2, "other")}));
  // The bases fit the stored note, which is at revision 1, so the reused ID is the only reason to
  // refuse these operations.
  const std::vector<std::pair<std::string, Json>> cases{
      {"noop", noopOp(3, "used")},
      {"note.save", saveOp(3, "used", "n", 1, "two")},
      {"note.delete", deleteOp(3, "used", "n", 1)},
      {"note.pin", pinOp(3, "used", "n", 1, true)},
      {"prefs.save", prefsPatchOp(3, "used", std::nullopt, {{"theme", "dark"}}, {{"theme", ""}})},
  };
  const Snapshot before = snapshot();
  for (const auto& [type, op] : cases) {
    // The second attempt shows that the refusal leaves nothing behind that would change the answer
    // to a retry.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // The leading noop is a replay of sequence 2, which is accepted, so the reported index of 1
      // must point at the operation with the reused ID.
      auto r = pushOps(Json::array({noopOp(2, "other"), op}));
      expectError(r, 400, "invalid_sync_operation");
      const Json reply = jsonOf(r);
      EXPECT_EQ(reply["permanent"], true) << type;
      EXPECT_EQ(reply["operation_index"], 1) << type;
      EXPECT_EQ(reply["client_sequence"], 3) << type;
      EXPECT_EQ(reply["op_id"], "used") << type;
    }
    EXPECT_EQ(snapshot(), before) << type;
    EXPECT_EQ(fileText("n"), "one") << type;
  }
  for (const auto& entry : std::filesystem::directory_iterator(server_.notesDir()))
    EXPECT_NE(entry.path().filename().string().rfind(".tarn-stage-", 0), 0u) << entry.path();
  // A fresh ID at that sequence moves the queue on.
  EXPECT_EQ(pushOK(Json::array({saveOp(3, "fresh", "n", 1, "two")}))["expected_sequence"], 4);
  // The save could take sequence 3 and base 1 only because none of the refused attempts had
  // consumed the one or changed the other.
  EXPECT_EQ(fileText("n"), "two");
  // Another device may use the same op ID.
  EXPECT_EQ(pushOK(Json::array({noopOp(1, "used")}), "dev-b")["expected_sequence"], 2);
}

TEST_F(SyncPush, AFailureStopsTheBatchAndKeepsEarlierOperations) {
  pushOK(Json::array({noopOp(1, "first")}));
  // A stored preference text that no longer decodes: the server's fault, so the
  // reply is a retryable 500, not a permanent refusal of the operation.
  {
    auto conn = server_.app().db->conn();
    ASSERT_TRUE(conn.exec(R"(UPDATE prefs SET data = '{"zenFontFamily":7}')").ok());
  }
  // The batch puts a good save before the failing patch and a noop after it, to show where
  // processing stops.
  auto r =
      pushOps(Json::array({saveOp(2, "s", "kept", 0, "kept"),
                           prefsPatchOp(3, "p", std::nullopt, {{"theme", "dark"}}, {{"theme", ""}}),
                           noopOp(4, "after")}));
  expectError(r, 500, "apply_sync_operation_failed");
  EXPECT_FALSE(jsonOf(r).contains("permanent"));
  EXPECT_EQ(fileText("kept"), "kept");
  // The save at 2 is kept. The patch at 3 did not consume its sequence and the noop at 4 was not
  // reached, so the device can send the same batch again.
  EXPECT_EQ(snapshot().lastSequence, 2);

  // Once repaired, the retry is answered from the record and the rest applies.
  {
    auto conn = server_.app().db->conn();
    ASSERT_TRUE(conn.exec(R"(UPDATE prefs SET data = '{}')").ok());
  }
  Json reply = jsonOf(
      pushOps(Json::array({saveOp(2, "s", "kept", 0, "kept"),
                           prefsPatchOp(3, "p", std::nullopt, {{"theme", "dark"}}, {{"theme", ""}}),
                           noopOp(4, "after")})));
  EXPECT_EQ(reply["expected_sequence"], 5);
  // Revision 1 comes from the record. Applying the save again with base 0 would have been a
  // conflict, since the note now exists.
  EXPECT_EQ(reply["acknowledged"][0]["revision"], 1);
  EXPECT_EQ(reply["acknowledged"][1]["status"], "applied");
}

// One note's quarantined row holds back only that note's operations, inside one batch
// as the real client sends it: they are answered "blocked" (the sequence consumed,
// nothing applied, the same answer on a re-send) and every other operation applies, so
// the device's queue keeps moving. Once the row heals, the held operations, sent again
// as new ones, apply in their order.
TEST_F(SyncPush, AQuarantinedNoteHoldsBackOnlyItsOwnOperations) {
  pushOK(Json::array({saveOp(1, "s1", "stuck", 0, "x")}));
  const std::string dir = server_.notesDir();
  // Revision 2 committed, its file step failing for good for now: a directory squats
  // on the note file's name.
  ASSERT_TRUE(note::writeFile(dir + "/.tarn-stage-held", "x2").ok());
  // The file has to go first, as a directory cannot be created under a name already taken. A file
  // cannot be renamed over a directory, and the entry inside keeps a plain remove from clearing
  // it.
  std::filesystem::remove(dir + "/stuck.md");
  std::filesystem::create_directories(dir + "/stuck.md/squatter");
  {
    auto conn = server_.app().db->conn();
    ASSERT_TRUE(conn.exec("UPDATE notes SET revision = 2 WHERE id = 'stuck'").ok());
    // The row is written by hand as if three attempts had already failed. Its hash must be that of
    // the staged text "x2", and its stage name that of the file written above.
    ASSERT_TRUE(conn.exec("INSERT INTO file_operations (id, action, note_id, stage_name, "
                          "expected_hash, created_at, failure_count, last_error, quarantined) "
                          "VALUES ('q1', 'replace', 'stuck', '.tarn-stage-held', ?, "
                          "'2026-01-01T00:00:00Z', 3, 'broken', 1)",
                          note::contentHash("x2"))
                    .ok());
  }
  // Only sequences 3 and 4 touch the blocked note. The save of "other" comes first and must apply
  // in the same batch.
  const Json batch = Json::array({saveOp(2, "s2", "other", 0, "y"), pinOp(3, "p", "stuck", 2, true),
                                   saveOp(4, "s3", "stuck", 2, "x3")});
  const Json first = pushOK(batch);
  // All three sequences, 2 to 4, are consumed, although two of the operations had no effect.
  EXPECT_EQ(first["expected_sequence"], 5);
  EXPECT_EQ(first["acknowledged"][0]["status"], "applied");
  for (int i : {1, 2}) {
    EXPECT_EQ(first["acknowledged"][i]["status"], "blocked");
    EXPECT_EQ(first["acknowledged"][i]["code"], "note_file_recovery_blocked");
    EXPECT_EQ(first["acknowledged"][i]["error"], "note file recovery requires attention");
  }
  EXPECT_EQ(testing::dbInt(*server_.app().db, "SELECT revision FROM notes WHERE id = 'stuck'"), 2);
  EXPECT_EQ(*note::readFile(dir + "/other.md"), "y");
  // The blocked answers are recorded like any others, so a resend gets the same reply and does not
  // try the operations again.
  EXPECT_EQ(pushOK(batch), first);
  EXPECT_EQ(pushOK(Json::array({saveOp(5, "s4", "other", 1, "y2")}))["acknowledged"][0]["status"],
            "applied");

  std::filesystem::remove_all(dir + "/stuck.md");
  // Passes a time two minutes ahead instead of sleeping until the row may be retried.
  retryQuarantinedRows(server_.app(), std::chrono::system_clock::now() + std::chrono::minutes(2),
                       /*all=*/false);
  EXPECT_EQ(testing::dbInt(*server_.app().db, "SELECT COUNT(*) FROM file_operations"), 0);
  // The retry finished revision 2 from the stage file, so the held operations can build on it.
  EXPECT_EQ(*note::readFile(dir + "/stuck.md"), "x2");
  // New IDs and sequences are needed because 3 and 4 would only repeat their recorded "blocked"
  // answers. The pin moves the note from 2 to 3, so the save is now based on 3 and gives 4.
  const Json resent = pushOK(
      Json::array({pinOp(6, "p-again", "stuck", 2, true), saveOp(7, "s3-again", "stuck", 3, "x3")}));
  EXPECT_EQ(resent["acknowledged"][0]["revision"], 3);
  EXPECT_EQ(resent["acknowledged"][1]["revision"], 4);
  EXPECT_EQ(*note::readFile(dir + "/stuck.md"), "x3");
}

TEST_F(SyncPush, PublishesHintsForWhatChanged) {
  testing::SSEStream stream(client_);
  // Waiting for the first event makes sure the stream is being served before the push, so that its
  // hint is not missed.
  ASSERT_TRUE(stream.nextNamed("heartbeat"));
  pushOK(Json::array({saveOp(1, "s1", "n", 0, "x")}));
  auto notes = stream.nextNamed("change");
  ASSERT_TRUE(notes);
  // Checks only the start of the data, since the change sequence that follows is not fixed by this
  // test.
  EXPECT_EQ(notes->data.rfind(R"({"type":"notes","sequence":)", 0), 0u) << notes->data;

  pushOK(Json::array({prefsPatchOp(2, "p", std::nullopt, {{"theme", "dark"}}, {{"theme", ""}})}));
  auto prefs = stream.nextNamed("change");
  ASSERT_TRUE(prefs);
  EXPECT_EQ(prefs->data, R"({"type":"preferences","revision":2})");

  // A push that changes nothing (a conflict, a noop) announces nothing.
  pushOK(Json::array({saveOp(3, "s2", "n", 7, "x"), noopOp(4, "z")}));
  // Silence can only be observed for a limited time, here 300 ms. A second hint left over from
  // either earlier push would be caught here as well.
  EXPECT_FALSE(stream.nextNamed("change", std::chrono::milliseconds(300)));
}

}  // namespace
}  // namespace tarn::server
