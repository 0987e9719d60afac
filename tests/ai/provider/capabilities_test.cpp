// The readers of discovery answers and the budget arithmetic, as pure functions: the
// incremental scanner and catalogue reader (fed in every possible split), Ollama's
// thinking controls and capacities, advertised capacities, the reply reserve and the
// estimates.
#include <gtest/gtest.h>

#include "ai/provider/budget.h"
#include "ai/provider/capabilities.h"
#include "ai/provider/json_stream.h"

namespace tarn::ai {
namespace {


// Checks grammar only.
class Nothing : public JsonStreamScanner::Handler {
  void begin(JsonStreamScanner::Kind, size_t, size_t) override {}
  // Constantly true, so that the outcome depends on the grammar and not on the handler.
  bool finish(JsonStreamScanner::Kind, size_t, size_t) override { return true; }
};

JsonStreamScanner::Outcome scan(std::string_view text, size_t pieceSize) {
  JsonStreamScanner scanner;
  Nothing handler;
  // Stays at More for an empty text, since nothing is fed then.
  auto outcome = JsonStreamScanner::Outcome::More;
  // Feeding goes on after the value has closed or an error was found, and the last outcome counts,
  // so the scanner must keep its verdict over later pieces. The piece size must not be 0, or the
  // loop would not advance.
  for (size_t i = 0; i < text.size(); i += pieceSize)
    outcome = scanner.feed(text.substr(i, pieceSize), handler);
  return outcome;
}

TEST(JsonStreamScanner, TellsJSONFromNotJSONInAnySplit) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The space after most texts arrives as a piece of its own at size 1, when the value is already
  // closed. White space there must leave a valid text valid.
  const std::vector<Case> cases = {
      {R"({"a":[1,-0.5e+3,true,false,null,"x\"\\\/\b\f\n\r\t\u00e9"],"b":{}} )", true},
      {R"([[],[{}],{"k":[]}] )", true},
      {R"({"a":1,})", false},        // trailing comma
      {R"({"a" 1} )", false},        // no colon
      {R"([01] )", false},           // leading zero
      {R"([1.] )", false},           // no fraction digits
      {R"([1e] )", false},           // no exponent digits
      {R"([-] )", false},            // a lone minus
      {R"(["a\x"] )", false},        // unknown escape
      {R"(["\u12G4"] )", false},     // bad hex
      {"[\"a\tb\"] ", false},        // raw control in a string
      {R"([tru] )", false},          // short literal
      {R"({"a":1] )", false},        // mismatched close
      {R"({1:2} )", false},          // key not a string
      {std::string(200, '[') + std::string(200, ']'), false},  // nesting past the limit
  };
  for (const Case& c : cases) {
    // Single bytes put a boundary inside every escape, number and literal. Three bytes shift the
    // boundaries, and the full size gives the result without any split.
    for (size_t piece : {size_t{1}, size_t{3}, c.text.size()}) {
      const auto outcome = scan(c.text, piece);
      // More counts as not valid too, so a text that merely looks unfinished to the scanner fails
      // the check for a valid one.
      const bool valid = outcome == JsonStreamScanner::Outcome::Done;
      EXPECT_EQ(valid, c.valid) << c.text << " in pieces of " << piece;
    }
  }
}

Capabilities readCatalogue(const std::string& text, const std::string& model, size_t piece) {
  CatalogueReader reader(model);
  // Stops as soon as the reader wants no more input, which can be after the model's entry or after
  // an error. The result is read the same way in both cases.
  for (size_t i = 0; i < text.size(); i += piece)
    if (!reader.feed(std::string_view(text).substr(i, piece))) break;
  return reader.result();
}

TEST(CatalogueReader, FindsTheModelsEntryWhateverTheSplit) {
  // The wanted ID also appears outside the list and in a nested object, and neither may match. The
  // member name "data" and the slash in the real ID are written with escapes, so names must be
  // compared after decoding. In the matching entry the ID comes after the parameters, so these
  // have to be remembered until the ID is known.
  const std::string catalogue =
      R"({"object":"list","meta":{"id":"fake/model","data":[1]},"d\u0061ta":[)"
      R"({"id":"other/model","supported_parameters":["response_format","structured_outputs"]},)"
      R"({"name":"x","nested":{"id":"fake/model"},"id":"elsewhere"},)"
      R"({"supported_parameters":["response_format","structured_outputs","reasoning"],)"
      R"("reasoning":{"mandatory":false},"id":"fake\/model","context_length":8192},)"
      R"({"id":"later", "broken": })";  // never read: the reader stops at the model
  for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, catalogue.size()}) {
    const Capabilities caps = readCatalogue(catalogue, "fake/model", piece);
    EXPECT_TRUE(caps.structured) << piece;
    EXPECT_TRUE(caps.controllable) << piece;
  }
}

