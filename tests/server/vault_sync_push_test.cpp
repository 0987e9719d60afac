// The encrypted sync push over real HTTP against the in-process server: applies,
// replays answered from the record, gaps, the whole-batch checks (shape, epoch,
// instance) that apply nothing, a blocked note answered per operation, conflicts
// without stage files, pins, and the records that keep no envelope.
#include <gtest/gtest.h>

#include <filesystem>

#include "journal/journal.h"
#include "server/journals.h"
#include "store/journal.h"
#include "vault/envelope.h"
#include "sync_push_support.h"
#include "vault_notes_support.h"

namespace tarn::server {
namespace {

namespace fs = std::filesystem;
using testing::fakeEnvelope;
using testing::HttpClient;
using testing::HttpResponse;
using testing::jsonOf;
using testing::vaultGet;
using testing::vaultNoteOp;
using testing::vaultPush;
using testing::vaultSaveOp;

// Each test pushes batches through a signed-in client and reads the outcome back from the replies,
// the database and the vault directory. A device numbers its operations from 1 without gaps, so
// the sequences and base revisions in a later batch follow from what the earlier ones applied.
// Some failures refuse the whole batch and must leave the state snapshot unchanged, while others
// are answered per operation and still consume their sequence. Re-sending a batch must bring back
// the recorded answers.
const std::string kPrefsOp =
    R"({"client_sequence":1,"op_id":"prefs","type":"prefs.save","prefs":{"theme":"dark"}})";

// Each test gets its own server, database and vault. The client comes last because signing in
// needs both the running server and the stored vault config.
class VaultSyncPush : public ::testing::Test {
 protected:
  VaultSyncPush() {
    // Must precede the sign-in, which proves knowledge of the vault this config describes.
    EXPECT_TRUE(testing::writeVaultConfig(*server_.app().db, vault_).ok());
    client_ = std::make_unique<HttpClient>(testing::signInWithVaultProof(server_.port(), vault_));
  }

  const HttpClient& client() { return *client_; }
  int64_t count(const std::string& sql) { return testing::dbInt(*server_.app().db, sql); }
  // Fixed to epoch 1, and stageFiles() looks only here. The test that moves to epoch 2 spells out
  // its own path.
  std::string generationDir() { return server_.notesDir() + "/.tarn-vault/epoch-1"; }
  std::vector<std::string> stageFiles() {
    std::vector<std::string> names;
    // The directory may not exist before the first save, and directory_iterator would throw on it.
    if (!fs::exists(generationDir())) return names;
    for (const auto& e : fs::directory_iterator(generationDir()))
      if (e.path().filename().string().starts_with(".tarn-stage-"))
        names.push_back(e.path().filename());
    return names;
  }
  // The status check is not fatal, so the reply is parsed and returned even after a failure.
  Json pushOK(const std::string& device, const std::vector<std::string>& ops) {
    HttpResponse r = vaultPush(client(), device, ops);
    EXPECT_EQ(r.status, 200) << r.body;
    return jsonOf(r);
  }
  // Everything a refused push must leave as it was.
  std::string state() {
    // SUM over no rows is NULL, turned into -1, so a device row created with sequence 0 still
    // changes the text. The slashes keep neighbouring counts apart: 1 and 12 cannot read like 11
    // and 2.
    return std::to_string(count("SELECT COUNT(*) FROM vault_notes")) + "/" +
           std::to_string(count("SELECT COUNT(*) FROM sync_operations")) + "/" +
           std::to_string(count("SELECT COALESCE(SUM(last_sequence), -1) FROM sync_device_state")) +
           "/" + std::to_string(count("SELECT COALESCE(MAX(revision), 0) FROM prefs")) + "/" +
           std::to_string(count("SELECT COUNT(*) FROM sync_changes"));
  }

