// Planning against model windows: single and split ranges, routing, whole reads,
// references, neighbour excerpts and the window inequality for every request; the
// reply schema of every kind of request against the document it sends.
#include <gtest/gtest.h>

#include "ai/edit/plan.h"
#include "ai/provider/budget.h"
#include "ai/text/utf8.h"

namespace tarn::ai {
namespace {

// Builds a note with many block starts to split at. With 600 paragraphs it comes to about 83 KB,
// too much for the 20000-token windows below to take in one request. The two-byte é puts multibyte
// text near possible cuts.
std::string longNote(size_t paragraphs) {
  std::string out;
  for (size_t i = 0; i < paragraphs; ++i) {
    out += "## Heading " + std::to_string(i) + "\n\n";
    out += "Paragraph " + std::to_string(i) + " with caf\xc3\xa9 and some words to fill the line "
           "so that the text grows quickly enough for several sections.\n\n";
    if (i % 7 == 0) out += "- item one\n- item two\n- item three\n\n";
  }
  return out;
}

// Sets only the inputs of a plan. Its ranges, blocks and routing stay unset until prepareSections
// fills them, so a test must call that, or assign them by hand, before it builds requests.
Plan planFor(std::string source, std::string scope = "note") {
  Plan plan;
  plan.source = std::move(source);
  plan.scope = std::move(scope);
  plan.prompt = "Fix typos.";
  plan.parallel = 2;
  return plan;
}

// The document is the last message of a request, and its whole content must parse as JSON.
Json documentOf(const ModelRequest& request) {
  return Json::parse(request.messages.back().content);
}

TEST(PrepareSections, ShortNoteIsOneRequestWithTools) {
  Plan plan = planFor("# Title\n\nA short note.\n");
  ASSERT_TRUE(prepareSections(plan, ModelContext{32768, 0}).ok());
  ASSERT_EQ(plan.ranges.size(), 1u);
  EXPECT_EQ(plan.ranges[0], (Section{0, plan.source.size()}));
  EXPECT_FALSE(plan.routed);
  ToolState tools;
  const auto doc = documentOf(request(plan, 0, "", &tools, readOnlyToolNames()));
  EXPECT_EQ(doc["tools_available"].size(), 4u);
  EXPECT_FALSE(doc.contains("section"));
  // Comparing the dumped string also pins the order of the keys. The token estimate is taken from
  // the plan, so a change in estimating does not break this test.
  EXPECT_EQ(planJSON(plan).dump(),
            R"({"whole_context":false,"id":"","version":0,"sections":1,"estimated_input_tokens":)" +
                std::to_string(plan.estimatedTokens) + "}");
}

// Both scopes must split the same source, but only shared text is routed. With scope "none" there
// is nothing for a routing request to choose between.
TEST(PrepareSections, LongNoteSplitsAtBlockStartsAndRoutes) {
  struct Case {
    const char* what;
    std::string scope;
    bool whole;
    bool routed;
  };
  const Case cases[] = {
      {"shared note", "note", false, true},
      {"nothing shared", "none", false, false},
  };
  const std::string source = longNote(600);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Plan plan = planFor(source, c.scope);
    plan.whole = c.whole;
    // The window is T = 20000 tokens with R = 2000 kept for the reply. A section whose reply is
    // estimated at 5000 leaves 15000 for its input; one estimated at 500 still leaves only 18000,
    // since R is the floor.
    const ModelContext capacity{20000, 2000};
    ASSERT_TRUE(prepareSections(plan, capacity).ok());
    ASSERT_GT(plan.ranges.size(), 1u);
    EXPECT_EQ(plan.routed, c.routed);
    // Each range must start where the previous one ended, and the last must end with the source,
    // so no byte is lost or sent for editing twice.
    size_t at = 0;
    for (size_t k = 0; k < plan.ranges.size(); ++k) {
      const Section r = plan.ranges[k];
      EXPECT_EQ(r.start, at);
      EXPECT_LE(r.end - r.start, kMaxSectionBytes);
      EXPECT_TRUE(r.start == 0 || source[r.start - 1] == '\n');
      at = r.end;
      // Every request fits with room for its reply: estimate + max(R, reply) <= T.
      const auto msgs = messages(plan, k);
      const int64_t reply = estimatedReplyBudget(plan.blocks[k]).first;
      EXPECT_LE(requestEstimate(plan, msgs) + std::max<int64_t>(2000, reply), 20000);
      const auto doc = documentOf(msgs);
      // Sections are numbered from 1 in the document but from 0 in the plan.
      EXPECT_EQ(doc["section"], k + 1);
      const std::string before = doc["read_only_before"];
      const std::string after = doc["read_only_after"];
      EXPECT_LE(before.size(), kNeighbourBytes);
      EXPECT_LE(after.size(), kNeighbourBytes);
      EXPECT_TRUE(validUTF8(before) && validUTF8(after));
    }
    EXPECT_EQ(at, source.size());
  }
}

TEST(PrepareSections, ImpossibleWindowsFailWithTheirMessages) {
  const std::string source = longNote(600);
  Plan whole = planFor(source);
  // Asking for the whole text rules out splitting, so the same source that is planned in sections
  // above has to fail here.
  whole.whole = true;
  auto status = prepareSections(whole, ModelContext{20000, 0});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "the shared text and reply cannot fit together in this model; select less text, use a "
            "larger context window");

