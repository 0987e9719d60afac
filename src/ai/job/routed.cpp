// A routed job: a whole-note request over a text too large for one request. The
// model first chooses how to go on (edit every section, read the whole text when it
// fits, or collect findings per section and answer from them) or answers at once.
// One tool state serves the whole routed job, so its tool rounds are shared.
#include "ai/job/job.h"
#include "ai/job/job_run.h"
#include "ai/text/utf8.h"
#include "ai/turn/tool_loop.h"
#include "base/text.h"

namespace tarn::ai {
namespace {

// Carries out a routed plan as a chain of steps, each run through runSections and so under the
// same call slots, time limits and first-error rule as plain edits. The first step's answer is
// either one of these names, which picks the next step, or text that is itself the job's result.
// Collecting runs once per section, merging shrinks the findings until they fit one request, and a
// last call answers from them. Each step adds its units to the job's total before it runs them.
const std::string kEditSections = "edit_sections";
const std::string kReadWhole = "read_whole";
const std::string kCombine = "combine";

struct Routing {
  JobRun& run;
  ToolState state;
  TurnTools tools;
  // Filled by combine, which must do so before it calls merged.
  ModelContext capacity;

  // tools keeps the address of this object's state, so a Routing must stay where it was built: a
  // copy's tools would still point at the first one's state.
  explicit Routing(JobRun& r) : run(r), tools{r.plan.source, r.plan.scope, &state, {}} {}

  // One unit of work, its answer as the result.
  Result<SectionResult> single(const std::function<Result<Reply>(const CallContext&)>& ask) {
    auto results = runSections(run, 1, [&](const CallContext& ctx, size_t) -> Result<SectionResult> {
      auto reply = ask(ctx);
      if (!reply.ok()) return reply.error();
      SectionResult out;
      // A tool call is reported by its name: a reply that calls "combine" gives the answer
      // "combine", and a reply without tools gives its text.
      out.answer = reply->tools.empty() ? reply->answer : reply->tools.front().name;
      return out;
    });
    if (!results.ok()) return results.error();
    return std::move(results->front());
  }

