// Planned turns and background jobs over real HTTP against the scripted fake
// endpoint: plan, start (repeatable), poll and wait, cancel; sections edited in
// parallel within the call slots; routing, findings and the answer; every way a job
// fails without publishing. The pure publication steps (hunks of all units, the
// history bound) are checked on small fixtures at the end.
#include <thread>

#include "ai/ai_api_support.h"
#include "ai/edit/answers.h"
#include "ai/ids.h"
#include "ai/job/job.h"
#include "ai/job/job_run.h"
#include "ai/provider/messages.h"
#include "ai/turn/sync_turn.h"
#include "server/ai_state.h"

namespace tarn::ai {
namespace {

using testing::HttpResponse;
using testing::jsonOf;

constexpr const char* kSessions = "/api/ai/sessions";
// Both the slot count given to the manager and the peak that the routed-edit test expects the
// endpoint to see, so the two cannot drift apart.
constexpr int kConcurrency = 2;

// Five paragraphs that a 4,096-token window plans as five sections.
std::string fiveParts() {
  std::string text;
  // The opening line has 19 bytes and each filler line adds 52 with its newline, so a part stops
  // growing after 29 filler lines, at 1,527 bytes. With the blank line between parts, part k
  // starts at byte 1,529 * k.
  for (int i = 0; i < 5; ++i) {
    // Short lines, so that a suggestion covers one line rather than the paragraph.
    std::string part = "Part " + std::to_string(i) + " begins here.";
    while (part.size() < 1500) part += "\nfiller words filler words filler words filler words";
    text += part + "\n\n";
  }
  return text;
}

// The model's reply text as the endpoint's JSON body.
Json says(const std::string& content, const std::string& when = "", int status = 200, int delayMs = 0) {
  // With status 200 the content is wrapped as a completion. With another status it goes out as it
  // stands, so that a test can supply the provider's error body itself.
  Json reply = testing::fakeReply(status, {{"Content-Type", "application/json"}},
                                  {status == 200 ? completionEnvelope(content) : content}, "finish", delayMs);
  // A reply without a condition carries no "when" member at all. The tests use such a reply for
  // the requests that the keyed replies do not pick out.
  if (!when.empty()) reply["when"] = when;
  return reply;
}
Json hangs(const std::string& when = "") {
  // Opens a successful event stream and then sends nothing more, so the call ends only when the
  // caller gives up on it: by cancelling, by a deadline or with its session.
  Json reply = testing::fakeReply(200, {{"Content-Type", "text/event-stream"}}, {}, "hang");
  if (!when.empty()) reply["when"] = when;
  return reply;
}
// Matches the request for section n (1-based): the key sits inside the JSON text of
// the user message, so its quotes arrive escaped.
std::string sectionKey(int n) { return R"(\"section\":)" + std::to_string(n) + ","; }
std::string answer(const std::string& text) { return Json{{"answer", text}, {"changes", Json::array()}}.dump(); }
std::string routeTo(const std::string& tool) {
  // The doubled braces make "tools" a list that holds one object. With one pair fewer it would
  // become the object itself and no longer be a list of calls.
  return Json{{"answer", ""},
              {"changes", Json::array()},
              {"tools", {{{"name", tool}, {"pattern", ""}, {"ignore_case", false}, {"start", 0}, {"end", 0}}}}}
      .dump();
}
// A change of the block at `offset` (version 0).
std::string change(size_t offset, const std::string& before, const std::string& after) {
  // The block is named by where it starts. In "alpha\n\nbeta\n" the second paragraph starts at
  // byte 7, so change(7, "beta", "Beta") refers to block b0_7.
  return Json{{"answer", ""},
              {"changes", {{{"id", "b0_" + std::to_string(offset)}, {"before", before}, {"after", after}}}}}
      .dump();
}

// Fixture for one signed-in user with a saved configuration. A test opens a session, scripts the
// endpoint's replies, then plans, starts and waits through the helpers below. The manager takes
// its limits when it is made, so a test that needs other limits calls useManager first and then
// switches AI off and on.
class JobAPI : public AIAPITest {
 protected:
  void SetUp() override {
    AIAPITest::SetUp();
    // The options hook has to be in place before the requests below, which may already bring the
    // manager into being.
    useManager({});
    Json config = draft();
    // The small window is what makes fiveParts() plan as five sections; a larger one could take
    // the text as a single section and skip routing.
    config["context_tokens"] = 4096;
    auto tested = post("/api/ai/configurations/test", config);
    ASSERT_EQ(tested.status, 200) << tested.body;
    // Saving needs the token that the successful test of the same configuration returned, hence
    // the order of the two requests.
    auto saved = post("/api/ai/configurations", createBody(config, jsonOf(tested)["test_token"]));
    ASSERT_EQ(saved.status, 200) << saved.body;
  }

