// The read-only tools: search counting and listing, empty matches, case folding,
// bad and pathological patterns; read bounds; the outline's fences and markers;
// and a round's byte budget.
#include "ai/turn/tools.h"

#include <gtest/gtest.h>

namespace tarn::ai {
namespace {


ToolCall search(std::string pattern, bool ignoreCase = false) {
  return ToolCall{"search", std::move(pattern), ignoreCase, 0, 0};
}
ToolCall read(int64_t start, int64_t end) { return ToolCall{"read", "", false, start, end}; }

TEST(SearchTool, CountsEveryMatchAndListsTwenty) {
  std::string text;
  for (int i = 0; i < 25; ++i) text += i % 2 ? "Apple\n" : "apple\n";
  const OrderedJson out = searchTool(text, search("APPLE", true));
  EXPECT_EQ(out["count"], 25);
  ASSERT_EQ(out["matches"].size(), 20u);
  EXPECT_EQ(out["matches"][19]["start"], 19 * 6);
  EXPECT_EQ(out["matches"][19]["end"], 19 * 6 + 5);
  EXPECT_EQ(out["matches"][19]["line"], 20);
  EXPECT_FALSE(out.contains("error"));
  EXPECT_EQ(searchTool(text, search("APPLE"))["count"], 0);
  EXPECT_FALSE(searchTool(text, search("APPLE")).contains("matches"));
}

TEST(SearchTool, EmptyMatchesAdvanceByCharacters) {
  // "é" is two bytes: an empty match never lands inside it.
  const OrderedJson out = searchTool("a\xC3\xA9", search("x*"));
  EXPECT_EQ(out["count"], 3);
  std::vector<size_t> starts;
  for (const auto& m : out["matches"]) starts.push_back(m["start"]);
  EXPECT_EQ(starts, (std::vector<size_t>{0, 1, 3}));
}

TEST(SearchTool, RefusedPatterns) {
  struct Case {
    const char* name;
    std::string pattern;
    std::string error;  // prefix
  };
  const Case cases[] = {
      {"empty", "", "pattern must be 1 to 1024 bytes"},
      {"1,025 bytes", std::string(1025, 'a'), "pattern must be 1 to 1024 bytes"},
      {"invalid", "a(", "invalid RE2 pattern: "},
      {"backreference", "(a)\\1", "invalid RE2 pattern: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OrderedJson out = searchTool("aaa", search(c.pattern));
    ASSERT_TRUE(out.contains("error"));
    EXPECT_EQ(out["error"].get<std::string>().rfind(c.error, 0), 0u) << out["error"];
    EXPECT_FALSE(out.contains("count"));
  }
  // 1,024 bytes of nested repetition compiles and runs in linear time.
  std::string nested;
  while (nested.size() + 5 <= 1024) nested += "(a*)*";
  EXPECT_EQ(nested.size() <= 1024, true);
  const OrderedJson out = searchTool(std::string(4096, 'a') + "b", search(nested));
  EXPECT_FALSE(out.contains("error")) << out.dump();
}

TEST(SearchTool, ExpensiveSearchesAreCutShort) {
  const std::string text(1048576, 'a');
  SearchLimits limits;
  // Every empty position matches: far past the match bound.
  EXPECT_EQ(searchTool(text, search("b*"), limits)["error"], std::string(kToolSearchTooExpensive));
  // Each match rescans to the end of the text: quadratic, stopped by the time bound.
  limits.maxTime = std::chrono::milliseconds(200);
  EXPECT_EQ(searchTool(text, search("a[^z]*z|a"), limits)["error"],
            std::string(kToolSearchTooExpensive));
  // A cancelled turn stops it at once.
  limits.stop = [] { return true; };
  EXPECT_EQ(searchTool(text, search("a"), limits)["error"], std::string(kToolSearchTooExpensive));
}

TEST(SearchTool, ExcerptKeepsCharactersWhole) {
  // Both reaches of 40 bytes end inside a two-byte character; each moves back.
  const std::string text = "\xC3\xA9" + std::string(39, 'x') + "needle" + std::string(33, 'y') +
                           "\xC3\xA9" + "zz";
  EXPECT_EQ(excerpt(text, 41, 47), text.substr(0, 80));
  // A long match reaches to its end.
  EXPECT_EQ(excerpt(text, 41, 84), text.substr(0, 84));
}

TEST(ReadTool, Bounds) {
  const std::string text(50000, 'a');
  struct Case {
    const char* name;
    int64_t start, end;
    int64_t wantEnd;  // -1: refused
    bool truncated;
  };
  const Case cases[] = {
      {"whole window", 0, 100000, 16384, true},
      {"inside", 10, 20, 20, false},
      {"empty at the end", 50000, 50000, 50000, false},
      {"past the end", 49990, 60000, 50000, false},
      {"negative start", -1, 10, -1, false},
      {"end before start", 10, 9, -1, false},
      {"start past the end", 50001, 50002, -1, false},
      {"huge", INT64_MAX - 1, INT64_MAX, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OrderedJson out = readTool(text, read(c.start, c.end));
    if (c.wantEnd < 0) {
      EXPECT_EQ(out["error"],
                "start and end must satisfy 0 <= start <= end; the shared text has 50000 bytes");
      continue;
    }
    EXPECT_EQ(out["end"], c.wantEnd);
    EXPECT_EQ(out.contains("truncated"), c.truncated);
  }
  // Offsets inside a character move back to its start.
  const OrderedJson out = readTool("\xF0\x9F\x98\x80z", read(2, 5));
  EXPECT_EQ(out["start"], 0);
  EXPECT_EQ(out["text"], "\xF0\x9F\x98\x80z");
}

TEST(OutlineTool, HeadingsOutsideFences) {
  const std::string text =
      "# Title #\n"
      "    # indented code\n"
      "```\n# inside\n~~~\n# still inside\n```\n"
      "   ## Two ##  \n"
      "#######seven\n"
      "#no space\n"
      "###\n";
  const OrderedJson out = runTool(text, ToolCall{"outline", "", false, 0, 0});
  const auto& h = out["headings"];
  ASSERT_EQ(h.size(), 3u) << out.dump();
  EXPECT_EQ(h[0], (OrderedJson{{"level", 1}, {"text", "Title"}, {"start", 0}, {"line", 1}}));
  EXPECT_EQ(h[1]["text"], "Two");
  EXPECT_EQ(h[1]["level"], 2);
  EXPECT_EQ(h[1]["line"], 8);
  EXPECT_EQ(h[2]["level"], 3);
  EXPECT_EQ(h[2]["text"], "");
}

TEST(ToolRound, ResultsStayWithinTheBudget) {
  const std::string text(50000, 'a');
  ToolState state;
  TurnTools tools{text, "note", &state, {}};
  const std::vector<ToolCall> calls{read(0, 16384), read(0, 16384), ToolCall{"stats", "", false, 0, 0},
                                    ToolCall{"nope", "", false, 0, 0}};
  const auto results = tools.run(calls, 1000000);
  EXPECT_EQ(state.rounds, kToolRounds - 1);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_TRUE(results[0].contains("text"));
  // The second read would pass 32 KiB in total.
  EXPECT_EQ(results[1]["error"], std::string(kToolWindowFull));
  EXPECT_EQ(results[2]["stats"]["bytes"], 50000);
  EXPECT_EQ(results[3]["error"], std::string(kToolUnknown));

  // A small token budget refuses even the first read.
  EXPECT_EQ(tools.run({read(0, 4000)}, 3000)[0]["error"], std::string(kToolWindowFull));
}

}  // namespace
}  // namespace tarn::ai