  Result<std::vector<SectionResult>> readWhole();
  Result<std::vector<SectionResult>> combine();
  Result<std::vector<Finding>> merged(std::vector<Finding> findings);
};

// Findings are numbered from 1, so index 0 becomes part 1. Each is cut to at most 2048 bytes,
// which bounds what the later requests have to carry.
Finding findingOf(size_t index, std::string_view answer) {
  return Finding{static_cast<int>(index + 1), std::string(tarn::cutUTF8(answer, kMaxFindingBytes))};
}

// An answer-only request outside the tool loop.
Result<Reply> answerOnlyCall(JobRun& run, const CallContext& ctx, const ModelRequest& request) {
  return completeWithFeedback(ctx, request, run.call, withoutTools(answerOnly));
}

Result<std::vector<SectionResult>> Routing::readWhole() {
  jobProgress(run, 0, 1);
  const Plan& plan = run.plan;
  return runSections(run, 1, [&](const CallContext& ctx, size_t) -> Result<SectionResult> {
    // Lives outside the validator, so the suggestions of the accepted reply are still there when
    // the loop returns.
    ReplySuggestions kept;
    const ReplyValidator validate = [&](const Reply& reply, AnchorError* anchor) -> Status {
      // The range is the whole source from 0, so the hunks already have whole-text offsets and
      // need no shift as in editWork.
      auto suggestions = referencedReplyHunks(plan.source, plan.scope, plan.wholeBlocks, 0,
                                              plan.source.size(), plan.references, reply, anchor);
      if (!suggestions.ok()) return suggestions.error();
      kept = std::move(*suggestions);
      return okStatus();
    };
    auto reply = toolLoop(ctx, wholeMessages(plan, &state), tools, run.call, readOnlyToolNames(), validate);
    if (!reply.ok()) return reply.error();
    return SectionResult{std::move(kept.hunks), std::move(kept.revisions), reply->answer};
  });
}

Result<std::vector<Finding>> Routing::merged(std::vector<Finding> findings) {
  // Each round turns every batch into one finding: twelve findings in batches of four become
  // three. It stops early when one is left or the rest fit.
  for (int round = 0; round < kMaxMergeRounds && findings.size() > 1; ++round) {
    // Measures the same request that combine sends at the end, tool state included, and not the
    // smaller merge request.
    if (fitsWindow(combineMessages(run.plan, findings, &state, false), capacity)) break;
    const auto batches = batchFindings(run.plan, findings, capacity);
    jobProgress(run, 0, static_cast<int64_t>(batches.size()));
    auto merges = runSections(run, batches.size(), [&](const CallContext& ctx, size_t k) -> Result<SectionResult> {
      // Merges may run side by side, so they get no tool state; the shared one is for the
      // single-unit steps.
      auto reply = answerOnlyCall(run, ctx, combineMessages(run.plan, batches[k], nullptr, true));
      if (!reply.ok()) return reply.error();
      return SectionResult{{}, {}, reply->answer};
    });
    if (!merges.ok()) return merges.error();
    findings.clear();
    // Results come back in batch order, so the text's order is kept while the numbers start again
    // from 1.
    for (size_t k = 0; k < merges->size(); ++k) findings.push_back(findingOf(k, (*merges)[k].answer));
  }
  return findings;
}

Result<std::vector<SectionResult>> Routing::combine() {
  const Plan& plan = run.plan;
  // The totals add up over the whole job: routing, five sections, one round of two merges and the
  // final answer make 1 + 5 + 2 + 1 = 9.
  jobProgress(run, 0, static_cast<int64_t>(plan.ranges.size()));
  auto collected = runSections(run, plan.ranges.size(), [&](const CallContext& ctx, size_t i) -> Result<SectionResult> {
    auto reply = answerOnlyCall(run, ctx, request(plan, i, kModeCollect, nullptr, {}));
    if (!reply.ok()) return reply.error();
    return SectionResult{{}, {}, reply->answer};
  });
  if (!collected.ok()) return collected.error();
  std::vector<Finding> findings;
  for (size_t i = 0; i < collected->size(); ++i) findings.push_back(findingOf(i, (*collected)[i].answer));

  CallContext ctx;
  ctx.cancellations.push_back(run.work);
  // Asked with the job's own configuration, which carries the plan's thinking choice.
  capacity = run.manager->provider().planningCapacity(ctx, run.call.config);
  auto final = merged(std::move(findings));
  if (!final.ok()) return final.error();

  jobProgress(run, 0, 1);
  auto answer = single([&](const CallContext& c) {
    return toolLoop(c, combineMessages(plan, *final, &state, false), tools, run.call, readOnlyToolNames(),
                    answerOnly);
  });
  if (!answer.ok()) return answer.error();
  return std::vector<SectionResult>{std::move(*answer)};
}

}  // namespace

Result<std::vector<SectionResult>> runRouted(JobRun& run, bool& multiPart) {
  // Stays false for reading whole and for combining, as both end in a single answer; only edits
  // over two or more ranges set it.
  multiPart = false;
  Routing routing(run);
  const std::vector<std::string> names = routeToolNames(run.plan);
  auto route = routing.single([&](const CallContext& ctx) {
    return toolLoop(ctx, routeMessages(run.plan, &routing.state), routing.tools, run.call, names, answerOnly);
  });
  if (!route.ok()) return route.error();

  // A reference into route, so it must not be used once route's value is moved out at the end.
  const std::string& choice = route->answer;
  if (choice == kReadWhole && !run.plan.wholeBlocks.empty()) return routing.readWhole();
  if (choice == kCombine) return routing.combine();
  if (choice == kEditSections) {
    jobProgress(run, 0, static_cast<int64_t>(run.plan.ranges.size()));
    multiPart = run.plan.ranges.size() >= 2;
    return runSections(run, run.plan.ranges.size(),
                       [&run](const CallContext& ctx, size_t i) { return editWork(run, ctx, i); });
  }
  // The model answered at once, so its reply is the job's only result and no further units are
  // added.
  return std::vector<SectionResult>{std::move(*route)};
}

}  // namespace tarn::ai
