// The model reply decoder (strict shape, limits, the two refusal reasons) and the
// response-format schema as the request narrows it.
#include <gtest/gtest.h>

#include "ai/reply.h"
#include "ai/response_format.h"

namespace tarn::ai {
namespace {


// Feeds reply texts to the decoder and checks either the decoded records or the refusal, then
// compares the generated response-format schema with expected JSON. The decoder yields a Reply or
// an OutputError, and both keep the raw text. The two small builders here produce arrays of n
// identical entries, so that count limits can be tested at the last accepted size and one past it.
// The schema tests start from the plain form and then narrow it by block IDs, by an empty block
// list and by offered tools.
std::string changes(size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ",";
    out += R"({"id":"b0_0","before":"a","after":"b"})";
  }
  return out + "]";
}

// Gives every entry all five fields that the schema requires of a tool call, so a refusal in the
// count cases can only come from the number of entries.
std::string tools(size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ",";
    out += R"({"name":"stats","pattern":"","ignore_case":false,"start":0,"end":0})";
  }
  return out + "]";
}

// A wrong shape gives the structure reason; a well-shaped reply whose contents are not acceptable
// gives the answer reason. Exceeding a limit belongs to the second kind: 4097 changes, 9 tools or
// an answer of 262145 bytes.
TEST(DecodeReply, RefusesWhatIsNotExactlyTheReplyObject) {
  const std::string structure(kReasonInvalidStructure);
  const std::string answer(kReasonInvalidAnswer);
  struct Case {
    const char* what;
    std::string text;
    std::string reason;  // "" = accepted
  };
  // A blank answer is refused only when nothing comes with it: one change or one tool call makes
  // it acceptable. "tools" may be null or absent, but "changes" must be an array even when it is
  // empty. The last case nests 1048576 brackets deep and must end as an ordinary refusal, not
  // exhaust the stack.
  const Case cases[] = {
      {"plain", R"({"answer":"Ready","changes":[]})", ""},
      {"white space around", " \n{\"answer\":\"x\",\"changes\":[]}\n\t", ""},
      {"code fences", "```json\n{\"answer\":\"Ready\",\"changes\":[]}\n```", structure},
      {"prose before", "Sure! {\"answer\":\"Ready\",\"changes\":[]}", structure},
      {"trailing object", R"({"answer":"a","changes":[]}{})", structure},
      {"extra key", R"({"answer":"a","changes":[],"note":1})", structure},
      {"answer null", R"({"answer":null,"changes":[]})", structure},
      {"answer missing", R"({"changes":[]})", structure},
      {"changes null", R"({"answer":"a","changes":null})", structure},
      {"changes missing", R"({"answer":"a"})", structure},
      {"change with null before", R"({"answer":"","changes":[{"id":"b","before":null,"after":"x"}]})",
       structure},
      {"change with extra key",
       R"({"answer":"","changes":[{"id":"b","before":"a","after":"x","why":"y"}]})", structure},
      {"change missing after", R"({"answer":"","changes":[{"id":"b","before":"a"}]})", structure},
      {"tool with unknown key", R"({"answer":"","changes":[],"tools":[{"name":"read","x":1}]})",
       structure},
      {"tool with fractional start",
       R"({"answer":"","changes":[],"tools":[{"name":"read","start":1.5}]})", structure},
      {"tools null", R"({"answer":"a","changes":[],"tools":null})", ""},
      {"array", R"([{"answer":"a","changes":[]}])", structure},
      {"invalid UTF-8", "{\"answer\":\"\xff\",\"changes\":[]}", structure},
      {"answer with NUL", R"({"answer":"a\u0000b","changes":[]})", answer},
      {"blank answer, nothing else", R"({"answer":" \n","changes":[]})", answer},
      {"empty answer with a change", R"({"answer":"","changes":)" + changes(1) + "}", ""},
      {"empty answer with a tool", R"({"answer":"","changes":[],"tools":)" + tools(1) + "}", ""},
      {"4096 changes", R"({"answer":"","changes":)" + changes(4096) + "}", ""},
      {"4097 changes", R"({"answer":"","changes":)" + changes(4097) + "}", answer},
      {"8 tools", R"({"answer":"","changes":[],"tools":)" + tools(8) + "}", ""},
      {"9 tools", R"({"answer":"","changes":[],"tools":)" + tools(9) + "}", answer},
      {"answer of 256 KiB", R"({"answer":")" + std::string(262144, 'a') + R"(","changes":[]})", ""},
      {"answer of 256 KiB + 1", R"({"answer":")" + std::string(262145, 'a') + R"(","changes":[]})",
       answer},
      {"a megabyte of [", std::string(1 << 20, '['), structure},
  };
  for (const Case& c : cases) {
    auto decoded = decodeReply(c.text);
    if (c.reason.empty()) {
      EXPECT_TRUE(std::holds_alternative<Reply>(decoded)) << c.what;
      continue;
    }
    // std::get below throws if the variant holds a Reply, so a wrongly accepted text has to end
    // the test here.
    ASSERT_TRUE(std::holds_alternative<OutputError>(decoded)) << c.what;
    EXPECT_EQ(std::get<OutputError>(decoded).reason, c.reason) << c.what;
    // The refused text comes back unaltered, including the invalid UTF-8 and the surrounding code
    // fences.
    EXPECT_EQ(std::get<OutputError>(decoded).raw, c.text) << c.what;
  }
}

