// Corrections and the tool loop against the scripted fake endpoint: what the model is
// told about a rejected reply, which failures are corrected and which end the
// request, the usage verdict of every attempt, and tool rounds to their end.
#include "ai/turn/tool_loop.h"

#include "ai/edit/change_hunks.h"
#include "ai/session/manager.h"
#include "ai/turn/turn_fixture.h"

namespace tarn::ai {
namespace {


// The byte offsets below depend on this text. "alpha beta" is 10 bytes and its two newlines make
// 12, so the first block spans 0 to 12; "gamma delta" with its newline is another 12 and ends at
// 24. A change here means new offsets, new IDs and a new match position in the search test.
constexpr std::string_view kText = "alpha beta\n\ngamma delta\n";
const std::vector<Block> kBlocks = {{"b0_0", "alpha beta\n\n", 0, 12},
                                    {"b0_12", "gamma delta\n", 12, 24}};
// "gamma" is quoted from the second block but attributed to b0_0. The JSON itself is well formed,
// so the refusal comes from the anchor check, and the diagnosis can point to b0_12.
const std::string kBadAnchor =
    R"({"answer":"","changes":[{"id":"b0_0","before":"gamma","after":"Gamma"}]})";
const std::string kGood =
    R"({"answer":"Done","changes":[{"id":"b0_12","before":"gamma","after":"Gamma"}]})";

// The request over kBlocks, its schema narrowed to their IDs (and to the tools the
// document offers, when given).
ModelRequest request(const std::vector<std::string>& tools = {}) {
  // The user message is a JSON object because a correction adds its feedback as a further key of
  // that object; plain text in its place is refused, as the correctionMessages cases show.
  Json doc = {{"scope", "note"},
              {"blocks", Json::array({Json{{"id", "b0_0"}, {"text", kBlocks[0].text}},
                                      Json{{"id", "b0_12"}, {"text", kBlocks[1].text}}})},
              {"request", "capitalise gamma"}};
  if (!tools.empty()) doc["tools_available"] = tools;
  return {{{"system", "Reply with JSON."}, {"user", doc.dump()}},
          ResponseFormat{std::vector<std::string>{"b0_0", "b0_12"}, tools}};
}

// Builds the hunks just to learn whether the changes can be anchored, then drops them. The anchor
// pointer has to be handed on: what blockHunks writes there on a mismatch is the source of
// anchor_error in the feedback.
Status blockValidator(const Reply& reply, AnchorError* anchor) {
  auto hunks = blockHunks(kText, "note", kBlocks, reply.changes, anchor);
  if (!hunks.ok()) return hunks.error();
  return okStatus();
}

class Corrections : public FakeModelTest {};

TEST_F(Corrections, MissingAnchorIsCorrectedWithADiagnosis) {
  replies({kBadAnchor, kGood});
  auto reply = completeWithFeedback({}, request(), call(), blockValidator);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->answer, "Done");
  EXPECT_EQ(verdicts_, (std::vector<std::string>{"failed", "success"}));

  const auto sent = sentMessages();
  ASSERT_EQ(sent.size(), 2u);
  // The order of the keys is part of what is checked, so the document is parsed into a type that
  // keeps it. One that sorts its keys would put anchor_error first.
  const auto doc = OrderedJson::parse(sent[1].back()["content"].get<std::string>());
  const auto& feedback = doc["validation_feedback"];
  std::vector<std::string> keys;
  for (const auto& item : feedback.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"error", "previous_response", "instruction",
                                            "anchor_error"}));
  EXPECT_EQ(feedback["error"], std::string(kAnchorMissing));
  EXPECT_EQ(feedback["previous_response"], kBadAnchor);
  EXPECT_EQ(feedback["anchor_error"]["change_index"], 0);
  EXPECT_EQ(feedback["anchor_error"]["id"], "b0_0");
  EXPECT_EQ(feedback["anchor_error"]["matching_block_id"], "b0_12");
  EXPECT_EQ(sent[1][0], sent[0][0]);  // the system message is untouched

  ASSERT_EQ(debugLines_.size() >= 1, true);
  bool logged = false;
  for (const std::string& line : debugLines_) {
    // Parsing starts at the first brace, which skips any text before the JSON object. On a line
    // without a brace, find returns npos and substr throws, so the test relies on each debug line
    // carrying an object.
    const Json entry = Json::parse(line.substr(line.find('{')));
    if (entry["phase"] != "validation_failed") continue;
    logged = true;
    EXPECT_EQ(entry["request_id"], "turn-1");
    EXPECT_EQ(entry["error"], std::string(kAnchorMissing));
  }
  EXPECT_TRUE(logged);
}

