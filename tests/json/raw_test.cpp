// Finding members' values byte for byte in the text they were sent in.
#include "json/raw.h"

#include <gtest/gtest.h>

#include "json/json.h"

namespace tarn::json {
namespace {

TEST(RawJSON, KeepsEveryValueAsWritten) {
  const std::string text =
      " {\"kind\" : \"master\",\n"
      "  \"wrapped_key\":{ \"v\":1 ,\"nonce\":\"a\\\"}b\",\"x\":[1,{\"y\":\"]\"}] },\n"
      "  \"n\":-1.5e3,\"t\":true,\"z\":null,\"s\":\"back\\\\\",\"e\":{},\"a\":[ ]}  ";
  ASSERT_TRUE(json::parse(text).ok());  // the scanner is meant for parsed texts
  auto members = rawObjectMembers(text);
  ASSERT_TRUE(members);
  const std::pair<std::string, std::string> want[] = {
      {"kind", "\"master\""},
      {"wrapped_key", "{ \"v\":1 ,\"nonce\":\"a\\\"}b\",\"x\":[1,{\"y\":\"]\"}] }"},
      {"n", "-1.5e3"},
      {"t", "true"},
      {"z", "null"},
      {"s", "\"back\\\\\""},
      {"e", "{}"},
      {"a", "[ ]"},
  };
  ASSERT_EQ(members->size(), std::size(want));
  for (size_t i = 0; i < members->size(); ++i) {
    EXPECT_EQ((*members)[i].key, want[i].first);
    EXPECT_EQ((*members)[i].value, want[i].second);
  }
}

TEST(RawJSON, NamesAreUnescapedAndTheLastDuplicateWins) {
  // The parser reads "wrapped\u005fkey" as wrapped_key and keeps the last duplicate;
  // the span must be the value the parser validated.
  const std::string text =
      R"({"wrapped_key":{"v":1},"wrapped\u005fkey":{"v":2},"other":0})";
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ((*parsed)["wrapped_key"]["v"], 2);
  EXPECT_EQ(rawMember(text, "wrapped_key"), R"({"v":2})");
  EXPECT_EQ(rawMember(text, "other"), "0");
  EXPECT_FALSE(rawMember(text, "missing"));
}

TEST(RawJSON, GivesNothingForWhatIsNotAnObject) {
  for (const char* text : {"", "[]", "\"s\"", "12", "{", "{\"a\"}", "{\"a\":}", "{\"a\":1,}",
                           "{\"a\":\"unterminated}", "{\"a\":1} x", "{\"a\":{\"b\":1}"})
    EXPECT_FALSE(rawObjectMembers(text)) << text;
  auto empty = rawObjectMembers(" { } ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace tarn::vault
