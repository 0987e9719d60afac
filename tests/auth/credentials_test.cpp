// Password and vault-proof comparison.
#include "auth/credentials.h"

#include <gtest/gtest.h>

#include "base/crypto.h"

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

TEST(ProofMatchesTest, Table) {
  const std::string raw(32, '\x42');
  const std::string proof = base64URLEncode(raw);  // 43 characters
  const std::string hash = sha256(raw);
  ASSERT_EQ(proof.size(), 43u);
  struct Case {
    const char* name;
    std::string proof, stored;
    bool want;
  };
  const Case cases[] = {
      {"right", proof, hash, true},
      {"padded", proof + "=", hash, false},
      {"31 bytes", base64URLEncode(raw.substr(1)), sha256(raw.substr(1)), false},
      {"33 bytes", base64URLEncode(raw + "x"), sha256(raw + "x"), false},
      {"standard alphabet", base64Encode(std::string(32, '\xfb')).substr(0, 43),
       sha256(std::string(32, '\xfb')), false},
      {"other proof", base64URLEncode(std::string(32, '\x43')), hash, false},
      {"short stored hash", proof, hash.substr(0, 31), false},
      {"empty", "", hash, false},
  };
  for (const auto& c : cases) EXPECT_EQ(proofMatches(c.proof, c.stored), c.want) << c.name;
}

}  // namespace
}  // namespace tarn::auth
