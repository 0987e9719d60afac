// Recorded calls: one usage row per model request, closed with the call's outcome;
// a reply that arrives but is refused afterwards is recorded as "failed"; nothing is
// opened when the call's context has already ended.
#include <gtest/gtest.h>

#include "ai/provider/recorded_call.h"
#include "store/ai_usage.h"
#include "store/migrations.h"
#include "store/store_fixture.h"
#include "support/fake_provider.h"

namespace tarn::ai {
namespace {


// Makes recorded model calls against a scripted fake provider and a freshly set up database, then
// reads the usage table back to see what was stored. One fake provider serves the whole suite and
// is reset before each test, while the database and the Provider are built anew. A test scripts a
// reply with answer(), sends the request with call() and reads the stored row with onlyRow(). A
// completion that succeeds leaves its row at "started" until finish() receives a verdict; one that
// fails comes back with the row already closed.
class RecordedCallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new testing::FakeProvider(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(fake_->started());
    // The fake outlives each test, so what one test scripted or requested must not reach the next;
    // the request count that ends the cancellation test has to start from zero.
    fake_->reset();
    db_ = store::testing::openDB(dir_.file("tarn.db"));
    ASSERT_TRUE(db_);
    ASSERT_TRUE(store::initDB(*db_, dir_.file("tarn.db")).ok());
    ProviderOptions o;
    o.debugFromEnvironment = false;
    provider_ = std::make_unique<Provider>(o);
  }

  void answer(int status, const std::string& content) {
    // dump() quotes and escapes content, so a reply that is itself JSON travels as a string inside
    // the envelope. The 7 prompt tokens are what the stored row must later show as tokens.input.
    const std::string envelope = R"({"choices":[{"message":{"content":)" + Json(content).dump() +
                                 R"(},"finish_reason":"stop"}],"usage":{"prompt_tokens":7}})";
    fake_->script("/v1/chat/completions",
                  {testing::fakeReply(status, {{"Content-Type", "application/json"}}, {envelope})});
  }

  RecordedCall call(const CallContext& ctx = {}) {
    Configuration c;
    c.id = "cfg";
    c.name = "Fake";
    c.url = fake_->url("/v1");
    c.model = "m";
    return aiRecordedCall(*db_, *provider_, ctx, {{{"user", "hi"}}, {}},
                          RecordedCallArgs{"note-1", "", "turn-1", "turn"}, c);
  }

  // The only usage row.
  std::optional<store::AIUsageRow> onlyRow() {
    std::vector<std::string> ids;
    {
      auto conn = db_->conn();  // released before the row is read
      Status listed = conn.prepare("SELECT id FROM ai_usage").each([&](const store::Stmt& s) {
        ids.push_back(s.text(0));
      });
      if (!listed.ok()) return std::nullopt;
    }
    // No row and several rows both give nullopt, so a test must clear the table before a second
    // call whose row it wants to read.
    if (ids.size() != 1) return std::nullopt;
    auto row = store::AIUsage(*db_, ids[0]);
    return row.ok() ? std::optional(*row) : std::nullopt;
  }

  // Declared before db_ and so destroyed after it: the database object is gone before the
  // directory that holds its file.
  store::testing::ScratchDir dir_;
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<Provider> provider_;
  static testing::FakeProvider* fake_;
};
testing::FakeProvider* RecordedCallTest::fake_ = nullptr;

TEST_F(RecordedCallTest, VerdictDecidesTheOutcome) {
  struct Case {
    const char* name;
    std::optional<Error> verdict;
    const char* outcome;
  };
  const Case cases[] = {
      {"accepted", std::nullopt, "success"},
      {"refused by validation", Error("model returned a change that does not match"), "failed"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(db_->conn().exec("DELETE FROM ai_usage").ok());
    answer(200, R"({"answer":"Done","changes":[]})");
    RecordedCall done = call();
    ASSERT_TRUE(done.completion.ok()) << c.name;
    auto open = onlyRow();
    ASSERT_TRUE(open) << c.name;
    EXPECT_EQ(open->outcome, "started") << c.name;
    EXPECT_EQ(open->start.noteID, "note-1");
    EXPECT_EQ(open->start.sessionID, "");
    ASSERT_TRUE(done.finish(c.verdict).ok()) << c.name;
    EXPECT_EQ(onlyRow()->outcome, c.outcome) << c.name;
    EXPECT_EQ(onlyRow()->tokens.input, 7) << c.name;
  }
}

TEST_F(RecordedCallTest, FailuresCloseTheRowAtOnceOrOpenNone) {
  answer(500, "{}");
  RecordedCall failed = call();
  EXPECT_FALSE(failed.completion.ok());
  // A failed call hands back an empty finish, so callers must look at completion before they
  // invoke it.
  EXPECT_FALSE(failed.finish);
  ASSERT_TRUE(onlyRow());
  EXPECT_EQ(onlyRow()->outcome, "failed");

  // With the table emptied, a row found below could only come from the cancelled call.
  ASSERT_TRUE(db_->conn().exec("DELETE FROM ai_usage").ok());
  auto node = Cancellation::root();
  node->cancel();
  CallContext cancelled;
  cancelled.cancellations = {node};
  RecordedCall ended = call(cancelled);
  // ASSERT rather than EXPECT, because the next line dereferences completion.error.
  ASSERT_FALSE(ended.completion.ok());
  EXPECT_EQ(ended.completion.error->message(), "AI request cancelled");
  EXPECT_FALSE(onlyRow());
  EXPECT_EQ(fake_->requests().size(), 1u);  // the 500 only
}

}  // namespace
}  // namespace tarn::ai