  // The next manager made (after AI is switched off and on) uses these limits.
  void useManager(std::function<void(ManagerOptions&)> adjust) {
    // The hook is kept by the application and runs later, so it holds its own copy of adjust
    // rather than a reference to the parameter.
    server_.app().aiManagerOptions = [adjust](ManagerOptions& o) {
      o.provider.debugFromEnvironment = false;
      o.sweepEvery = std::chrono::milliseconds(0);
      o.concurrency = kConcurrency;
      // Runs last, so a test can override the defaults above, as the call-slot test does with a
      // concurrency of 1. SetUp passes an empty function, which must not be called.
      if (adjust) adjust(o);
    };
  }

  std::string open(const std::string& text) {
    auto r = post(kSessions, Json{{"note_id", "note-1"}, {"scope", "note"}, {"text", text}});
    EXPECT_EQ(r.status, 200) << r.body;
    // Drops what the endpoint has recorded and been scripted with so far, so that documents()
    // starts with the first request of the test's own job. Replies must therefore be scripted
    // after open(), not before.
    fake_->reset();
    return jsonOf(r)["id"];
  }
  HttpResponse act(const std::string& sid, const std::string& action, const Json& body) {
    return post(std::string(kSessions) + "/" + sid + "/" + action, body);
  }
  HttpResponse plan(const std::string& sid, const std::string& prompt, int64_t version = 0) {
    // The version is the one the client believes the session to be at. A job that completes raises
    // it, so later plans in the same test pass 1.
    return act(sid, "plan", Json{{"prompt", prompt}, {"version", version}});
  }
  HttpResponse start(const std::string& sid, const std::string& planID, int64_t version = 0) {
    return act(sid, "start", Json{{"plan_id", planID}, {"version", version}});
  }
  // Plans and starts; the started job.
  Json run(const std::string& sid, const std::string& prompt, int64_t version = 0) {
    auto planned = plan(sid, prompt, version);
    // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and so
    // cannot be used in a function that returns one.
    EXPECT_EQ(planned.status, 200) << planned.body;
    auto started = start(sid, jsonOf(planned)["id"], version);
    EXPECT_EQ(started.status, 202) << started.body;
    return jsonOf(started);
  }
  HttpResponse job(const std::string& sid, bool wait, const testing::HttpClient* client = nullptr) {
    // Threads that wait at the same time as the test's own requests pass a copy of the client,
    // which leaves client_ to the main thread.
    const testing::HttpClient& c = client ? *client : client_;
    return c.get(std::string(kSessions) + "/" + sid + "?job=1" + (wait ? "&wait=1" : ""));
  }
  // Waits until the job is no longer running.
  Json finished(const std::string& sid) {
    // One waiting request may come back while the job is still running, so it is repeated, up to
    // 20 times, until the status is a final one.
    for (int i = 0; i < 20; ++i) {
      auto r = job(sid, true);
      EXPECT_EQ(r.status, 200) << r.body;
      if (r.status != 200) return Json();
      const Json j = jsonOf(r);
      if (j["status"] != "running") return j;
    }
    ADD_FAILURE() << "job still running";
    return Json();
  }
  Json view(const std::string& sid) { return jsonOf(client_.get(std::string(kSessions) + "/" + sid)); }
  // Waits until the endpoint has received `n` completion requests.
  void awaitRequests(size_t n) {
    // Gives up after about five seconds (500 polls of 10 ms). A test calls this before it cancels
    // or closes, since otherwise the job might end before its call has reached the endpoint.
    for (int i = 0; i < 500 && documents().size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_GE(documents().size(), n);
  }
  // Waits until the endpoint answers nothing.
  static void awaitIdle() {
    // A job can be reported as ended a moment before its connection closes, so the count is polled
    // rather than read once.
    for (int i = 0; i < 500 && fake_->concurrency()["now"] != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(fake_->concurrency()["now"], 0);
  }
  // The number of requests waiting for the session's job, read from the manager.
  int waiters(const std::string& sid) {
    const std::string& cookies = client_.cookies;
    const size_t at = cookies.find("session=");
    // Cuts the value out of the cookie header: for "session=abc; x=1" the name starts at 0 and the
    // semicolon is at 11, which leaves 11 - 0 - 8 = 3 characters. Without a semicolon the count
    // becomes huge and substr stops at the end of the string.
    const std::string cookie = cookies.substr(at + 8, cookies.find(';', at) - at - 8);
    auto manager = server::aiManager(server_.app());
    // Stays at -1 when there is no manager, the session is not reached or it has no job, so that
    // awaitWaiters does not take these for a job with no waiters.
    int n = -1;
    if (!manager.ok()) return n;
    (void)(*manager)->withSession(sid, ownerKey(cookie), [&](Session& s) {
      if (s.job) n = s.job->waiters.load();
      return okStatus();
    });
    return n;
  }
  void awaitWaiters(const std::string& sid, int n) {
    // Polls because a waiting request counts only once the server has taken it up, which starting
    // its thread does not guarantee.
    for (int i = 0; i < 500 && waiters(sid) != n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(waiters(sid), n);
  }
  std::vector<std::string> usage(const std::string& column, const std::string& sid) {
    std::vector<std::string> out;
    // A column name cannot be bound as a parameter, so it is joined into the statement and callers
    // pass fixed names. The session ID is bound. Rows of other kinds are left out, so the result
    // has one entry for each recorded section call.
    auto conn = server_.app().db->conn();
    (void)conn.prepare("SELECT " + column + " FROM ai_usage WHERE kind = 'section' AND session_id = ?")
        .bind(sid)
        .each([&](const store::Stmt& s) { out.push_back(s.text(0)); });
    return out;
  }
};

TEST_F(JobAPI, APlanRunsAsAJobThatPublishesItsSuggestions) {
  const std::string sid = open("alpha\n\nbeta\n");
  fake_->script(kCompletions, {says(change(7, "beta", "Beta"))});
  auto planned = plan(sid, "capitalise beta");
  ASSERT_EQ(planned.status, 200) << planned.body;
  std::vector<std::string> keys;
  // Parsed with the order-keeping type because the test also fixes the order of the members; the
  // ordinary type would return them sorted by name.
  const auto ordered = OrderedJson::parse(planned.body);
  for (const auto& item : ordered.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"whole_context", "id", "version", "sections",
                                            "estimated_input_tokens"}));
  const std::string planID = jsonOf(planned)["id"];
  EXPECT_EQ(jsonOf(planned)["sections"], 1);

  auto started = start(sid, planID);
  ASSERT_EQ(started.status, 202) << started.body;
  const Json first = jsonOf(started);
  EXPECT_EQ(first["snapshot_id"], planID);
  EXPECT_EQ(first["total"], 1);
  // Starting the same plan again is harmless: the same job, before and after it ends.
  EXPECT_EQ(jsonOf(start(sid, planID))["id"], first["id"]);
  const Json done = finished(sid);
  EXPECT_EQ(done["id"], first["id"]);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["completed"], 1);
  // Publishing moves the session from version 0 to 1, and the job reports the version it produced.
  // The plans below must name 1 for that reason.
  EXPECT_EQ(done["version"], 1);
  EXPECT_FALSE(done.contains("error"));
  EXPECT_EQ(jsonOf(start(sid, planID))["id"], first["id"]);