  Plan tiny = planFor("Short.\n\nAnother.\n");
  // Here the text is tiny and the window is the problem: 1500 tokens cannot hold even a short
  // request. Only the part of the message that says nothing was sent is pinned.
  status = prepareSections(tiny, ModelContext{1500, 0});
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().message().find("no AI request was sent"), std::string::npos);
}

TEST(PrepareSections, ReferenceChoosesOnlyItsSection) {
  const std::string source = longNote(600);
  Plan plan = planFor(source);
  const size_t at = source.find("Paragraph 300 ");
  // The referenced span is at..at + 13, the length of "Paragraph 300" without the space that ends
  // the search string.
  Reference ref{"@5", "pending", "Paragraph 300", "Paragraph three hundred", true, false, at, at + 13, true};
  plan.references = {ref};
  ASSERT_TRUE(prepareSections(plan, ModelContext{20000, 0}).ok());
  ASSERT_EQ(plan.ranges.size(), 1u);
  EXPECT_LE(plan.ranges[0].start, at);
  EXPECT_GE(plan.ranges[0].end, at + 13);
  EXPECT_FALSE(plan.routed);
  const auto doc = documentOf(messages(plan, 0));
  EXPECT_EQ(doc["mode"], "revise_suggestions");
  // The block offered for editing is the suggestion itself, under its own ID and with its proposed
  // wording, not the passage of the note it would replace.
  ASSERT_EQ(doc["blocks"].size(), 1u);
  EXPECT_EQ(doc["blocks"][0]["id"], "@5");
  EXPECT_EQ(doc["blocks"][0]["text"], "Paragraph three hundred");
  EXPECT_FALSE(doc.contains("read_only_before"));
}

TEST(PlanSections, LimitsAndUTF8SafeNeighbours) {
  // Each call trips a different limit. The first two inputs, one line of 48 KiB plus one byte and
  // 32 Ki line endings plus one, stay below the target of 100000, so the target cannot be what
  // refuses them. The third is a modest line, but it offers no line start to split at and far
  // exceeds its target of 10.
  EXPECT_EQ(planSections(std::string(49153, 'a'), 100000).error().message(),
            "a Markdown line is too large to process safely; share a smaller selection");
  EXPECT_EQ(planSections(std::string(32769, '\n'), 100000).error().message(),
            "note has too many lines to plan safely; share a smaller selection");
  EXPECT_EQ(planSections(std::string(10000, 'a'), 10).error().message(),
            "shared text is too large to process safely; share a smaller selection");

  // Neighbour excerpts never cut a character, whatever the section boundary.
  std::string source;
  // Each paragraph starts with three 3-byte characters. With a three-digit number it takes 15
  // bytes, so the last 100 bytes before a section are six paragraphs and 10 bytes more. A plain
  // cut would start at byte 5 of a paragraph, inside its second character.
  for (int i = 0; i < 400; ++i) source += "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e " + std::to_string(i) + "\n\n";
  Plan plan = planFor(source);
  plan.neighbourBytes = 100;
  auto ranges = planSections(source, 200);
  ASSERT_TRUE(ranges.ok());
  ASSERT_GT(ranges->size(), 2u);
  plan.ranges = *ranges;
  // The ranges are set without prepareSections, so the per-section block lists must be sized by
  // hand to match them. They can stay empty because only the excerpts are checked.
  plan.blocks.assign(ranges->size(), {});
  for (size_t k = 0; k < ranges->size(); ++k) {
    const auto doc = documentOf(messages(plan, k));
    EXPECT_TRUE(validUTF8(doc.value("read_only_before", std::string())));
    EXPECT_TRUE(validUTF8(doc.value("read_only_after", std::string())));
  }
}

// The schema a request must carry, read from the document it sends: the IDs of its
// blocks (none for scope "none" or a findings request) and the tools it offers.
ResponseFormat formatOfDocument(const Json& doc) {
  ResponseFormat out;
  // An engaged but empty list allows no block ID at all, which differs from having no list, so it
  // is created even when nothing is editable.
  out.blockIDs.emplace();
  const bool editable = doc["scope"] != "none" && doc.value("mode", "") != kModeCollect;
  if (editable)
    for (const auto& block : doc["blocks"]) out.blockIDs->push_back(block["id"]);
  if (doc.contains("tools_available")) out.tools = doc["tools_available"];
  return out;
}