TEST(CatalogueReader, NothingKnownTable) {
  struct Case {
    const char* name;
    std::string text;
    std::string model = "a/b";
  };
  // Each text must yield no capability at all. An error in an earlier entry hides a good one after
  // it, and reasoning counts as controllable only if the entry says outright that it is not
  // mandatory. The last case lists the structured parameters, but the router's own entry stands
  // for no particular model, so they are not believed.
  const std::vector<Case> cases = {
      {"not an object", R"([{"id":"a/b"}])"},
      {"data not a list", R"({"data":{"id":"a/b"}})"},
      {"no such model", R"({"data":[{"id":"a/c"}]})"},
      {"no data member", R"({"models":[{"id":"a/b","supported_parameters":["reasoning"]}]})"},
      {"invalid before the model", R"({"data":[{"id":"x",}, {"id":"a/b"}]})"},
      {"entry of the wrong shape", R"({"data":[{"id":"a/b","supported_parameters":"reasoning"}]})"},
      {"mandatory reasoning", R"({"data":[{"id":"a/b","supported_parameters":["reasoning"],)"
                              R"("reasoning":{"mandatory":true}}]})"},
      {"mandatory not given", R"({"data":[{"id":"a/b","supported_parameters":["reasoning"]}]})"},
      {"router's own router", R"({"data":[{"id":"openrouter/auto","supported_parameters":)"
                              R"(["response_format","structured_outputs"]}]})",
       "openrouter/auto"},
  };
  for (const Case& c : cases) {
    const Capabilities caps = readCatalogue(c.text, c.model, 5);
    EXPECT_FALSE(caps.structured) << c.name;
    EXPECT_FALSE(caps.controllable) << c.name;
  }
}

TEST(OllamaThinkingControls, Table) {
  struct Case {
    const char* name;
    // Without a value the decision falls back to the family and the listed capabilities; with one,
    // the values alone decide.
    std::optional<Json> thinking;
    std::string family;
    std::vector<std::string> capabilities;
    bool controllable;
    std::string effort;
  };
  // Control needs a way to switch thinking off, given as false or "none", and something to switch
  // to. The effort is the default if it is among the levels, else the first level listed, and
  // "medium" when there is just on and off. Mixing a plain on with levels, or one blank, over-long
  // or non-text value, makes the whole list unusable.
  const std::vector<Case> cases = {
      {"on, off and a level", Json{{"values", {true, false, "high"}}}, "", {}, false, ""},
      {"off and levels, default high", Json{{"values", {false, "low", "high"}}, {"default", "high"}},
       "", {}, true, "high"},
      {"off and levels, no default", Json{{"values", {"none", "low", "high"}}}, "", {}, true, "low"},
      {"default not among them", Json{{"values", {false, "low"}}, {"default", "max"}}, "", {}, true,
       "low"},
      {"only on", Json{{"values", {true}}}, "", {}, false, ""},
      {"on and off", Json{{"values", {true, false}}}, "", {}, true, "medium"},
      {"levels without off", Json{{"values", {"low", "high"}}}, "", {}, false, ""},
      {"a blank level", Json{{"values", {false, " "}}}, "", {}, false, ""},
      {"a number", Json{{"values", {false, 3}}}, "", {}, false, ""},
      {"an over-long level", Json{{"values", {false, std::string(65, 'x')}}}, "", {}, false, ""},
      {"a 64-byte level", Json{{"values", {false, std::string(64, 'x')}}}, "", {}, true,
       std::string(64, 'x')},
      {"no object, qwen35 that thinks", std::nullopt, "qwen35", {"completion", "thinking"}, true,
       "medium"},
      {"no object, qwen35 that does not", std::nullopt, "qwen35", {"completion"}, false, ""},
      {"no object, other family", std::nullopt, "llama", {"thinking"}, false, ""},
  };
  for (const Case& c : cases) {
    const ThinkingControls got = ollamaThinkingControls(c.thinking, c.family, c.capabilities);
    EXPECT_EQ(got.controllable, c.controllable) << c.name;
    EXPECT_EQ(got.effort, c.effort) << c.name;
  }
}

