// ConfiguredName: trimming, the default, and each refusal with its exact message.
#include <gtest/gtest.h>

#include <string>

#include "web/app_name.h"

namespace tarn::web {
namespace {

std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(unit);
  return out;
}

TEST(ConfiguredName, AcceptsAndTrims) {
  const struct {
    std::string raw;
    std::string want;
  } cases[] = {
      {"", "TARN"},
      {"   \t\n ", "TARN"},
      {"\u3000\u00a0", "TARN"},  // Unicode spaces only
      {"My Notes", "My Notes"},
      {"  My Notes\r\n", "My Notes"},
      {"\u2003Café\u0085", "Café"},  // em space and NEL trimmed at the ends
      {"A & B <x>", "A & B <x>"},    // escaping is the page's business, not the name's
      {repeat("é", 64), repeat("é", 64)},
      {repeat("😀", 64), repeat("😀", 64)},  // counted in code points, not bytes
      {" " + repeat("a", 64) + " ", repeat("a", 64)},
  };
  for (const auto& c : cases) {
    auto got = configuredName(c.raw);
    ASSERT_TRUE(got.ok()) << c.raw << ": " << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ConfiguredName, Refuses) {
  const std::string invalidUTF8 = "TARN_APP_NAME must contain valid UTF-8";
  const std::string tooLong = "TARN_APP_NAME must be at most 64 characters";
  const std::string control = "TARN_APP_NAME must not contain control characters";
  const struct {
    std::string raw;
    std::string message;
  } cases[] = {
      {"bad\xff", invalidUTF8},
      {"\xc0\xaf", invalidUTF8},          // overlong "/"
      {"x\xed\xa0\x80y", invalidUTF8},    // a UTF-16 surrogate
      {"x\xf4\x90\x80\x80", invalidUTF8},  // past U+10FFFF
      {"cut\xe2\x82", invalidUTF8},       // truncated sequence at the end
      {repeat("é", 65), tooLong},
      {repeat("a", 65), tooLong},
      {repeat("a", 70) + "\t", tooLong},  // length is checked before control characters
      {"My\tNotes", control},
      {"My\nNotes", control},
      {std::string("a\0b", 3), control},
      {"a\x7f" "b", control},
      {"a\u0085b", control},  // NEL inside the name (white space only at the ends)
      {"a\u009fb", control},
  };
  for (const auto& c : cases) {
    auto got = configuredName(c.raw);
    ASSERT_FALSE(got.ok()) << c.raw;
    EXPECT_EQ(got.error().message(), c.message) << c.raw;
    EXPECT_TRUE(got.error().is(ErrorKind::InvalidInput));
  }
}

}  // namespace
}  // namespace tarn::web