  testing::TestServer server_;
  testing::VaultFixture vault_;
  std::unique_ptr<HttpClient> client_;
};

TEST_F(VaultSyncPush, AppliesInOrderAndAnswersReplaysFromTheRecord) {
  const std::string body = fakeEnvelope('b', 300, R"(, "aad" : "x")");
  const std::vector<std::string> ops = {
      vaultSaveOp(1, "op-1", "alpha", 0, body, 1, R"(,"pinned":true)"),
      vaultSaveOp(2, "op-2", "alpha", 1, fakeEnvelope('c')),
      R"({"client_sequence":3,"op_id":"op-3","type":"noop"})",
      vaultSaveOp(4, "op-4", "beta", 0, body),
      vaultNoteOp(5, "op-5", "note.delete", "beta", 1),
  };
  // Taken as a baseline so that only the growth caused by this batch is measured.
  const int64_t payloadBefore = count("SELECT payload_bytes FROM sync_operation_stats");
  HttpResponse first = vaultPush(client(), "dev-a", ops);
  ASSERT_EQ(first.status, 200) << first.body;
  const Json reply = jsonOf(first);
  // The last applied sequence is 5, so the device should continue with 6.
  EXPECT_EQ(reply["expected_sequence"], 6);
  ASSERT_EQ(reply["acknowledged"].size(), 5u);
  EXPECT_EQ(reply["acknowledged"][0]["pin_order"], 1);  // a new pinned note, none pinned before
  // The first save creates "alpha" at revision 1, and the second, based on 1, makes it 2.
  EXPECT_EQ(reply["acknowledged"][1]["revision"], 2);
  EXPECT_EQ(reply["acknowledged"][4]["revision"], 2);   // the tombstone
  for (const Json& ack : reply["acknowledged"]) EXPECT_EQ(ack["status"], "applied");

  // The body file holds the last envelope byte for byte; the deleted note has none.
  auto alpha = vaultGet(client(), "/api/notes/alpha");
  ASSERT_EQ(alpha.status, 200);
  EXPECT_NE(alpha.body.find("\"body\":" + fakeEnvelope('c')), std::string::npos);
  // The second save carried no `pinned` member, so the pin set at creation has to survive it.
  EXPECT_TRUE(jsonOf(alpha)["pinned"].get<bool>());
  EXPECT_EQ(vaultGet(client(), "/api/notes/beta").status, 404);
  EXPECT_FALSE(fs::exists(generationDir() + "/beta.md.enc"));
  EXPECT_TRUE(stageFiles().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM vault_file_operations"), 0);

  // Records keep no envelope: the fixed payload, 18 bytes each.
  EXPECT_EQ(testing::dbTexts(*server_.app().db, "SELECT DISTINCT operation FROM sync_operations"),
            std::vector<std::string>{R"({"encrypted":true})"});
  EXPECT_EQ(count("SELECT payload_bytes FROM sync_operation_stats"), payloadBefore + 5 * 18);

  // The same batch again: the same acknowledgements, byte for byte, and no change.
  const std::string before = state();
  // Applying again would show: the save at base 0 would now meet an existing note and conflict.
  HttpResponse again = vaultPush(client(), "dev-a", ops);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(testing::rawAcknowledgements(again.body), testing::rawAcknowledgements(first.body));
  EXPECT_EQ(state(), before);
}

TEST_F(VaultSyncPush, GapsAndForeignReplaysStopTheWalk) {
  // Leaves the device at sequence 3 and the note at revision 3, the starting point for the numbers
  // below.
  pushOK("dev-a", {vaultSaveOp(1, "a1", "n", 0, fakeEnvelope('1')),
                   vaultSaveOp(2, "a2", "n", 1, fakeEnvelope('2')),
                   vaultSaveOp(3, "a3", "n", 2, fakeEnvelope('3'))});

  // 4 applies; 6 leaves a gap: 409 with what was applied and the sequence expected.
  HttpResponse gap = vaultPush(client(), "dev-a", {vaultSaveOp(4, "a4", "n", 3, fakeEnvelope('4')),
                                                   vaultSaveOp(6, "a6", "n", 4, fakeEnvelope('6'))});
  EXPECT_EQ(gap.status, 409) << gap.body;
  // A gap does not undo what came before it. Operation 4 stays applied although the request as a
  // whole answers 409.
  EXPECT_EQ(jsonOf(gap)["acknowledged"].size(), 1u);
  EXPECT_EQ(jsonOf(gap)["expected_sequence"], 5);
  EXPECT_NE(vaultGet(client(), "/api/notes/n").body.find(fakeEnvelope('4')), std::string::npos);

  // A re-sent sequence under another op ID: the histories disagree.
  HttpResponse foreign = vaultPush(client(), "dev-a", {vaultSaveOp(2, "other", "n", 1, fakeEnvelope('x'))});
  EXPECT_EQ(foreign.status, 409);
  EXPECT_EQ(jsonOf(foreign)["code"], "invalid_replayed_operation");

  // An op ID the device used before, under a new sequence: refused for good.
  HttpResponse reused = vaultPush(client(), "dev-a", {vaultSaveOp(5, "a1", "n", 4, fakeEnvelope('5'))});
  EXPECT_EQ(reused.status, 400);
  EXPECT_EQ(jsonOf(reused)["code"], "invalid_sync_operation");
  EXPECT_TRUE(jsonOf(reused)["permanent"].get<bool>());
  // Neither refusal consumed a sequence, so the device is still at 4.
  EXPECT_EQ(count("SELECT last_sequence FROM sync_device_state WHERE device_id = 'dev-a'"), 4);
}

// A conflict is an answer and not a failed request: the push returns 200, the sequence moves on,
// and the recorded conflict is what a re-send gets.
TEST_F(VaultSyncPush, ConflictsAreRecordedWithoutStageFiles) {
  pushOK("dev-a", {vaultSaveOp(1, "a1", "n", 0, fakeEnvelope('1'))});
  const std::vector<std::string> ops = {
      vaultSaveOp(2, "a2", "n", 0, fakeEnvelope('2')),      // base 0 on an existing note
      vaultNoteOp(3, "a3", "note.pin", "ghost", 0, 1, true),  // no such note
      vaultNoteOp(4, "a4", "note.delete", "n", 7),
  };
  HttpResponse first = vaultPush(client(), "dev-a", ops);
  ASSERT_EQ(first.status, 200) << first.body;
  const Json acks = jsonOf(first)["acknowledged"];
  for (const Json& ack : acks) EXPECT_EQ(ack["status"], "conflict") << ack;
  // The note is at revision 1, so base 0 and base 7 both miss it. The reply names the current
  // revision so the device can see what it collided with.
  EXPECT_EQ(acks[0]["current_revision"], 1);
  EXPECT_EQ(acks[2]["current_revision"], 1);
  EXPECT_TRUE(stageFiles().empty());
  EXPECT_NE(vaultGet(client(), "/api/notes/n").body.find(fakeEnvelope('1')), std::string::npos);
  EXPECT_EQ(count("SELECT last_sequence FROM sync_device_state"), 4);  // consumed

  HttpResponse replay = vaultPush(client(), "dev-a", ops);
  EXPECT_EQ(testing::rawAcknowledgements(replay.body), testing::rawAcknowledgements(first.body));
}

// Pin orders grow from the highest in use. "a" gets 1 and "b" gets 2; pinning "a" again moves it
// to 3 instead of keeping 1.
TEST_F(VaultSyncPush, PinsMoveToTheEndAndUnpin) {
  pushOK("dev-a", {vaultSaveOp(1, "s1", "a", 0, fakeEnvelope('a'), 1, R"(,"pinned":true)"),
                   vaultSaveOp(2, "s2", "b", 0, fakeEnvelope('b'), 1, R"(,"pinned":true)"),
                   // pinned on a save of an existing note is ignored
                   vaultSaveOp(3, "s3", "a", 1, fakeEnvelope('c'), 1, R"(,"pinned":false)")});
  // The base for "a" is 2 because its second save raised the revision, even though the `pinned`
  // member in it was ignored. Pinning and unpinning raise the revision as well: "a" goes from 2 to
  // 3, "b" from 1 to 2.
  const Json reply = pushOK("dev-a", {vaultNoteOp(4, "p1", "note.pin", "a", 2, 1, true),
                                      vaultNoteOp(5, "p2", "note.pin", "b", 1, 1, false)});
  EXPECT_EQ(reply["acknowledged"][0]["pin_order"], 3);  // after b's 2
  EXPECT_EQ(reply["acknowledged"][0]["revision"], 3);
  // An unpin has no place in the order to report; the note itself then reads back with order 0.
  EXPECT_FALSE(reply["acknowledged"][1].contains("pin_order"));
  EXPECT_EQ(reply["acknowledged"][1]["revision"], 2);
  auto b = jsonOf(vaultGet(client(), "/api/notes/b"));
  EXPECT_FALSE(b["pinned"].get<bool>());
  EXPECT_EQ(b["pin_order"], 0);
  EXPECT_EQ(jsonOf(vaultGet(client(), "/api/notes/a"))["pin_order"], 3);
  // A pin is a change other devices must hear of.
  EXPECT_EQ(count("SELECT MAX(revision) FROM sync_changes WHERE note_id = 'a'"), 3);
}

// Where a valid operation stands before the bad one, it must not be applied either: the batch is
// checked before its first write.
TEST_F(VaultSyncPush, BadBatchesApplyNothing) {
  const std::string good = vaultSaveOp(2, "g", "n", 0, fakeEnvelope('g'));
  // One string holding 101 operations already joined by commas. vaultPush puts it between the
  // array brackets unchanged, so the server sees 101 elements. Each is a plain noop, which leaves
  // their number as the only thing wrong.
  std::string oversized;
  for (int i = 1; i <= 101; ++i)
    oversized += (i > 1 ? "," : "") + std::string(R"({"client_sequence":)") + std::to_string(i) +
                 R"(,"op_id":"o)" + std::to_string(i) + R"(","type":"noop"})";
  const std::string bigSummary =
      fakeEnvelope('s', vault::kMaxSummaryEnvelopeBytes);  // its text is longer than the limit
  // Plaintext members are refused as "invalid_request", while a malformed encrypted operation gets
  // its own code. The pin case sends epoch 0, since vaultNoteOp writes the member in every
  // operation. The note ID "../n" matters because the ID becomes part of the body's file name. In
  // the last case the preferences are valid and come first, yet the stale note beside them must
  // hold them back.
  struct Case {
    const char* name;
    std::vector<std::string> ops;
    std::string device;
    int status;
    std::string code;
  } cases[] = {
      {"plaintext title", {good, vaultSaveOp(3, "t", "n", 0, fakeEnvelope('t'), 1, R"(,"title":"x")")},
       "dev", 400, "invalid_request"},
      {"plaintext content", {R"({"client_sequence":1,"op_id":"c","type":"note.save","note_id":"n","base_revision":0,"epoch":1,"content":"x"})"},
       "dev", 400, "invalid_request"},
      {"delete at base 0", {good, vaultNoteOp(3, "d", "note.delete", "n", 0)}, "dev", 400,
       "invalid_encrypted_operation"},
      {"save at base -1", {vaultSaveOp(1, "s", "n", -1, fakeEnvelope('g'))}, "dev", 400,
       "invalid_encrypted_operation"},
      {"pin without epoch", {good, vaultNoteOp(3, "p", "note.pin", "n", 1, 0, true)}, "dev", 400,
       "invalid_encrypted_operation"},
      {"save without body", {R"({"client_sequence":1,"op_id":"s","type":"note.save","note_id":"n","base_revision":0,"epoch":1,"summary":)" + fakeEnvelope('s') + "}"},
       "dev", 400, "invalid_encrypted_operation"},
      {"body not an envelope", {vaultSaveOp(1, "s", "n", 0, R"({"v":1})")}, "dev", 400,
       "invalid_encrypted_operation"},
      {"summary too large", {R"({"client_sequence":1,"op_id":"s","type":"note.save","note_id":"n","base_revision":0,"epoch":1,"summary":)" + bigSummary + R"(,"body":)" + fakeEnvelope('b') + "}"},
       "dev", 400, "invalid_encrypted_operation"},
      {"bad note ID", {vaultSaveOp(1, "s", "../n", 0, fakeEnvelope('g'))}, "dev", 400,
       "invalid_encrypted_operation"},
      {"unknown type", {R"({"client_sequence":1,"op_id":"u","type":"note.move"})"}, "dev", 400,
       "invalid_encrypted_operation"},
      {"bad device ID", {good}, "dev ice", 400, "invalid_sync_request"},
      {"101 operations", {oversized}, "dev", 400, "invalid_sync_request"},
      {"stale epoch beside preferences", {kPrefsOp, vaultSaveOp(2, "s", "n", 0, fakeEnvelope('g'), 2)},
       "dev", 409, "stale_vault_epoch"},
  };
  // One snapshot serves the whole table, so a change leaked by one case also fails those after it.
  const std::string before = state();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = vaultPush(client(), c.device, c.ops);
    EXPECT_EQ(r.status, c.status) << r.body;
    // The default lets a reply object without a code fail the comparison instead of throwing.
    EXPECT_EQ(jsonOf(r).value("code", ""), c.code) << r.body;
    EXPECT_EQ(state(), before);
    EXPECT_TRUE(stageFiles().empty());
  }
}

TEST_F(VaultSyncPush, EpochIsCheckedOverTheWholeBatch) {
  // Preferences and noops carry no epoch; the note operation carries the current one.
  const Json ok = pushOK("dev-a", {kPrefsOp, vaultSaveOp(2, "s", "n", 0, fakeEnvelope('g'))});
  EXPECT_EQ(ok["expected_sequence"], 3);

  // The vault moves to epoch 2: a batch under epoch 1 is refused whole, preferences too.
  vault_.epoch = 2;
  ASSERT_TRUE(testing::writeVaultConfig(*server_.app().db, vault_).ok());
  const std::string prefs2 =
      R"({"client_sequence":3,"op_id":"prefs2","type":"prefs.save","prefs":{"theme":"light"}})";
  const std::string before = state();
  // The preferences come first and hold the expected sequence 3. A server that checked epochs one
  // operation at a time would have saved them before it reached the stale note.
  HttpResponse stale =
      vaultPush(client(), "dev-a", {prefs2, vaultSaveOp(4, "s2", "n", 1, fakeEnvelope('h'), 1)});
  EXPECT_EQ(stale.status, 409) << stale.body;
  EXPECT_EQ(jsonOf(stale)["code"], "stale_vault_epoch");
  // The reply carries the current epoch, so the device learns which one the vault has moved to.
  EXPECT_EQ(jsonOf(stale)["epoch"], 2);
  EXPECT_EQ(state(), before);

  // Under the new epoch the body lands in the new generation directory.
  pushOK("dev-a", {prefs2, vaultSaveOp(4, "s2", "n", 1, fakeEnvelope('h'), 2)});
  EXPECT_TRUE(fs::exists(server_.notesDir() + "/.tarn-vault/epoch-2/n.md.enc"));
  EXPECT_EQ(jsonOf(vaultGet(client(), "/api/notes/n"))["epoch"], 2);
}

// Two scopes of refusal: a wrong instance ID rejects the push before anything is recorded, while a
// note with pending file recovery is refused alone, as one answer within a 200 reply.
TEST_F(VaultSyncPush, AnotherInstanceRefusesTheWholePushABlockedNoteOnlyItself) {
  pushOK("dev-a", {vaultSaveOp(1, "a1", "stuck", 0, fakeEnvelope('1')),
                   vaultSaveOp(2, "a2", "free", 0, fakeEnvelope('2'))});
  std::string before = state();
  HttpResponse moved = vaultPush(client(), "dev-a", {vaultSaveOp(3, "a3", "free", 1, fakeEnvelope('3'))},
                                 {{"X-Tarn-Instance-ID", "another-database"}});
  EXPECT_EQ(moved.status, 409);
  EXPECT_EQ(jsonOf(moved)["code"], "server_instance_changed");
  EXPECT_EQ(state(), before);

  // A quarantined journal row of "stuck" (its stage file is gone): in one batch, the
  // operation on "free" applies and the one on "stuck" is answered "blocked": its
  // sequence consumed, nothing of it applied, the same answer on a re-send.
  store::JournalRow row;
  // The names are relative to the notes directory. The stage file is never created, so this
  // replacement cannot be completed from it.
  row.id = "r1";
  row.action = "replace";
  row.noteID = "stuck";
  row.stageName = ".tarn-vault/epoch-1/.tarn-stage-gone";
  row.targetName = ".tarn-vault/epoch-1/stuck.md.enc";
  row.expectedHash = "0";
  {
    auto tx = server_.app().db->begin();
    ASSERT_TRUE(tx.ok());
    journal::Journal journal = vaultJournal(server_.app());
    ASSERT_TRUE(journal.record(*tx, row).ok());
    // The earlier pushes left no journal rows behind, so the update without a WHERE touches only
    // r1.
    ASSERT_TRUE(tx->exec("UPDATE vault_file_operations SET quarantined = 1").ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  // The blocked operation comes first, to show that the walk goes on past it. Sequence 3 and "a3"
  // are free because the refused push consumed neither.
  const std::vector<std::string> batch = {vaultSaveOp(3, "a3", "stuck", 1, fakeEnvelope('3')),
                                          vaultSaveOp(4, "a4", "free", 1, fakeEnvelope('4'))};
  const Json first = pushOK("dev-a", batch);
  EXPECT_EQ(first["expected_sequence"], 5);
  // Compared as a whole object, so an extra member such as a revision would fail too.
  EXPECT_EQ(first["acknowledged"][0],
            Json::parse(R"({"client_sequence":3,"op_id":"a3","status":"blocked",)"
                        R"("code":"note_file_recovery_blocked",)"
                        R"("error":"encrypted file recovery is pending"})"));
  EXPECT_EQ(first["acknowledged"][1]["status"], "applied");
  EXPECT_EQ(jsonOf(vaultGet(client(), "/api/notes/free"))["revision"], 2);
  EXPECT_EQ(count("SELECT revision FROM vault_notes WHERE id = 'stuck'"), 1);
  EXPECT_TRUE(stageFiles().empty());
  // Equal replies mean both answers came from the record: "free" is now at revision 2, and
  // applying base 1 again would conflict.
  EXPECT_EQ(pushOK("dev-a", batch), first);
}

}  // namespace
}  // namespace tarn::server
