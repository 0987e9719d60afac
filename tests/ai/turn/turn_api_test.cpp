// The synchronous turn and review over real HTTP against the scripted fake endpoint:
// a turn's suggestions and their review, corrections seen by the endpoint, failures
// that leave the session as it was (but no longer busy), the usage rows of every
// attempt, and a turn ended by closing its session.
#include <thread>

#include "ai/ai_api_support.h"
#include "ai/edit/answers.h"
#include "ai/edit/anchors.h"
#include "ai/provider/messages.h"
#include "ai/turn/feedback.h"
#include "ai/turn/review.h"
#include "ai/turn/sync_turn.h"

namespace tarn::ai {
namespace {

using testing::HttpResponse;
using testing::jsonOf;

// Each test gets a fresh session over a note of two paragraphs, "alpha" at byte 0 and "beta" at
// byte 7, and the scripted model's replies address those blocks by offset. A test scripts the
// endpoint first and then posts a turn or review action carrying the draft version it believes is
// current. Results are checked from three sides: the HTTP answer, the request documents the
// endpoint received, and the usage rows in the server's database. The version ties the steps
// together, since a request with an outdated one is refused.
const std::string kGoodReply =
    R"({"answer":"","changes":[{"id":"b0_7","before":"beta","after":"Beta"}]})";
// Well-formed, but it names the "alpha" block at offset 0 while its before text stands in b0_7, so
// the anchor check refuses it rather than the parser.
const std::string kMisplaced =
    R"({"answer":"","changes":[{"id":"b0_0","before":"beta","after":"Beta"}]})";

class TurnAPI : public AIAPITest {
 protected:
  void SetUp() override {
    AIAPITest::SetUp();
    testedAndSaved();
    auto r = post(kSessions, Json{{"note_id", "note-1"}, {"scope", "note"}, {"text", "alpha\n\nbeta\n"}});
    ASSERT_EQ(r.status, 200) << r.body;
    sid_ = jsonOf(r)["id"];
    // Reset comes last so that nothing sent during setup counts among the documents a test
    // expects.
    fake_->reset();
  }
  HttpResponse act(const std::string& action, const Json& body) {
    return post(std::string(kSessions) + "/" + sid_ + "/" + action, body);
  }
  HttpResponse turn(const std::string& prompt, int64_t version = 0) {
    return act("turn", Json{{"prompt", prompt}, {"version", version}});
  }
  // Queues one completion per text. The last one keeps answering, so a single bad text is enough
  // to fail every attempt of a turn.
  static void modelSays(const std::vector<std::string>& texts) {
    std::vector<Json> replies;
    for (const std::string& t : texts)
      replies.push_back(testing::fakeReply(200, {{"Content-Type", "application/json"}}, {completionEnvelope(t)}));
    fake_->script(kCompletions, replies);
  }
  // Outcomes of this session's usage rows of kind "turn", oldest first.
  std::vector<std::string> turnOutcomes() {
    // Reads the table directly because a turn may leave several rows, one per attempt, and the
    // HTTP answer shows only the final result.
    std::vector<std::string> out;
    auto conn = server_.app().db->conn();
    (void)conn.prepare("SELECT outcome FROM ai_usage WHERE kind = 'turn' AND session_id = ? "
                       "ORDER BY started_at")
        .bind(sid_)
        .each([&](const store::Stmt& s) { out.push_back(s.text(0)); });
    return out;
  }
  Json view() { return jsonOf(client_.get(std::string(kSessions) + "/" + sid_)); }