TEST_F(Corrections, ThreeBadRepliesEndTheRequestWithOnlyTheLatestFeedback) {
  // The second reply echoes feedback back; it must not pile up in the next request.
  const std::string echo =
      R"({"answer":"","changes":[{"id":"b0_0","before":"validation_feedback gamma","after":"x"}]})";
  replies({kBadAnchor, echo});
  // The caller gets the general correction failure as the error, while this keeps the reason the
  // last reply was refused.
  Error cause;
  auto reply = completeWithFeedback({}, request(), call(), blockValidator, &cause);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(), kMsgCorrectionFailed);
  EXPECT_EQ(cause.message(), kAnchorMissing);
  EXPECT_EQ(verdicts_, (std::vector<std::string>{"failed", "failed", "failed"}));

  const auto sent = sentMessages();
  ASSERT_EQ(sent.size(), 3u);
  Json third = lastDocument(sent[2]);
  EXPECT_EQ(third["validation_feedback"]["previous_response"], echo);
  // With its feedback removed, the third document must equal the first. This fails if a correction
  // builds on the previous corrected document and leaves traces of it behind.
  third.erase("validation_feedback");
  EXPECT_EQ(third, lastDocument(sent[0]));
}

TEST_F(Corrections, WhatIsRetriedAndWhatIsNot) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;  // model texts; empty: the endpoint fails
    std::string validatorError;      // refused by the validator with this message
    size_t requests;
    std::string error;  // "" for success
    std::string feedback;
  };
  // The unreadable reply is corrected, so two requests are sent. The session messages come from
  // the validator after a well-formed reply and end the request at once with their own text, since
  // another reply from the model could not change the state of the session.
  const Case cases[] = {
      {"provider failure", {}, "", 1, "", ""},
      {"not JSON, then fixed", {"not json", kGood}, "", 2, "", std::string(kReasonInvalidStructure)},
      {"session gone", {kGood}, std::string(kMsgSessionUnavailable), 1,
       std::string(kMsgSessionUnavailable), ""},
      {"session busy", {kGood}, std::string(kMsgInProgress), 1, std::string(kMsgInProgress), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so requests and verdicts left by the previous case would be
    // counted again.
    fake_->reset();
    verdicts_.clear();
    if (c.texts.empty()) {
      fake_->script(kPath, {testing::fakeReply(500, {{"Content-Type", "application/json"}}, {"{}"})});
    } else {
      replies(c.texts);
    }
    const ReplyValidator validate = [&](const Reply&, AnchorError*) -> Status {
      if (c.validatorError.empty()) return okStatus();
      return Error(c.validatorError, ErrorKind::InvalidInput);
    };
    auto reply = completeWithFeedback({}, request(), call(), validate);
    EXPECT_EQ(sentMessages().size(), c.requests);
    EXPECT_EQ(verdicts_.size(), c.requests);
    if (c.texts.empty()) {
      ASSERT_FALSE(reply.ok());
      EXPECT_NE(reply.error().message(), kMsgCorrectionFailed);
      continue;
    }
    if (c.error.empty()) {
      ASSERT_TRUE(reply.ok()) << reply.error().message();
    } else {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error().message(), c.error);
    }
    if (!c.feedback.empty()) {
      // A reply that cannot be parsed is still quoted back in full, but there is no anchor_error:
      // it never got as far as a change to locate.
      const Json doc = lastDocument(sentMessages()[1]);
      EXPECT_EQ(doc["validation_feedback"]["error"], c.feedback);
      EXPECT_EQ(doc["validation_feedback"]["previous_response"], c.texts[0]);
      EXPECT_FALSE(doc["validation_feedback"].contains("anchor_error"));
    }
  }
}