TEST(DecodeReply, KeepsTheRecords) {
  // The keys are deliberately out of the schema's order, both at the top level and inside the
  // change, since the decoder must go by name. The tool call leaves out "end", which is accepted
  // and read as 0 in the expected ToolCall.
  const std::string text =
      R"({"tools":[{"name":"search","pattern":"a+","ignore_case":true,"start":3}],)"
      R"("answer":"Looking","changes":[{"after":"B","id":"b0_18","before":"A"}]})";
  auto decoded = decodeReply(text);
  ASSERT_TRUE(std::holds_alternative<Reply>(decoded));
  const Reply& reply = std::get<Reply>(decoded);
  EXPECT_EQ(reply.raw, text);
  EXPECT_EQ(reply.answer, "Looking");
  EXPECT_EQ(reply.changes, (std::vector<BlockChange>{{"b0_18", "A", "B"}}));
  EXPECT_EQ(reply.tools, (std::vector<ToolCall>{{"search", "a+", true, 3, 0}}));
}

TEST(DecodeBlockChange, NeedsExactlyThreeStrings) {
  // Empty strings are valid for before and after; what counts is that the key is present and holds
  // a string.
  EXPECT_TRUE(decodeBlockChange(Json::parse(R"({"id":"b","before":"","after":""})")).ok());
  // One way to fail per text: a null, a fourth key, a missing key, a number as id, and a value
  // that is no object at all. They share one message, so callers cannot tell them apart by it.
  for (const char* text : {R"({"id":"b","before":null,"after":""})",
                           R"({"id":"b","before":"","after":"","x":""})",
                           R"({"id":"b","before":""})", R"({"id":1,"before":"","after":""})",
                           R"("b")"}) {
    auto change = decodeBlockChange(Json::parse(text));
    ASSERT_FALSE(change.ok()) << text;
    EXPECT_EQ(change.error().message(), "changes require id, before and after strings");
  }
}

// The change item as it looks without block IDs: "id" is any string, with no enum. The text is
// spliced into the full schema expected below.
const char* const kItem =
    R"("items":{"type":"object","properties":{"id":{"type":"string"},"before":{"type":"string"},)"
    R"("after":{"type":"string"}},"required":["id","before","after"],"additionalProperties":false})";

TEST(ScopedResponseFormat, PlainSchemaWithoutNarrowing) {
  const std::string plain =
      std::string(R"({"type":"json_schema","json_schema":{"name":"note_changes","strict":true,)"
                  R"("schema":{"type":"object","properties":{"answer":{"type":"string"},)"
                  R"("changes":{"type":"array",)") +
      kItem + R"(}},"required":["answer","changes"],"additionalProperties":false}}})";
  // Compared as dumped text, so the order of the keys is fixed along with their values.
  EXPECT_EQ(scopedResponseFormat(ResponseFormat{}).dump(), plain);
}

TEST(ScopedResponseFormat, BlockIDsBecomeAnEnum) {
  // Parsed back from the dump so that single parts can be looked up by key; the tests below search
  // the text instead.
  const Json schema =
      Json::parse(scopedResponseFormat({std::vector<std::string>{"b0_0", "b0_18"}, {}}).dump());
  const Json& changes = schema["json_schema"]["schema"]["properties"]["changes"];
  EXPECT_EQ(changes["items"]["properties"]["id"],
            Json::parse(R"({"type":"string","enum":["b0_0","b0_18"]})"));
  // A list with IDs limits which blocks may change, not how many changes there are.
  EXPECT_FALSE(changes.contains("maxItems"));
  EXPECT_FALSE(schema["json_schema"]["schema"]["properties"].contains("tools"));
}

// An empty block list differs from no list at all: ResponseFormat{} leaves changes open, while an
// empty list caps the array at 0 items.
TEST(ScopedResponseFormat, NoEditableBlocksForbidsChanges) {
  const std::string text = scopedResponseFormat({std::vector<std::string>{}, {}}).dump();
  EXPECT_NE(text.find(R"("changes":{"type":"array","maxItems":0,"items")"), std::string::npos);
  // Searching the whole text works only because no tools are offered here; a tool's name would
  // bring an enum of its own. The id schema therefore stays a plain string.
  EXPECT_EQ(text.find("enum"), std::string::npos);
}

TEST(ScopedResponseFormat, OfferedToolsAreRequired) {
  const std::string text =
      scopedResponseFormat({std::vector<std::string>{"b0_0"}, {"read"}}).dump();
  // The expected text runs on past the tools array to the end of the object schema, so it also
  // pins "tools" as the last property and as a required one. The cap of 8 matches the decoder's
  // limit tested above.
  const std::string tools =
      R"("tools":{"type":"array","maxItems":8,"items":{"type":"object","properties":{)"
      R"("name":{"type":"string","enum":["read"]},"pattern":{"type":"string"},)"
      R"("ignore_case":{"type":"boolean"},"start":{"type":"integer"},"end":{"type":"integer"}},)"
      R"("required":["name","pattern","ignore_case","start","end"],"additionalProperties":false}})"
      R"(},"required":["answer","changes","tools"],"additionalProperties":false})";
  EXPECT_NE(text.find(tools), std::string::npos) << text;
  // Offering tools must not undo the narrowing by block ID; both apply in the same schema.
  EXPECT_NE(text.find(R"("id":{"type":"string","enum":["b0_0"]})"), std::string::npos) << text;
}

}  // namespace
}  // namespace tarn::ai