TEST(RequestSchemas, EveryRequestNarrowsItsSchemaToWhatItsDocumentOffers) {
  const std::string source = longNote(600);
  Plan routed = planFor(source);
  // Room for the whole text in one request, though it is planned in sections.
  ASSERT_TRUE(prepareSections(routed, ModelContext{200000, 0}).ok());
  // The cases below index section 1 and use the whole-text blocks, so a plan that came out unsplit
  // must stop the test here.
  ASSERT_TRUE(routed.routed && routed.ranges.size() > 1 && !routed.wholeBlocks.empty());
  Plan none = planFor(source, "none");
  ASSERT_TRUE(prepareSections(none, ModelContext{20000, 0}).ok());
  Plan single = planFor("# Title\n\nA short note.\n");
  ASSERT_TRUE(prepareSections(single, ModelContext{32768, 0}).ok());
  Plan revising = planFor(source);
  const size_t at = source.find("Paragraph 300 ");
  revising.references = {Reference{"@5", "pending", "Paragraph 300", "Paragraph three hundred",
                                   true, false, at, at + 13, true}};
  ASSERT_TRUE(prepareSections(revising, ModelContext{20000, 0}).ok());

  ToolState fresh;
  ToolState spent;
  // With no rounds left, a request must offer no tools even though their names are still passed
  // in.
  spent.rounds = 0;
  const std::vector<Finding> findings = {{1, "one"}, {2, "two"}};
  struct Case {
    const char* name;
    ModelRequest request;
    size_t blocks;  // how many IDs the schema must allow
    size_t tools;   // how many tools it must offer
  };
  const Case cases[] = {
      {"a section", messages(routed, 1), routed.blocks[1].size(), 0},
      {"a single range with tools", request(single, 0, "", &fresh, readOnlyToolNames()),
       single.blocks[0].size(), 4},
      {"tools spent", request(single, 0, "", &spent, readOnlyToolNames()), single.blocks[0].size(), 0},
      {"nothing shared", messages(none, 0), 0, 0},
      {"collecting findings", request(routed, 0, kModeCollect, nullptr, {}), 0, 0},
      {"revising a suggestion", messages(revising, 0), 1, 0},
      {"routing", routeMessages(routed, &fresh), 0, 7},
      {"the whole text", wholeMessages(routed, &fresh), routed.wholeBlocks.size(), 4},
      {"the final answer from findings", combineMessages(routed, findings, &fresh, false), 0, 4},
      {"merging findings", combineMessages(routed, findings, nullptr, true), 0, 0},
  };
  // The schema is checked twice: against the document that is sent, and against counts known from
  // the plan. The counts catch a schema and a document that agree with each other but are both
  // wrong.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ResponseFormat expected = formatOfDocument(documentOf(c.request));
    ASSERT_TRUE(c.request.responseFormat.blockIDs);
    EXPECT_EQ(*c.request.responseFormat.blockIDs, *expected.blockIDs);
    EXPECT_EQ(c.request.responseFormat.tools, expected.tools);
    EXPECT_EQ(c.request.responseFormat.blockIDs->size(), c.blocks);
    EXPECT_EQ(c.request.responseFormat.tools.size(), c.tools);
  }
  // The count alone would accept any single ID; this pins it to that of the suggestion.
  EXPECT_EQ(messages(revising, 0).responseFormat.blockIDs, std::vector<std::string>{"@5"});
}

// Merging a lone finding would not reduce their number, so only the last batch may hold one. Seven
// findings split as 2, 2, 2, 1 pass, while 1, 2, 2, 2 fail.
TEST(BatchFindings, BatchesHoldTwoOrMoreExceptALastSingle) {
  Plan plan = planFor("x");
  std::vector<Finding> findings;
  for (int i = 1; i <= 7; ++i) findings.push_back({i, std::string(3000, 'f')});
  // A window of 0 sets no limit, so all 21000 bytes of findings must stay in one batch.
  for (const int64_t window : {0, 8000, 12000}) {
    SCOPED_TRACE(window);
    const auto batches = batchFindings(plan, findings, ModelContext{window, 0});
    size_t total = 0;
    for (size_t b = 0; b < batches.size(); ++b) {
      if (b + 1 < batches.size()) {
        EXPECT_GE(batches[b].size(), 2u);
      }
      total += batches[b].size();
    }
    // The sum shows whether findings were dropped or repeated on the way into batches.
    EXPECT_EQ(total, findings.size());
    if (window == 0) {
      EXPECT_EQ(batches.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace tarn::ai