TEST_F(Corrections, APreflightRefusalIsNotSent) {
  // 64 tokens are too few for this request. The request log is checked along with the message, as
  // the text alone would not prove that nothing was sent.
  config_.contextTokens = 64;
  auto reply = completeWithFeedback({}, request(), call(), blockValidator);
  ASSERT_FALSE(reply.ok());
  EXPECT_NE(reply.error().message().find("no AI request was sent"), std::string::npos);
  EXPECT_TRUE(sentMessages().empty());
}

TEST_F(Corrections, AnEndedRequestReportsHowItEnded) {
  struct Case {
    const char* name;
    bool cancel;  // else a deadline passes
    std::string_view error;
    const char* verdict;
  };
  const Case cases[] = {
      {"its time limit passed", false, kMsgDeadlineExceeded, "timeout"},
      {"it was cancelled", true, kMsgCancelled, "cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->reset();
    verdicts_.clear();
    fake_->script(kPath, {testing::fakeReply(200, {{"Content-Type", "application/json"}}, {}, "hang")});
    CallContext ctx;
    auto node = Cancellation::root();
    ctx.cancellations.push_back(node);
    ctx.deadline = SteadyClock::now() + std::chrono::milliseconds(300);
    std::thread canceller;
    if (c.cancel) {
      // The cancel case moves the deadline to 30 s, well past the 300 ms after which the thread
      // cancels. With the shorter deadline both would fall at about the same moment, and either
      // verdict could win.
      ctx.deadline = SteadyClock::now() + std::chrono::seconds(30);
      canceller = std::thread([node] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        node->cancel();
      });
    }
    auto reply = completeWithFeedback(ctx, request(), call(), blockValidator);
    // Joined before the first ASSERT, which returns from the test on failure: destroying a
    // joinable std::thread calls std::terminate and would take the whole test program down.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(), c.error);
    EXPECT_EQ(verdicts_, (std::vector<std::string>{c.verdict}));
    EXPECT_EQ(sentMessages().size(), 1u);
  }
}

TEST(CorrectionMessages, RefusesWhatCannotBeCorrected) {
  const Error error("bad");
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::string_view message;
  };
  // The last message must be the user's and hold a JSON object, or there is nothing to attach the
  // feedback to. The size case starts below the limit: 1,048,536 bytes of system text and 2 of
  // document leave 38 under 1 MiB, which the feedback exceeds.
  const Case cases[] = {
      {"no messages", {}, kMsgNoOriginalRequest},
      {"ends with the assistant", {{"user", "{}"}, {"assistant", "{}"}}, kMsgNoOriginalRequest},
      {"not JSON", {{"user", "hello"}}, kMsgNoOriginalRequest},
      {"an array", {{"user", "[1]"}}, kMsgNoOriginalRequest},
      {"over 1 MiB once corrected",
       {{"system", std::string(1048576 - 40, 'x')}, {"user", "{}"}},
       kMsgCorrectionTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = correctionMessages(c.messages, "previous", error, std::nullopt, {});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), c.message);
  }
}

class ToolLoop : public FakeModelTest {
 protected:
  // As a job's unit sends it: the document offers every name at first.
  Result<Reply> loop(std::vector<std::string> names, ReplyValidator validate = answerOnly) {
    // tools_ points at state_, so a test can read the rounds left once this returns. The state is
    // not reset here: a second call in the same test goes on with what the first left over.
    tools_ = TurnTools{kText, "note", &state_, {}};
    return toolLoop({}, request(names), tools_, call(), names, validate);
  }
  // The schemas the endpoint was sent, in order.
  std::vector<Json> sentSchemas() const {
    std::vector<Json> out;
    for (const Json& r : fake_->requests()) {
      if (r["path"] != kPath) continue;
      const Json body = Json::parse(r["body"].get<std::string>());
      // A request without a response format adds a null entry, so an index in the result stays the
      // index of the request.
      out.push_back(body.contains("response_format")
                        ? body["response_format"]["json_schema"]["schema"]
                        : Json());
    }
    return out;
  }
  ToolState state_;
  TurnTools tools_;
};

// The pattern matches kText once, at byte 12, and just because case is ignored. The changes are
// empty because a reply may not hold both changes and tools.
const std::string kSearch =
    R"({"answer":"","changes":[],"tools":[{"name":"search","pattern":"GAMMA","ignore_case":true,"start":0,"end":0}]})";