  std::string sid_;
};

// The version moves from 0 to 1 with the turn, to 2 with accept and to 3 with undo. Finalize
// leaves it at 2, which is why the undo after it still sends 2.
TEST_F(TurnAPI, ATurnPublishesSuggestionsToReview) {
  modelSays({kGoodReply});
  auto r = turn("capitalise beta");
  ASSERT_EQ(r.status, 200) << r.body;
  Json v = jsonOf(r);
  EXPECT_EQ(v["version"], 1);
  // The model's answer was empty, so the turn supplies this fixed text in its place.
  EXPECT_EQ(v["answer"], std::string(kChangesReady));
  ASSERT_EQ(v["hunks"].size(), 1u);
  EXPECT_EQ(v["hunks"][0]["ref"], "@1");
  // "alpha" and two newlines take bytes 0 to 6, so "beta" starts at 7, matching the block ID b0_7.
  EXPECT_EQ(v["hunks"][0]["start"], 7);
  EXPECT_EQ(v["hunks"][0]["decision"], "");
  EXPECT_EQ(turnOutcomes(), (std::vector<std::string>{"success"}));
  const Json doc = documents().at(0);
  EXPECT_EQ(doc["request"], "capitalise beta");
  EXPECT_EQ(doc["blocks"][1]["id"], "b0_7");

  // Finalize waits for a decision; accept applies it.
  expectAIError(act("review", Json{{"action", "finalize"}, {"version", 1}}), kMsgReviewEveryHunk);
  auto accepted = act("review", Json{{"action", "accept"}, {"hunk_id", v["hunks"][0]["id"]}, {"version", 1}});
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  v = jsonOf(accepted);
  EXPECT_EQ(v["draft"], "alpha\n\nBeta\n");
  EXPECT_EQ(v["hunks"][0]["decision"], "accepted");
  EXPECT_EQ(v["can_undo"], true);
  EXPECT_EQ(v["changed"], true);
  EXPECT_EQ(act("review", Json{{"action", "finalize"}, {"version", 2}}).status, 200);
  // A stale version is refused.
  expectAIError(act("review", Json{{"action", "undo"}, {"version", 1}}), kMsgDraftChanged);
  auto undone = act("review", Json{{"action", "undo"}, {"version", 2}});
  ASSERT_EQ(undone.status, 200);
  EXPECT_EQ(jsonOf(undone)["draft"], "alpha\n\nbeta\n");

  // The next turn sees the conversation so far.
  modelSays({R"({"answer":"Nothing to add.","changes":[]})"});
  auto next = turn("anything else?", 3);
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(jsonOf(next)["answer"], "Nothing to add.");
  const Json body = Json::parse(fake_->requests().back()["body"].get<std::string>());
  // One leading message, the first prompt, its answer and the new request. The answer in the
  // history is the substituted text, not the empty string the model sent.
  ASSERT_EQ(body["messages"].size(), 4u);
  EXPECT_EQ(body["messages"][1]["content"], "capitalise beta");
  EXPECT_EQ(body["messages"][2]["content"], std::string(kChangesReady));
}

// The correction request tells the model which block does hold "beta". Both attempts leave a usage
// row, so one successful turn shows a failure followed by a success.
TEST_F(TurnAPI, AMisplacedAnchorIsCorrected) {
  modelSays({kMisplaced, kGoodReply});
  auto r = turn("capitalise beta");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(jsonOf(r)["hunks"].size(), 1u);
  const auto docs = documents();
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_FALSE(docs[0].contains("validation_feedback"));
  EXPECT_EQ(docs[1]["validation_feedback"]["anchor_error"]["matching_block_id"], "b0_7");
  EXPECT_EQ(turnOutcomes(), (std::vector<std::string>{"failed", "success"}));
}

TEST_F(TurnAPI, AFailedTurnLeavesTheSessionAsItWas) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;  // empty: the endpoint answers 500
    std::string error;
    size_t requests;
  };
  // One scripted bad reply repeats for all three attempts, while the 500 ends the turn after a
  // single request.
  const Case cases[] = {
      {"three bad replies", {kMisplaced}, std::string(kMsgCorrectionFailed), 3},
      {"a provider error", {}, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->reset();
    if (c.texts.empty()) {
      answerWith("{}", 500);
    } else {
      modelSays(c.texts);
    }
    // The state is taken afresh for each case and compared after the failure, so neither version,
    // draft nor hunks may move.
    const Json before = view();
    auto r = turn("capitalise beta", before["version"]);
    EXPECT_EQ(r.status, 400) << r.body;
    if (c.error.empty()) {
      // A provider error is reported as it is, never retried.
      EXPECT_NE(jsonOf(r)["error"], std::string(kMsgCorrectionFailed));
    } else {
      expectAIError(r, c.error);
    }
    EXPECT_EQ(documents().size(), c.requests);
    const Json after = view();
    EXPECT_EQ(after["version"], before["version"]);
    EXPECT_EQ(after["draft"], before["draft"]);
    EXPECT_EQ(after["hunks"], before["hunks"]);
  }
  // Not left busy.
  modelSays({kGoodReply});
  // A session still marked busy would refuse this turn as in progress.
  EXPECT_EQ(turn("capitalise beta", view()["version"]).status, 200);
}

TEST_F(TurnAPI, RefusedBeforeAnyCall) {
  // 16,384 bytes is the longest prompt accepted: one more is refused here, and the exact length
  // succeeds at the end, once a reply is scripted.
  const std::string longest(16384, 'p');
  expectAIError(turn(longest + "p"), kMsgBadPrompt);
  expectAIError(turn("hi", 7), kMsgDraftChanged);
  expectAIError(act("review", Json{{"action", "approve"}, {"version", 0}}), kMsgInvalidReviewAction);
  EXPECT_TRUE(documents().empty());
  modelSays({kGoodReply});
  EXPECT_EQ(turn(longest).status, 200);
}

TEST_F(TurnAPI, ClosingTheSessionEndsItsTurn) {
  // The endpoint accepts the request and then hangs, which holds the turn open until something
  // else ends it.
  fake_->script(kCompletions, {testing::fakeReply(200, {{"Content-Type", "text/event-stream"}}, {}, "hang")});
  HttpResponse r;
  std::thread running([&] { r = turn("capitalise beta"); });
  // Wait until the request reaches the endpoint, then try a second turn and close.
  for (int i = 0; i < 200 && documents().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(documents().empty());
  expectAIError(turn("again"), kMsgInProgress);
  EXPECT_EQ(testing::sendJSON(client_, "DELETE", std::string(kSessions) + "/" + sid_, "").status, 204);
  // The thread writes r, so it must be joined before r is read.
  running.join();
  expectAIError(r, kMsgCancelled);
  // The usage row outlives the deleted session and can still be found by its ID.
  EXPECT_EQ(turnOutcomes(), (std::vector<std::string>{"cancelled"}));
}

}  // namespace
}  // namespace tarn::ai
