// The server password comparison. (Vault proofs: tests/vault/formats_test.cpp.)
#include "auth/credentials.h"

#include <gtest/gtest.h>

namespace tarn::auth {
namespace {

TEST(PasswordMatchesTest, Table) {
  struct Case {
    std::string configured, presented;
    bool want;
  };
  const Case cases[] = {
      {"correct horse", "correct horse", true},
      {"correct horse", "correct horse!", false},
      {"correct horse", "correct hors", false},
      {"correct horse", "Correct horse", false},
      {"correct horse", "", false},
      {"", "", false},  // no configured password never matches
      {"", "anything", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(passwordMatches(c.configured, c.presented), c.want)
        << "'" << c.configured << "' vs '" << c.presented << "'";
}

}  // namespace
}  // namespace tarn::auth