TEST_F(ToolLoop, ResultsContinueTheConversation) {
  replies({kSearch, R"({"answer":"Once.","changes":[]})"});
  auto reply = loop(readOnlyToolNames());
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->answer, "Once.");
  const auto sent = sentMessages();
  ASSERT_EQ(sent.size(), 2u);
  // The two original messages, the model's tool request word for word, and the results. The
  // results document does not repeat the blocks, so the model depends on the earlier messages for
  // them.
  ASSERT_EQ(sent[1].size(), 4u);
  EXPECT_EQ(sent[1][2]["role"], "assistant");
  EXPECT_EQ(sent[1][2]["content"], kSearch);
  const auto envelope = OrderedJson::parse(sent[1][3]["content"].get<std::string>());
  std::vector<std::string> keys;
  for (const auto& item : envelope.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"scope", "tool_results", "tools_available",
                                            "tool_rounds_remaining", "max_tools_per_round"}));
  EXPECT_EQ(envelope["tool_results"][0]["count"], 1);
  EXPECT_EQ(envelope["tool_results"][0]["matches"][0]["start"], 12);
  EXPECT_EQ(envelope["tool_rounds_remaining"], 7);
  EXPECT_EQ(state_.rounds, 7);
}

TEST_F(ToolLoop, AModelThatOnlyAsksForToolsStopsAfterEightRounds) {
  replies({kSearch});
  auto reply = loop(readOnlyToolNames());
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(), kMsgCorrectionFailed);
  // Once the rounds are used up no tool is offered, so the search that was valid eight times now
  // counts as a bad reply. 8 answered requests and 3 failed attempts give 11, all from one
  // scripted reply that the endpoint keeps repeating.
  EXPECT_EQ(state_.rounds, 0);
  const auto sent = sentMessages();
  // Eight rounds answered, then three attempts at a request offering nothing.
  ASSERT_EQ(sent.size(), 11u);
  const Json last = lastDocument(sent[10]);
  EXPECT_EQ(last["tool_rounds_remaining"], 0);
  EXPECT_TRUE(last["tools_available"].empty());
  EXPECT_EQ(last["validation_feedback"]["error"],
            "tool \"search\" is not available; use only tools_available");
}

TEST_F(ToolLoop, ARoutingNameMustStandAloneAndEndsTheLoop) {
  const std::string both =
      R"({"answer":"","changes":[],"tools":[{"name":"combine","pattern":"","ignore_case":false,"start":0,"end":0},{"name":"search","pattern":"a","ignore_case":false,"start":0,"end":0}]})";
  const std::string combine =
      R"({"answer":"","changes":[],"tools":[{"name":"combine","pattern":"","ignore_case":false,"start":0,"end":0}]})";
  // The first reply is refused through a correction, which uses up no round. The second names
  // combine alone, and toolLoop hands it back to the caller instead of answering it with results,
  // so the rounds still stand at kToolRounds.
  replies({both, combine});
  std::vector<std::string> names{"combine", "edit_sections", "search"};
  auto reply = loop(names);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  ASSERT_EQ(reply->tools.size(), 1u);
  EXPECT_EQ(reply->tools[0].name, "combine");
  EXPECT_EQ(state_.rounds, kToolRounds);
  EXPECT_EQ(lastDocument(sentMessages()[1])["validation_feedback"]["error"],
            "combine must be the only tool requested");
}

