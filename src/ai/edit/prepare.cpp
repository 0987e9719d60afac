// Sizing a plan to the model's window: the section target from the text's estimate
// and the parallelism, then halving it until every planned request fits with room
// for its reply; routing and the whole-read option; findings batches.
#include <algorithm>

#include "ai/edit/blocks.h"
#include "ai/edit/plan.h"
#include "ai/provider/budget.h"

namespace tarn::ai {
namespace {

// Sizes a plan's sections so that each request leaves room for its reply. prepareSections picks a
// target size, builds and measures the real request for each range, and halves the target until
// all fit. It then calls prepareRouting, which decides whether the model may first choose how to
// proceed and whether the whole text can go in one request. fitsWindow and batchFindings group
// findings for merging. A token limit of zero means unknown, and comparisons with it are skipped.
constexpr std::string_view kWholeNeedsWindow =
    "reading this much text in one request needs a known context window; select less text or "
    "test a model that reports its capacity";
constexpr std::string_view kWholeDoesNotFit =
    "the shared text and reply cannot fit together in this model; select less text, use a "
    "larger context window";
constexpr std::string_view kNothingFits =
    "the model's available context or output window cannot fit this request safely; shorten "
    "the conversation, share a smaller selection, or increase the server's configured limits; "
    "no AI request was sent";

// Picks the first target to try. Text above the split threshold is divided among the parallel
// requests: an estimate of 10000 with 4 in parallel gives (4 + 10000 + 31) / 4 = 2508 before
// clamping. The minimum section size is applied last, so it wins even over a smaller window.
int64_t firstTarget(const Plan& plan, ParsedText& source, int64_t window) {
  if (window < 1) return kDefaultSectionTokens;
  const int64_t estimate = estimateTextTokens(plan.source);
  const int64_t whole = estimate + kTokensPerMessage;
  int64_t target = whole;
  const int64_t parallel = std::max<int64_t>(1, plan.parallel);
  if (whole > kSectionSplitTokens)
    target = std::clamp((parallel + estimate + 31) / parallel, kSectionSplitTokens, kMaxSectionTokens);
  if (!plan.references.empty()) {
    target = std::min(target, kDefaultSectionTokens);
  } else if (whole > kSectionSplitTokens) {
    target = balancedTarget(source, whole, target, parallel, window);
  }
  return std::max(kMinSectionTokens, std::min(window, target));
}

// The blocks the reply to range k could rewrite.
const std::vector<Block>& replyBlocks(const Plan& plan, size_t k, std::vector<Block>& scratch) {
  // With references, the result is the caller's scratch vector, so it holds only until the next
  // call with the same vector.
  if (plan.references.empty()) return plan.blocks[k];
  scratch.clear();
  const Section range = plan.ranges[k];
  const bool pending = std::any_of(plan.references.begin(), plan.references.end(),
                                   [](const Reference& r) { return r.status == "pending"; });
  // References without a pending one leave nothing to rewrite, hence an empty list and no blocks
  // to budget for.
  if (!pending) return scratch;
  for (const Reference& r : plan.references)
    if (r.status == "pending" && editableIn(r, range.start, range.end, plan.source.size()))
      scratch.push_back(Block{r.ref, r.after, 0, 0});
  return scratch;
}

}  // namespace

int64_t replyRoom(const ModelContext& capacity) {
  return replyReserve(capacity.tokens, capacity.outputTokens);
}

// A native schema travels outside the messages but still takes up input, so its encoded size is
// added here.
int64_t requestEstimate(const Plan& plan, const ModelRequest& request) {
  int64_t estimate = estimateMessageTokens(request.messages);
  if (plan.nativeSchema) {
    estimate += estimateTextTokens(httpx::encodeJSON(scopedResponseFormat(request.responseFormat))) +
                kTokensPerMessage;
  }
  return estimate;
}

Status prepareSections(Plan& plan, const ModelContext& capacity) {
  const int64_t window = capacity.tokens;
  const int64_t output = capacity.outputTokens;
  const int64_t reserve = replyRoom(capacity);
  // Every target tried, and the whole text's blocks for routing, share one parse.
  ParsedText source(plan.source);
  const int64_t sectionTarget = firstTarget(plan, source, window);
  // A section larger than the reply limit could hardly be rewritten in one reply, so a known
  // output limit caps the target, though never below the minimum.
  int64_t target = output >= 1 ? std::min(sectionTarget, std::max(kMinSectionTokens, output)) : sectionTarget;
  // Must be set before the loop, because request() cuts the neighbour excerpts to this size and
  // they count in the estimate. A window of 8192 allows at most 1024 bytes on each side.
  if (window >= 1) plan.neighbourBytes = std::min<size_t>(kNeighbourBytes, static_cast<size_t>(window / 8));

  while (true) {
    auto planned = planSections(source, target);
    if (!planned) return planned.error();
    std::vector<Section> ranges = std::move(*planned);
    // The planned ranges serve here only to tell whether the text would need more than one
    // section; they are then replaced by a single range.
    if (plan.whole && plan.references.empty()) {
      if (window == 0 && ranges.size() > 1) return Error(std::string(kWholeNeedsWindow));
      ranges = {Section{0, plan.source.size()}};
    }
    plan.ranges = referencedSections(plan.references, plan.source, ranges);
    plan.sections = plan.ranges.size();
    plan.blocks.clear();
    for (const Section& r : plan.ranges) {
      auto blocks = editableBlocks(std::string_view(plan.source).substr(r.start, r.end - r.start), r.start,
                                   plan.version);
      if (!blocks) return blocks.error();
      plan.blocks.push_back(std::move(*blocks));
    }

    // Restarted on each attempt so that the total covers only the sections of the plan finally
    // accepted.
    plan.estimatedTokens = 0;
    bool fits = true;
    std::vector<Block> scratch;
    for (size_t k = 0; k < plan.ranges.size(); ++k) {
      ToolState tools;
      // A plan with one range is measured with its tool members and tool prompt, since these
      // lengthen the request.
      const bool withTools = plan.ranges.size() == 1 && toolsEnabled(plan);
      const ModelRequest sent =
          withTools ? request(plan, k, "", &tools, readOnlyToolNames()) : messages(plan, k);
      const int64_t estimate = requestEstimate(plan, sent);
      int64_t replyTokens = 0;
      if (window >= 1 || output >= 1) {
        const std::vector<Block>& blocks = replyBlocks(plan, k, scratch);
        const auto [tokens, bytes] = estimatedReplyBudget(blocks);
        replyTokens = tokens;
        if (bytes > kMaxReplyBytes || blocks.size() > kMaxReplyBlocks) fits = false;
      }
      plan.estimatedTokens += estimate;
      if (output >= 1 && output < replyTokens) fits = false;
      // The larger of the reserve and the expected reply counts, not their sum: with a window of
      // 8000, an estimate of 5000, a reserve of 2000 and a reply of 3500, 8500 are needed and the
      // plan does not fit.
      if (window >= 1 && window < estimate + std::max(reserve, replyTokens)) fits = false;
    }
    if (fits) {
      prepareRouting(plan, capacity, source);
      return okStatus();
    }
    if (plan.whole) return Error(std::string(kWholeDoesNotFit));
    if (target == kMinSectionTokens) return Error(std::string(kNothingFits));
    // Clamping makes the sequence land exactly on the minimum, which the equality test above
    // relies on to end the loop.
    target = std::max(kMinSectionTokens, target / 2);
  }
}

void prepareRouting(Plan& plan, const ModelContext& capacity) {
  ParsedText source(plan.source);
  prepareRouting(plan, capacity, source);
}

void prepareRouting(Plan& plan, const ModelContext& capacity, ParsedText& source) {
  plan.routed = plan.ranges.size() >= 2 && plan.scope != "none" && plan.references.empty() && !plan.whole;
  // Cleared before any return, so that read_whole is not offered on the strength of blocks from an
  // earlier call.
  plan.wholeBlocks.clear();
  if (!plan.routed || capacity.tokens == 0) return;
  ToolState tools;
  plan.estimatedTokens += requestEstimate(plan, routeMessages(plan, &tools));
  auto blocks = editableBlocks(source, 0, plan.version);
  if (!blocks || blocks->size() > kMaxReplyBlocks) return;
  // Stored before measuring because wholeMessages reads them from the plan; they are withdrawn
  // again if the request is too large.
  plan.wholeBlocks = std::move(*blocks);
  ToolState wholeTools;
  if (capacity.tokens < estimateMessageTokens(wholeMessages(plan, &wholeTools).messages) + replyRoom(capacity))
    plan.wholeBlocks.clear();
}

// Keeps 1024 tokens free beyond the reply room: a window of 8192 with a room of 2000 accepts
// messages of up to 5168.
bool fitsWindow(const ModelRequest& request, const ModelContext& capacity) {
  if (capacity.tokens == 0) return true;
  return capacity.tokens >= replyRoom(capacity) + estimateMessageTokens(request.messages) + 1024;
}

std::vector<std::vector<Finding>> batchFindings(const Plan& plan, const std::vector<Finding>& findings,
                                                const ModelContext& capacity) {
  std::vector<std::vector<Finding>> batches;
  size_t next = 0;
  while (next < findings.size()) {
    // The first two findings go in unmeasured, so every batch but the last merges at least two and
    // the list shrinks. If only two fit at a time, five findings become batches of 2, 2 and 1, in
    // order.
    const size_t take = std::min<size_t>(2, findings.size() - next);
    std::vector<Finding> batch(findings.begin() + next, findings.begin() + next + take);
    next += take;
    while (next < findings.size()) {
      batch.push_back(findings[next]);
      if (!fitsWindow(combineMessages(plan, batch, nullptr, true), capacity)) {
        batch.pop_back();
        break;
      }
      ++next;
    }
    batches.push_back(std::move(batch));
  }
  return batches;
}

}  // namespace tarn::ai