TEST(OllamaMetadata, CapacityFromParametersCappedByTheTrainedMaximum) {
  // The name of the second member is built from the value of the first: architecture "llama" leads
  // to "llama.context_length".
  const Json info = {{"general.architecture", "llama"}, {"llama.context_length", 4096}};
  struct Case {
    const char* parameters;
    Json info;
    int64_t tokens;
    int64_t output;
  };
  // The smallest valid num_ctx counts, so 8192, 6000 and 7000 give 6000, and the trained maximum
  // then caps it: 8192 becomes 4096. Zero, negative numbers, values above 16,777,216 and lines
  // with a second number are skipped, as if the line were not there.
  const std::vector<Case> cases = {
      {"num_ctx 8192", info, 4096, 0},
      {"num_ctx 2048\nnum_predict 512", info, 2048, 512},
      {"num_ctx 8192\nnum_ctx 6000\nnum_ctx 7000", Json::object(), 6000, 0},
      {"num_ctx 0\nnum_ctx -5\nnum_ctx 16777217\nnum_ctx 12 34", Json::object(), 0, 0},
      {"num_ctx 16777216", Json::object(), 16777216, 0},
      {"stop \"<|end|>\"\n  num_ctx\t3000  ", info, 3000, 0},
      {"", info, 0, 0},  // the maximum caps a known window only
  };
  for (const Case& c : cases) {
    const ModelContext got = ollamaConfiguredCapacity(c.parameters, c.info);
    EXPECT_EQ(got.tokens, c.tokens) << c.parameters;
    EXPECT_EQ(got.outputTokens, c.output) << c.parameters;
  }
}