  const Json v = view(sid);
  EXPECT_EQ(v["version"], 1);
  EXPECT_EQ(v["answer"], std::string(kChangesReady));
  ASSERT_EQ(v["hunks"].size(), 1u);
  EXPECT_EQ(v["hunks"][0]["ref"], "@1");
  EXPECT_EQ(v["hunks"][0]["after"], "Beta");
  EXPECT_EQ(v["job"]["id"], first["id"]);
  // A single section may use the read-only tools; every call is a "section" call
  // recorded under the job's ID.
  EXPECT_EQ(documents().at(0)["tools_available"].size(), 4u);
  EXPECT_EQ(usage("turn_id", sid), (std::vector<std::string>{first["id"]}));

  // A plan made before a newer plan, or for an old version, is stale.
  const std::string older = jsonOf(plan(sid, "again", 1))["id"];
  const std::string newer = jsonOf(plan(sid, "again", 1))["id"];
  expectAIError(start(sid, older, 1), kMsgPlanStale);
  expectAIError(start(sid, newer, 0), kMsgPlanStale);
  expectAIError(plan(sid, "again", 0), kMsgPlanAgain);
  // The refused starts have not used up the newest plan: it still starts once the right version is
  // given.
  fake_->script(kCompletions, {says(answer("Nothing to add."))});
  EXPECT_EQ(start(sid, newer, 1).status, 202);
  EXPECT_EQ(finished(sid)["status"], "completed");
}

TEST_F(JobAPI, ThePromptLimitCountsBytes) {
  const std::string sid = open("alpha\n");
  std::string twoByte, threeByte;
  // The first prompt has exactly the allowed 16,384 bytes. The second has the fewest three-byte
  // characters that exceed it (5,461 would make 16,383), yet far fewer than 16,384 characters, so
  // a limit that counted characters would let it through.
  for (int i = 0; i < 8192; ++i) twoByte += "\xC3\xA9";     // 16,384 bytes
  for (int i = 0; i < 5462; ++i) threeByte += "\xE2\x82\xAC";  // 5,462 characters, 16,386 bytes
  expectAIError(plan(sid, threeByte), kMsgBadPrompt);
  expectAIError(plan(sid, twoByte + "a"), kMsgBadPrompt);
  // A prompt of white space counts as empty and gets the same message as one that is too long.
  expectAIError(plan(sid, " \n\t"), kMsgBadPrompt);
  // 16,384 bytes pass the check (and planning then finds this window too small).
  EXPECT_NE(jsonOf(plan(sid, twoByte))["error"], std::string(kMsgBadPrompt));
  // Each of these prompts is turned down before the model is asked.
  EXPECT_TRUE(documents().empty());
}

TEST_F(JobAPI, ARoutedEditRunsEverySectionWithinTheCallSlots) {
  const std::string text = fiveParts();
  const std::string sid = open(text);
  std::vector<Json> replies;
  // Scripted from the last section to the first, so that matching rests on the section key and not
  // on the order of the script.
  for (int n = 5; n >= 1; --n) {
    const size_t at = text.find("Part " + std::to_string(n - 1));
    // The delay keeps each call open long enough to overlap with another; without it the peak
    // checked below might never reach two.
    replies.push_back(says(change(at, "begins", "starts"), sectionKey(n), 200, 150));
  }
  // Has no condition and comes after the keyed replies, so it is left for the routing request,
  // which carries no section key.
  replies.push_back(says(routeTo("edit_sections")));
  fake_->script(kCompletions, replies);

  auto planned = plan(sid, "use another verb");
  ASSERT_EQ(planned.status, 200) << planned.body;
  ASSERT_EQ(jsonOf(planned)["sections"], 5);
  auto started = start(sid, jsonOf(planned)["id"]);
  ASSERT_EQ(started.status, 202) << started.body;
  EXPECT_EQ(jsonOf(started)["total"], 1);  // routing decides the rest
  const Json done = finished(sid);
  EXPECT_EQ(done["status"], "completed") << done.dump();
  // One routing call and five section calls. The total grows from 1 to 6 once the routing answer
  // has chosen to edit the sections.
  EXPECT_EQ(done["total"], 6);
  EXPECT_EQ(done["completed"], 6);

  const Json v = view(sid);
  ASSERT_EQ(v["hunks"].size(), 5u);
  for (size_t k = 0; k < 5; ++k) {
    // Each section's suggestion, in the text's order, inside its own part.
    EXPECT_EQ(v["hunks"][k]["ref"], "@" + std::to_string(k + 1));
    EXPECT_GE(v["hunks"][k]["start"], text.find("Part " + std::to_string(k)));
    // The first filler line starts 20 bytes into a part, after its 19-byte opening line and the
    // newline. An end at or before that point shows that the suggestion covers the opening line
    // and not the whole paragraph.
    EXPECT_LE(v["hunks"][k]["end"], text.find("filler", text.find("Part " + std::to_string(k))));
    EXPECT_NE(v["hunks"][k]["after"].get<std::string>().find("starts"), std::string::npos);
  }
  EXPECT_EQ(v["answer"], std::string(kChangesReady));
  // Sections ran in parallel, never more than the configured calls at once.
  EXPECT_EQ(fake_->concurrency()["max"], kConcurrency);
  const auto docs = documents();
  ASSERT_EQ(docs.size(), 6u);
  // The first request decides the route from the shared text. The section requests follow it and
  // state how many sections there are.
  EXPECT_TRUE(docs[0].contains("shared_text"));
  EXPECT_EQ(docs[1]["sections"], 5);
  EXPECT_TRUE(docs[1].contains("read_only_after"));
}

TEST_F(JobAPI, AnswersFromSeparatePartsSaySo) {
  const std::string sid = open(fiveParts());
  std::vector<Json> replies;
  for (int n = 1; n <= 5; ++n) replies.push_back(says(answer("Part " + std::to_string(n) + " is fine."), sectionKey(n)));
  replies.push_back(says(routeTo("edit_sections")));
  fake_->script(kCompletions, replies);
  run(sid, "is anything wrong?");
  const Json done = finished(sid);
  ASSERT_EQ(done["status"], "completed") << done.dump();
  const std::string answerText = view(sid)["answer"];
  // rfind with position 0 tests for a prefix. The answers must stand in the order of the sections,
  // although the calls that produced them ran side by side.
  EXPECT_EQ(answerText.rfind(std::string(kMultiPartPrefix) + "\n\nPart 1 is fine.\n\nPart 2 is fine.", 0), 0u)
      << answerText;
  // A job that brings answers but no suggestions still publishes, and so raises the version.
  EXPECT_EQ(view(sid)["version"], 1);
}

TEST_F(JobAPI, OneFailedUnitPublishesNothing) {
  const std::string text = fiveParts();
  const std::string sid = open(text);
  // A first job leaves a suggestion and an answer behind.
  fake_->script(kCompletions, {says(routeTo("edit_sections"), "edit_sections"),
                               says(change(text.find("Part 0"), "begins", "starts"), sectionKey(1)),
                               says(answer("Fine."))});
  run(sid, "first");
  ASSERT_EQ(finished(sid)["status"], "completed");
  const Json before = view(sid);
  ASSERT_EQ(before["hunks"].size(), 1u);

  struct Case {
    const char* name;
    std::vector<Json> failing;  // the replies to section 3
    std::string error;
  };
  const std::string suffix(kNotPublished);
  // An empty error means that only the ending is checked, as the provider's part of the message is
  // not fixed here. The second case names a block at offset 1, where no paragraph starts, and
  // repeats that reply for the first attempt and two corrections.
  const Case cases[] = {
      {"a provider error", {says(R"({"error":{"message":"boom"}})", sectionKey(3), 500)}, ""},
      {"replies that cannot be corrected",
       std::vector<Json>(3, says(change(1, "nothing", "x"), sectionKey(3))), std::string(kMsgCorrectionFailed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->reset();
    std::vector<Json> replies{says(routeTo("edit_sections"), "edit_sections")};
    replies.insert(replies.end(), c.failing.begin(), c.failing.end());
    replies.push_back(says(change(text.find("Part 1"), "begins", "starts"), sectionKey(2)));
    replies.push_back(says(answer("Fine.")));
    fake_->script(kCompletions, replies);
    // Version 1 is right for both cases, because a failed job does not raise it.
    run(sid, "second", 1);
    const Json done = finished(sid);
    EXPECT_EQ(done["status"], "failed");
    const std::string error = done["error"];
    if (c.error.empty()) {
      // The size comparison requires some text before the suffix, so that the reason for the
      // failure is shown as well.
      EXPECT_TRUE(error.size() > suffix.size() && error.ends_with(suffix)) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    const Json after = view(sid);
    EXPECT_EQ(after["version"], 1);
    EXPECT_EQ(after["hunks"], before["hunks"]);
    EXPECT_EQ(after["answer"], before["answer"]);
  }
}

TEST_F(JobAPI, CancelWakesTheWaitersAndFreesTheSession) {
  const std::string sid = open("alpha\n\nbeta\n");
  fake_->script(kCompletions, {hangs()});
  const Json started = run(sid, "capitalise beta");
  awaitRequests(1);
  EXPECT_EQ(jsonOf(job(sid, false))["status"], "running");

  // The copy carries the same session cookie, so both waiting threads act as the same user while
  // client_ stays with the main thread.
  testing::HttpClient second = client_;
  HttpResponse waits[2];
  std::thread waiters[2];
  // The index is captured by value because the loop changes it while the threads run. The rest is
  // captured by reference, which holds because both threads are joined before these locals go
  // away.
  for (int k = 0; k < 2; ++k) waiters[k] = std::thread([&, k] { waits[k] = job(sid, true, &second); });
  // Both waits must be counted before the next line, which checks that a third one is refused, and
  // before the cancel, which has to find them waiting.
  awaitWaiters(sid, 2);
  expectAIError(job(sid, true), kMsgInProgress);
  EXPECT_EQ(act(sid, "cancel", Json::object()).status, 204);
  for (std::thread& t : waiters) t.join();
  for (const HttpResponse& w : waits) {
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(jsonOf(w)["status"], "cancelled");
    EXPECT_EQ(jsonOf(w)["error"], std::string(kMsgCancelled));
  }
  // Nothing published; new requests are accepted at once; a repeated cancel is fine.
  EXPECT_EQ(view(sid)["version"], 0);
  EXPECT_TRUE(view(sid)["hunks"].empty());
  EXPECT_EQ(act(sid, "cancel", Json::object()).status, 204);
  fake_->script(kCompletions, {says(answer("Done."))});
  // A new ID shows that a new job was started rather than the cancelled one handed back.
  EXPECT_NE(run(sid, "again")["id"], started["id"]);
  EXPECT_EQ(finished(sid)["status"], "completed");
  EXPECT_EQ(view(sid)["answer"], "Done.");
}

TEST_F(JobAPI, AHangingSectionEndsAtItsDeadline) {
  struct Case {
    const char* name;
    std::chrono::milliseconds unit, job;
    std::string error;
  };
  // In each case one limit is 300 ms and the other far out of reach, so the message tells which of
  // the two ended the job.
  const Case cases[] = {
      {"the unit's limit", std::chrono::milliseconds(300), std::chrono::hours(1),
       std::string(kMsgDeadlineExceeded) + std::string(kNotPublished)},
      {"the job's limit", std::chrono::minutes(10), std::chrono::milliseconds(300),
       std::string(kMsgJobDeadline)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useManager([&](ManagerOptions& o) {
      o.unitTimeout = c.unit;
      o.jobTimeout = c.job;
    });
    // The limits are read when a manager is made, so switching off and on is what puts this case's
    // values into effect.
    setAIEnabled(false);
    setAIEnabled(true);
    const std::string text = fiveParts();
    const std::string sid = open(text);
    fake_->script(kCompletions, {says(routeTo("edit_sections"), "edit_sections"), hangs(sectionKey(2)),
                                 says(answer("Fine."))});
    run(sid, "check");
    const Json done = finished(sid);
    EXPECT_EQ(done["status"], "failed");
    EXPECT_EQ(done["error"], c.error);
    EXPECT_EQ(view(sid)["version"], 0);
    // The hanging call must really have been closed, and the next round then starts with an idle
    // endpoint.
    awaitIdle();
  }
}

TEST_F(JobAPI, TheDebugLogShowsHowLongAUnitWaitedForItsCallSlot) {
  // Shared ownership, because the sink is kept with the manager's options and may be called after
  // this function has returned. The lock is needed since lines can arrive from the job's threads
  // while the test reads them.
  auto mu = std::make_shared<std::mutex>();
  auto lines = std::make_shared<std::vector<std::string>>();
  useManager([mu, lines](ManagerOptions& o) {
    o.concurrency = 1;
    o.provider.debug = std::make_shared<DebugSink>([mu, lines](std::string_view line) {
      std::lock_guard<std::mutex> lock(*mu);
      lines->emplace_back(line);
    });
  });
  setAIEnabled(false);
  setAIEnabled(true);
  const std::string sid = open("alpha\n\nbeta\n");
  fake_->script(kCompletions, {says(answer("Fine."))});
  auto manager = server::aiManager(server_.app());
  ASSERT_TRUE(manager.ok());
  // A synchronous request holds the only slot while the job starts.
  auto held = (*manager)->checkSlot();
  ASSERT_TRUE(held.ok());
  run(sid, "anything to fix?");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Must come before the wait below: the job cannot make its call while the only slot is taken.
  held->release();
  ASSERT_EQ(finished(sid)["status"], "completed");

  std::vector<Json> results;
  {
    std::lock_guard<std::mutex> lock(*mu);
    for (const std::string& line : *lines) {
      if (line.rfind("ai_debug {", 0) != 0) continue;
      // The prefix with its space has 9 characters, so parsing starts at the opening brace.
      const Json entry = Json::parse(line.substr(9));
      if (entry["phase"] == "result") results.push_back(entry);
    }
  }
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0]["timings"].contains("queue_wait_ms")) << results[0].dump();
  // The slot is held for 300 ms after the start. The 50 ms of slack cover the time the job takes
  // before it begins to queue.
  EXPECT_GE(results[0]["timings"]["queue_wait_ms"].get<int64_t>(), 250);
}

TEST_F(JobAPI, AJobWhoseSessionEndsPublishesNothing) {
  enum class End { Close, SwitchOff, ServerStop };
  struct Case {
    const char* name;
    End end;
  };
  for (const Case c : {Case{"session closed", End::Close}, Case{"AI switched off", End::SwitchOff},
                       Case{"server stopped", End::ServerStop}}) {
    SCOPED_TRACE(c.name);
    // The case that switches AI off leaves it off, so each round turns it on again.
    setAIEnabled(true);
    const std::string sid = open("alpha\n\nbeta\n");
    fake_->script(kCompletions, {hangs()});
    run(sid, "capitalise beta");
    awaitRequests(1);
    HttpResponse waited;
    std::thread waiter([&] { waited = job(sid, true); });
    // Ends the session only once the request is known to be waiting; otherwise it might arrive
    // afterwards and test nothing.
    awaitWaiters(sid, 1);
    switch (c.end) {
      case End::Close:
        EXPECT_EQ(testing::sendJSON(client_, "DELETE", std::string(kSessions) + "/" + sid, "").status, 204);
        break;
      case End::SwitchOff:
        setAIEnabled(false);
        break;
      case End::ServerStop:
        // The wait and the call end at once rather than holding the shut-down.
        server_.restart();
        break;
    }
    waiter.join();
    // Unlike a cancelled job, whose waiters get status 200 and the job's final state, here the
    // session itself is gone and the wait is answered with an error.
    EXPECT_EQ(waited.status, 400) << waited.body;
    // The call ended with the session; its usage row says so.
    awaitIdle();
    EXPECT_EQ(usage("outcome", sid), (std::vector<std::string>{"cancelled"}));
  }
}

TEST_F(JobAPI, RoutingMayNameOnlyOfferedTools) {
  const std::string sid = open(fiveParts());
  fake_->script(kCompletions, {says(routeTo("delete_note"))});
  run(sid, "tidy up");
  const Json done = finished(sid);
  EXPECT_EQ(done["status"], "failed");
  EXPECT_EQ(done["error"], std::string(kMsgCorrectionFailed));
  const auto docs = documents();
  // The first attempt and two corrections, each answered by the same scripted reply, after which
  // the job gives up. From the second request on, the model is told what was wrong.
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[1]["validation_feedback"]["error"],
            R"(tool "delete_note" is not available; use only tools_available)");
}

TEST_F(JobAPI, FindingsAreCutAtCharacterBoundariesAndCombined) {
  const std::string sid = open(fiveParts());
  // The 2,048-byte cut falls inside the first "€" (bytes 2,046 to 2,048).
  std::string long_(2046, 'a');
  for (int i = 0; i < 10; ++i) long_ += "\xE2\x82\xAC";
  std::vector<Json> replies{says(routeTo("combine"), "edit_sections")};
  for (int n = 1; n <= 5; ++n) replies.push_back(says(answer(long_), sectionKey(n)));
  // Matches the merging requests as well as the final one, since all of them carry findings. That
  // is why the last request below holds this text as its first finding.
  replies.push_back(says(answer("All parts agree."), "findings"));
  fake_->script(kCompletions, replies);
  run(sid, "summarise");
  const Json done = finished(sid);
  ASSERT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(done["completed"], done["total"]);
  EXPECT_EQ(view(sid)["answer"], "All parts agree.");

  // Five cut findings do not fit this window beside the final request: they are
  // merged in batches first, and the last request answers from the merged ones.
  const auto docs = documents();
  // Without merging there would be exactly seven requests: one for routing, five for the sections
  // and one for the answer.
  ASSERT_GT(docs.size(), 7u);
  for (size_t k = 1; k < 6; ++k) EXPECT_EQ(docs[k]["mode"], std::string(kModeCollect));
  ASSERT_TRUE(docs[6].contains("findings")) << docs[6].dump();
  for (const Json& f : docs[6]["findings"]) {
    const std::string t = f["text"];
    EXPECT_EQ(t, std::string(2046, 'a'));
  }
  EXPECT_EQ(docs.back()["findings"][0]["text"], "All parts agree.");
  // Merging calls are units too, so the total grows with them and ends equal to the number of
  // requests made.
  EXPECT_EQ(done["total"], static_cast<int64_t>(docs.size()));
}

// ---- publication on small fixtures ----

Hunk replacing(size_t start, size_t end, std::string after = "x") {
  Hunk h;
  h.start = start;
  h.end = end;
  // The replaced text is as long as the range, which keeps each hunk consistent. With start equal
  // to end it is empty and the hunk is a pure insertion.
  h.before = std::string(end - start, 'b');
  h.after = std::move(after);
  return h;
}

TEST(JobPublication, HunksOfAllUnitsMustNotOverlap) {
  struct Case {
    const char* name;
    std::vector<std::vector<Hunk>> units;
    std::string error;  // empty: published
  };
  // Hunks may touch (0 to 5, then 5 to 8) but not share a start, since the order of an insertion
  // at 4 and a replacement from 4 would be open. In the last case a text of 100 bytes loses 1 and
  // gains 1,048,478, which makes 1,048,577: one byte over the limit.
  const Case cases[] = {
      {"separate", {{replacing(10, 12)}, {replacing(0, 2), replacing(20, 20)}}, ""},
      {"touching", {{replacing(0, 5)}, {replacing(5, 8)}}, ""},
      {"overlapping", {{replacing(0, 6)}, {replacing(5, 8)}}, std::string(kMsgJobOverlap)},
      {"same start", {{replacing(4, 4)}, {replacing(4, 6)}}, std::string(kMsgJobOverlap)},
      {"draft over 1 MiB", {{replacing(0, 1, std::string(1048576 - 98, 'y'))}}, std::string(kMsgJobDraftTooLarge)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SectionResult> results;
    for (const auto& hunks : c.units) results.push_back(SectionResult{hunks, {}, ""});
    auto combined = combinedHunks(results, 100);
    if (c.error.empty()) {
      ASSERT_TRUE(combined.ok()) << combined.error().message();
      // The result is sorted across units: the first case arrives as 10, 0, 20 and must come out
      // as 0, 10, 20. Strictly rising starts also rule out duplicates.
      for (size_t k = 1; k < combined->size(); ++k) EXPECT_LT((*combined)[k - 1].start, (*combined)[k].start);
    } else {
      ASSERT_FALSE(combined.ok());
      EXPECT_EQ(combined.error().message(), c.error);
    }
  }
}

TEST(JobPublication, HistoryStaysWithinItsBound) {
  auto messages = [](size_t n, size_t bytes) {
    std::vector<Message> out;
    for (size_t k = 0; k < n; ++k) out.push_back(Message{k % 2 ? "assistant" : "user", std::string(bytes, 'm')});
    return out;
  };
  struct Case {
    const char* name;
    std::vector<Message> history;
    size_t newBytes;
    size_t kept;
  };
  // Of the first 42 messages the new pair and 32 older ones stay. In the second case six old
  // messages of 5,000 bytes and the new pair make 30,016 bytes, while a seventh would pass 32,768.
  // In the third the new pair has 40,006 bytes, so the old messages all go but the pair is kept
  // whole.
  const Case cases[] = {
      {"40 short messages", messages(40, 10), 10, 34},
      {"over 32 KiB", messages(8, 5000), 10, 8},
      {"a new pair over 32 KiB alone", messages(4, 10), 40000, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Message> history = c.history;
    appendJobHistory(history, "prompt", std::string(c.newBytes, 'a'));
    EXPECT_EQ(history.size(), c.kept);
    EXPECT_EQ(history[history.size() - 2].content, "prompt");
    EXPECT_EQ(history.back().content.size(), c.newBytes);
    size_t total = 0;
    for (const Message& m : history) total += m.content.size();
    // The newest pair is kept even when it breaks the bound by itself, so a history of exactly two
    // messages is the one permitted exception.
    EXPECT_TRUE(total <= kMaxHistoryBytes || history.size() == 2);
  }
}

}  // namespace
}  // namespace tarn::ai
