// A background job of 64 sections (plus its routing request) against the scripted
// fake endpoint on loopback, with 8 calls at a time: the job's time from start to
// its published suggestions, beside the floor of the same 65 requests sent by the
// same provider client on 8 threads with nothing around them. The difference per
// request is what the job adds: slots, workers, validation, usage rows, publication.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "ai/edit/plan.h"
#include "ai/job/job.h"
#include "ai/provider/recorded_call.h"
#include "ai/session/manager.h"
#include "bench_util.h"
#include "store/migrations.h"
#include "support/fake_provider.h"
#include "support/temp_dir.h"

using namespace tarn;
using namespace tarn::ai;

namespace {

constexpr int kConcurrency = 8;
constexpr int kRuns = 3;
constexpr const char* kCompletions = "/v1/chat/completions";

// 64 paragraphs that a 4,096-token window plans as 64 sections.
std::string sixtyFourParts() {
  // Single line breaks keep each part one paragraph, and only the blank line after it starts the
  // next. A filler line adds 52 bytes, so a part stops growing somewhere from 1,500 to 1,551
  // bytes.
  std::string text;
  for (int i = 0; i < 64; ++i) {
    std::string part = std::string(kWords[i % kWordCount]) + " opens part " + std::to_string(i) + ".";
    while (part.size() < 1500) part += "\nfiller words filler words filler words filler words";
    text += part + "\n\n";
  }
  return text;
}

// Wraps the content as the message of a chat completion. Dumping it as a JSON string first escapes
// its quotes, so a decision or change that is itself JSON stays text inside the envelope. An empty
// `when` leaves the reply without a condition.
Json reply(const std::string& content, const std::string& when) {
  const std::string envelope =
      R"({"choices":[{"message":{"content":)" + Json(content).dump() + R"(},"finish_reason":"stop"}]})";
  Json r = testing::fakeReply(200, {{"Content-Type", "application/json"}}, {envelope});
  if (!when.empty()) r["when"] = when;
  return r;
}

// The route to edit_sections, then one change per section (its first word).
std::vector<Json> script(const Plan& plan) {
  std::vector<Json> out;
  out.push_back(reply(Json{{"answer", ""},
                           {"changes", Json::array()},
                           {"tools", {{{"name", "edit_sections"}, {"pattern", ""}, {"ignore_case", false},
                                       {"start", 0}, {"end", 0}}}}}
                          .dump(),
                      "edit_sections"));
  for (size_t i = 0; i < plan.ranges.size(); ++i) {
    // The change has to name a block of its own section and text that is really in it, so both are
    // taken from the plan; ids from another plan would not do.
    const Block& first = plan.blocks[i].front();
    const std::string word = first.text.substr(0, first.text.find(' '));
    const Json change = {{"answer", ""}, {"changes", {{{"id", first.id}, {"before", word}, {"after", word + "!"}}}}};
    // The quotes carry backslashes because the section number sits in JSON that is itself a string
    // in the request body. The comma ends the number: without it the text for section 1 would also
    // begin that of sections 10 to 19.
    out.push_back(reply(change.dump(), R"(\"section\":)" + std::to_string(i + 1) + ","));
  }
  return out;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main() {
  testing::FakeProvider fake;
  if (!fake.started()) fail("fake endpoint did not start");
  testing::TempDir dir;
  const std::string dbPath = dir.file("bench.db");
  auto db = must(store::DB::open(dbPath), "open database");
  must(store::initDB(*db, dbPath), "migrate database");

  ManagerOptions options;
  options.concurrency = kConcurrency;
  options.provider.debugFromEnvironment = false;
  options.sweepEvery = std::chrono::milliseconds(0);
  Manager manager(options);
  Configuration config;
  config.id = "bench";
  config.name = "bench";
  config.url = fake.url("/v1");
  config.model = "fake-model";
  // This small window is what cuts the text into 64 sections; a change to it or to the part size
  // trips the check after planning.
  config.contextTokens = 4096;
  const std::string text = sixtyFourParts();

  // The best of kRuns jobs.
  Plan plan;
  // Leaves the last run's plan in `plan`, from which the floor below builds its requests and
  // script, so this must run first.
  auto timeJobs = [&] {
    double best = 1e30;
    for (int run = 0; run < kRuns; ++run) {
      const auto view = must(manager.create("o", "n", "note", text, config), "create");
      plan = must(planTurn(manager, view.id, "o", "mark the first word", 0, std::nullopt, false), "plan");
      if (plan.ranges.size() != 64 || !plan.routed) fail("expected 64 routed sections");
      // The script needs the block ids, so it follows planning. Session creation, planning and
      // scripting all stay outside the timed span.
      fake.reset();
      fake.script(kCompletions, script(plan));
      const auto t0 = std::chrono::steady_clock::now();
      must(startJob(manager, *db, view.id, "o", plan.id, 0), "start");
      Job done;
      // One wait can return with the job still running, so it is repeated until the status
      // changes.
      do {
        done = must(waitJob(manager, CallContext{}, view.id, "o", std::chrono::seconds(25)), "wait");
      } while (done.status == "running");
      best = std::min(best, seconds(t0));
      if (done.status != "completed") fail("job " + done.status + ": " + done.error);
      // One hunk per section shows that every scripted change was published, so a run that lost
      // some is not reported as a fast one.
      if (manager.metadata(view.id, "o")->hunks.size() != 64) fail("expected 64 hunks");
      manager.close(view.id, "o");
    }
    return best;
  };
  const double job = timeJobs();

  // The floor: the same requests, 8 at a time, by the same client.
  std::vector<ModelRequest> requests;
  ToolState tools;
  requests.push_back(routeMessages(plan, &tools));
  for (size_t i = 0; i < plan.ranges.size(); ++i) requests.push_back(messages(plan, i));
  double floor = 1e30;
  for (int run = 0; run < kRuns; ++run) {
    fake.reset();
    fake.script(kCompletions, script(plan));
    std::atomic<size_t> next{0};
    std::atomic<int> failures{0};
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int k = 0; k < kConcurrency; ++k) {
      threads.emplace_back([&] {
        // The shared counter hands each index to one thread. A thread stops at its first index
        // past the end, so 65 requests leave the counter at 73.
        for (size_t i; (i = next++) < requests.size();) {
          if (!manager.provider().complete(CallContext{}, requests[i], 0, config).ok()) ++failures;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    floor = std::min(floor, seconds(t0));
    // Failures are only counted in the threads and acted on here, after the join.
    if (failures > 0) fail("floor requests failed");
  }

  // The divisor is 65, the routing request included. A job of 130 ms over a floor of 65 ms gives
  // ratio 2.00 and 1.000 ms of overhead: a share of elapsed time with 8 calls in flight, not the
  // delay of a single call.
  const double units = static_cast<double>(requests.size());
  std::printf("bench ai_job_64_sections %.1f ms ratio %.2f\n", job * 1e3, job / floor);
  std::printf("bench ai_job_overhead_per_section %.3f ms\n", (job - floor) / units * 1e3);
  std::printf("bench ai_job_fake_answer_per_section %.3f ms\n", floor / units * 1e3);
  return 0;
}