TEST_F(ToolLoop, TheSchemaKeepsTheBlocksAndOffersOnlyTheToolsLeft) {
  struct Case {
    const char* name;
    int64_t contextTokens;
    std::vector<std::string> toolsAfterTheRound;
  };
  // With 65,536 tokens there is room to go on after a round. With 4,096 the first round is also
  // the last, so the tools must vanish from the schemas that follow.
  const Case cases[] = {
      {"rounds remain", 65536, readOnlyToolNames()},
      {"the round was the last", 4096, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->reset();
    // The rounds spent by the first case have to be given back before the second.
    state_ = ToolState{};
    config_.contextTokens = c.contextTokens;
    config_.structuredOutput = true;
    config_.outputProfile = "json_schema";
    // A tool round, then a reply refused for its anchor, then the corrected one.
    replies({kSearch, kBadAnchor, kGood});
    auto reply = loop(readOnlyToolNames(), blockValidator);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    const std::vector<Json> schemas = sentSchemas();
    ASSERT_EQ(schemas.size(), 3u);
    // The block IDs must stay in the schema after the tool round too, although the results
    // document no longer lists the blocks. Without them a corrected reply could name a block that
    // does not exist.
    for (const Json& schema : schemas) {
      EXPECT_EQ(schema["properties"]["changes"]["items"]["properties"]["id"]["enum"],
                Json({"b0_0", "b0_12"}));
    }
    EXPECT_EQ(schemas[0]["properties"]["tools"]["items"]["properties"]["name"]["enum"],
              Json(readOnlyToolNames()));
    for (const Json& schema : {schemas[1], schemas[2]}) {
      if (c.toolsAfterTheRound.empty()) {
        EXPECT_FALSE(schema["properties"].contains("tools"));
        // The tools field has to leave `required` as well as `properties`; left in `required`, it
        // would oblige the model to send a field the schema does not describe.
        EXPECT_EQ(schema["required"], Json({"answer", "changes"}));
      } else {
        EXPECT_EQ(schema["properties"]["tools"]["items"]["properties"]["name"]["enum"],
                  Json(c.toolsAfterTheRound));
      }
    }
  }
}

TEST_F(ToolLoop, LittleRoomLeftMakesThisTheLastRound) {
  config_.contextTokens = 4096;
  replies({kSearch, R"({"answer":"Done.","changes":[]})"});
  auto reply = loop(readOnlyToolNames());
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  // The search is still answered, but the rounds drop from eight to zero instead of seven, so the
  // next reply has to be the final one.
  EXPECT_EQ(state_.rounds, 0);
  const Json envelope = lastDocument(sentMessages()[1]);
  EXPECT_EQ(envelope["tool_rounds_remaining"], 0);
  EXPECT_TRUE(envelope["tools_available"].empty());
}

TEST(ToolCalls, Validation) {
  const std::vector<std::string> offered{"search", "read", "combine"};
  auto call = [](std::string name) { return ToolCall{std::move(name), "", false, 0, 0}; };
  struct Case {
    const char* name;
    std::vector<ToolCall> calls;
    size_t changes;
    std::string error;
  };
  // Nine calls are refused although each names an offered tool. A quote inside a name is escaped
  // in the message, so the end of the name stays clear. The last case puts combine second, since
  // the rule does not depend on which call comes first.
  const Case cases[] = {
      {"none", {}, 3, ""},
      {"two offered", {call("search"), call("read")}, 0, ""},
      {"with changes", {call("search")}, 1, "request tools or return changes, not both"},
      {"nine", std::vector<ToolCall>(9, call("read")), 0, "at most 8 tools per round"},
      {"not offered", {call("outline")}, 0,
       "tool \"outline\" is not available; use only tools_available"},
      {"quoted with escapes", {call("a\"b")}, 0,
       "tool \"a\\\"b\" is not available; use only tools_available"},
      {"routing alone", {call("combine")}, 0, ""},
      {"routing with others", {call("read"), call("combine")}, 0,
       "combine must be the only tool requested"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status s = validateToolCalls(c.calls, offered, c.changes);
    EXPECT_EQ(s.ok() ? "" : s.error().message(), c.error);
  }
}

TEST(Validators, WithoutToolsAndAnswerOnly) {
  Reply tools;
  tools.tools.push_back(ToolCall{"read", "", false, 0, 1});
  Reply changes;
  changes.changes.push_back(BlockChange{"b", "x", "y"});
  // The wrapper looks for tool calls first and otherwise leaves the decision to the validator it
  // wraps, so the refusal of changes below is answerOnly's own. Neither reports an anchor here,
  // hence the null pointers.
  const ReplyValidator plain = withoutTools(answerOnly);
  EXPECT_EQ(plain(tools, nullptr).error().message(),
            "tools are not available for this request; return tools=[]");
  EXPECT_EQ(plain(changes, nullptr).error().message(),
            "this request has no editable blocks; changes must be []");
  EXPECT_TRUE(plain(Reply{}, nullptr).ok());
}

}  // namespace
}  // namespace tarn::ai