TEST(OllamaMetadata, ShowReplyIsReadStrictly) {
  const std::string show =
      R"({"capabilities":["completion","thinking"],"details":{"family":"qwen35"},)"
      R"("parameters":"num_ctx 8192","model_info":{"general.architecture":"qwen35",)"
      R"("qwen35.context_length":32768}})";
  Capabilities caps = advertisedOllamaThinking(show);
  EXPECT_TRUE(caps.ollama);
  EXPECT_TRUE(caps.structured);
  EXPECT_TRUE(caps.controllable);
  // The reply has no thinking object, so the effort comes from the fallback for this family. The
  // capacity below is the smaller of 8,192 configured and 32,768 trained.
  EXPECT_EQ(caps.effort, "medium");
  EXPECT_EQ(caps.capacity.tokens, 8192);

  // A second value or trailing bytes make the whole reply unusable.
  for (const std::string& bad : {show + "{}", show + "x", show.substr(0, show.size() - 1)}) {
    caps = advertisedOllamaThinking(bad);
    // The third text lacks its closing brace. The members before the damage are readable in all
    // three, but none of them may be used.
    EXPECT_FALSE(caps.ollama || caps.controllable || caps.structured) << bad;
  }
  // A model served from elsewhere does not follow a local schema.
  caps = advertisedOllamaThinking(
      R"({"capabilities":["completion"],"details":{"family":"llama"},"remote_host":"https://x"})");
  EXPECT_TRUE(caps.ollama);
  EXPECT_FALSE(caps.structured);
  // Without a family (or capabilities) it is not an Ollama server.
  EXPECT_FALSE(advertisedOllamaThinking(R"({"capabilities":["completion"]})").ollama);
}

TEST(OllamaMetadata, RunningContextIsTheSmallestForTheModel) {
  const std::string ps =
      R"({"models":[{"name":"m:latest","model":"m","context_length":4096},)"
      R"({"name":"m","model":"m2","context_length":2048},)"
      R"({"name":"x","model":"x","context_length":1024},)"
      R"({"name":"m","context_length":0}]})";
  // An entry matches by either its name or its model, so the first two count, with 4096 and 2048.
  // The third is smaller but belongs to another model, and the zero of the last one means unknown
  // rather than smallest.
  EXPECT_EQ(ollamaRunningContext(ps, "m"), 2048);
  EXPECT_EQ(ollamaRunningContext(ps, "none"), 0);
  EXPECT_EQ(ollamaRunningContext("not json", "m"), 0);
}

TEST(AdvertisedCapacity, MinimumOverEntryEndpointsAndTopProvider) {
  struct Case {
    const char* name;
    std::string body;
    int64_t tokens;
    int64_t output;
  };
  // Zero, negative, too large and non-numeric counts are left out before the minimum is taken, so
  // an empty top provider does not pull 65,536 down to 0. Output limits follow the same rule: 512
  // and 256 give 256. If an ID is listed twice, the first entry decides, even though the second is
  // smaller.
  const std::vector<Case> cases = {
      {"entry, endpoint and an empty top provider",
       R"({"data":[{"id":"m","context_length":131072,"endpoints":[{"context_length":65536}],)"
       R"("top_provider":{"context_length":0}}]})",
       65536, 0},
      {"one object, fallbacks",
       R"({"data":{"id":"m","max_model_len":4096,"max_completion_tokens":512,)"
       R"("top_provider":{"max_output_tokens":256}}})",
       4096, 256},
      {"invalid counts ignored",
       R"({"data":[{"id":"m","context_length":-1,"endpoints":[{"context_length":16777217},)"
       R"({"context_length":"8192"}]}]})",
       0, 0},
      {"first matching entry",
       R"({"data":[{"id":"x","context_length":10},{"id":"m","context_length":20},)"
       R"({"id":"m","context_length":5}]})",
       20, 0},
      {"no such model", R"({"data":[{"id":"x","context_length":10}]})", 0, 0},
      {"not JSON", R"({"data":)", 0, 0},
  };
  for (const Case& c : cases) {
    const ModelContext got = advertisedCapacity(c.body, "m");
    EXPECT_EQ(got.tokens, c.tokens) << c.name;
    EXPECT_EQ(got.outputTokens, c.output) << c.name;
  }
}

TEST(Budget, ReserveAndEstimates) {
  struct Reserve {
    int64_t window, output, reserve;
  };
  // The reserve is a quarter of the window, rounded down, but no more than 8,192 or the model's
  // own output limit. So 32,767 gives 8,191, and an output limit of 1,000 lowers 4,000 to 1,000.
  // An output limit of 0 means unknown and is ignored; an unknown window gets the full 8,192.
  for (const Reserve& r : std::vector<Reserve>{{16000, 0, 4000},
                                               {16000, 1000, 1000},
                                               {16000, 4000, 4000},
                                               {32767, 0, 8191},
                                               {32768, 0, 8192},
                                               {0, 0, 8192},
                                               {1000000, 9000, 8192}})
    EXPECT_EQ(replyReserve(r.window, r.output), r.reserve) << r.window << " " << r.output;

  // Each message costs 32 tokens on top of its text, and ASCII text counts as one token for every
  // three bytes, rounded up.
  EXPECT_EQ(estimateMessageTokens({{"user", std::string(3000, 'a')}}), 32 + 1000);
  // The second text has three bytes but counts as two tokens, not one, so characters beyond ASCII
  // weigh more than their share of bytes.
  EXPECT_EQ(estimateMessageTokens({{"user", "ab"}, {"user", "c\xC3\xA9"}}), 64 + 1 + 2);
  EXPECT_EQ(estimateTextTokens("abcd"), 2);

  // {"answer":"Suggested changes are ready to review.","changes":[{"id":"b0_0",
  // "before":"x<","after":"x<"}]}: the "<" goes out escaped, six bytes each.
  const auto [tokens, bytes] = estimatedReplyBudget({Block{"b0_0", "x<", 0, 2}});
  const std::string json =
      R"({"answer":"Suggested changes are ready to review.","changes":[{"id":"b0_0",)"
      R"("before":"x\u003c","after":"x\u003c"}]})";
  EXPECT_EQ(bytes, json.size());
  // The JSON has 114 bytes, which gives s = 116 / 3 = 38. The expected tokens are then 38 + 70 / 4
  // + 160 = 38 + 17 + 160 = 215, with both divisions rounding down.
  const int64_t s = (static_cast<int64_t>(json.size()) + 2) / 3;
  EXPECT_EQ(tokens, s + (s + 32) / 4 + 160);
}

}  // namespace
}  // namespace tarn::ai
