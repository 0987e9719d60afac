// The formats the server checks before it stores anything of the vault: the strict
// base64url codec under them, proofs, identifiers, key-derivation settings and
// envelopes.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/crypto.h"
#include "vault/envelope.h"
#include "vault/identifiers.h"
#include "vault/new_vault.h"
#include "vault/private_tree.h"
#include "vault/proofs.h"
#include "vault/archives.h"

namespace tarn::vault {
namespace {

// The text with the lowest bit of its last character set: for a text whose last
// group is short, that bit lies past the end of the data.
std::string withUnusedBitSet(std::string text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // The position in the alphabet is the character's value, and OR 1 sets its lowest bit: "Zg"
  // becomes "Zh", as g is 32 and h is 33. The text must not be empty, and a character with an odd
  // value comes back unchanged.
  text.back() = alphabet[alphabet.find(text.back()) | 1];
  return text;
}

// Three bytes make four characters. A rest of one byte makes two and a rest of two bytes makes
// three, with zero bits filling up the last character. "f" is 01100110: 011001 is 25, Z, and 10
// followed by four zeros is 32, g.
TEST(Base64URL, RFC4648VectorsWithoutPadding) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},        {"f", "Zg"},         {"fo", "Zm8"},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [bytes, text] : vectors) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64URLEncode(bytes), text);
    EXPECT_EQ(base64URLDecode(text), bytes);
    EXPECT_EQ(base64URLDecodedSize(text), bytes.size());
  }
  // Every byte value, in every position of a group, survives the round trip.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Lengths 256, 255 and 254 leave rests of one, zero and two bytes, so the three possible endings
  // are covered too.
  for (size_t cut = 0; cut < 3; ++cut) {
    const std::string bytes = all.substr(cut);
    EXPECT_EQ(base64URLDecode(base64URLEncode(bytes)), bytes);
  }
}

TEST(Base64URL, StrictDecodingRefuses) {
  const char* const refused[] = {
      "Zh",        // unused bits not zero ("f" is "Zg")
      "Zm9=",      // padding
      "Zg==",      // padding
      "+/8",       // the standard alphabet
      "Zm9v\n",    // white space
      "Z",         // a length that no byte string has
      "Zm9vY",     // the same, after a full group
      "Zm9vYh",    // unused bits after a full group
      "Zm-v\xc3\xa9",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base64URLDecode(text));
    // The size must come from the same strict check. Worked out from the length alone, "Zh" would
    // pass as one byte.
    EXPECT_FALSE(base64URLDecodedSize(text));
  }
  // The explicit length keeps the zero byte in the text. As a plain C string it would end after
  // "Zm9v", which is valid, so this case cannot sit in the array above.
  EXPECT_FALSE(base64URLDecode(std::string("Zm9v\0", 5)));
}

TEST(VaultProof, DecodesExactly32StrictBytes) {
  const std::string raw(32, '\xfb');  // encodes with '-' and '_' only where '+' '/' would be
  const std::string proof = base64URLEncode(raw);
  // 32 bytes are ten groups of three and a rest of two: 40 characters and 3 more.
  ASSERT_EQ(proof.size(), 43u);
  // 43 characters hold 258 bits for 256 bits of data, so the last one has two unused bits. It
  // changes here from s (44) to t (45), and a lenient decoder would still read the same 32 bytes.
  const std::string nonCanonical = withUnusedBitSet(proof);
  // The texts in the standard alphabet are cut to 43 characters, which drops their single "=".
  // Their length is then right, and just the "+" or "/" is left to refuse.
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"32 bytes", proof, true},
      {"31 bytes", base64URLEncode(raw.substr(1)), false},
      {"33 bytes", base64URLEncode(raw + "x"), false},
      {"padded", proof + "=", false},
      {"standard alphabet +", base64Encode(std::string(32, '\xfb')).substr(0, 43), false},
      {"standard alphabet /", base64Encode(std::string(32, '\xff')).substr(0, 43), false},
      {"unused bits set", nonCanonical, false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeVaultProof(c.text);
    EXPECT_EQ(decoded.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*decoded, raw);
    }
  }
}

TEST(VaultProof, VerifiesAgainstTheStoredDigestOnly) {
  const std::string raw(32, 'p');
  const std::string proof = base64URLEncode(raw);
  const std::string stored = sha256(raw);
  // The digest covers the 32 decoded bytes, not the 43 characters of text.
  EXPECT_EQ(vaultProofHash(proof), stored);
  EXPECT_TRUE(verifyVaultProof(proof, stored));
  // The raw proof is 32 bytes long, like a digest, so its refusal shows that the comparison is
  // made with the hash. In the last case the digest does match, and the length of the proof alone
  // must refuse it.
  struct Case {
    const char* name;
    std::string proof, stored;
  } wrong[] = {
      {"other proof", base64URLEncode(std::string(32, 'q')), stored},
      {"stored hash of 31 bytes", proof, stored.substr(0, 31)},
      {"stored hash of 33 bytes", proof, stored + "x"},
      {"empty stored hash", proof, ""},
      {"the raw proof stored", proof, raw},
      {"31-byte proof matching its own digest", base64URLEncode(raw.substr(1)),
       sha256(raw.substr(1))},
  };
  for (const auto& c : wrong) EXPECT_FALSE(verifyVaultProof(c.proof, c.stored)) << c.name;
}

TEST(VaultIdentifier, Exactly16StrictBytes) {
  const std::string id = base64URLEncode(std::string(16, '\x07'));
  // 16 bytes are five groups of three and a rest of one: 20 characters and 2 more. The last
  // character carries four unused bits.
  ASSERT_EQ(id.size(), 22u);
  const std::string nonCanonical = withUnusedBitSet(id);
  EXPECT_EQ(decodeVaultIdentifier(id), std::string(16, '\x07'));
  for (const std::string& bad : {base64URLEncode(std::string(15, 'a')),
                                 base64URLEncode(std::string(17, 'a')), id + "==", nonCanonical,
                                 std::string(22, '=')})
    EXPECT_FALSE(decodeVaultIdentifier(bad)) << bad;
}

TEST(VaultKDF, BoundsAreInclusive) {
  const std::string salt = base64URLEncode(std::string(16, 's'));
  // The accepted ranges are 19456 to 262144 KiB of memory and 2 to 10 iterations, tried at both
  // ends and one step beyond. Each refused row has a single bad value, so a failure points at one
  // check.
  struct Case {
    std::string salt;
    int64_t memory, iterations;
    bool ok;
  } cases[] = {
      {salt, 19456, 2, true},         {salt, 262144, 10, true},
      {salt, 19455, 2, false},        {salt, 262145, 2, false},
      {salt, 65536, 1, false},        {salt, 65536, 11, false},
      {salt, -19456, 2, false},       {salt, 65536, -3, false},
      {base64URLEncode(std::string(15, 's')), 65536, 3, false},
      {salt + "=", 65536, 3, false},  {"", 65536, 3, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validKDFParams(KDFParams{c.salt, c.memory, c.iterations}), c.ok)
        << c.salt << " " << c.memory << " " << c.iterations;
}

// An envelope's text with the given members in front of a valid nonce and ciphertext.
std::string envelopeText(const std::string& version, size_t nonceBytes, size_t cipherBytes,
                         const std::string& extra = "") {
  // The version goes in without quotes, so a caller can pass any JSON token: "1" gives a number
  // and "\"1\"" a string. Extra members must start with their own comma.
  return "{\"v\":" + version + ",\"nonce\":\"" + base64URLEncode(std::string(nonceBytes, 'n')) +
         "\",\"ciphertext\":\"" + base64URLEncode(std::string(cipherBytes, 'c')) + "\"" + extra +
         "}";
}

TEST(VaultEnvelope, Shape) {
  const std::string nonce = base64URLEncode(std::string(12, 'n'));
  const std::string cipher = base64URLEncode(std::string(16, 'c'));
  // The version must be written as the integer 1, so 1.0 is refused although its value is equal.
  // The nonce has exactly 12 bytes and the ciphertext at least 16. Unknown members and white space
  // are accepted, but no second value may follow the object.
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"minimal", envelopeText("1", 12, 16), true},
      {"long ciphertext", envelopeText("1", 12, 4096), true},
      {"extra member", envelopeText("1", 12, 16, ",\"alg\":\"A256GCM\""), true},
      {"white space", " { \"v\" : 1 , \"nonce\" : \"" + nonce + "\" , \"ciphertext\" : \"" +
                          cipher + "\" }\n",
       true},
      {"v 2", envelopeText("2", 12, 16), false},
      {"v \"1\"", envelopeText("\"1\"", 12, 16), false},
      {"v 1.5", envelopeText("1.5", 12, 16), false},
      {"v 1.0", envelopeText("1.0", 12, 16), false},
      {"v true", envelopeText("true", 12, 16), false},
      {"v null", envelopeText("null", 12, 16), false},
      {"16-byte nonce", envelopeText("1", 16, 16), false},
      {"11-byte nonce", envelopeText("1", 11, 16), false},
      {"15-byte ciphertext", envelopeText("1", 12, 15), false},
      {"padded nonce", "{\"v\":1,\"nonce\":\"" + base64Encode(std::string(13, 'n')) +
                           "\",\"ciphertext\":\"" + cipher + "\"}",
       false},
      {"no v", "{\"nonce\":\"" + nonce + "\",\"ciphertext\":\"" + cipher + "\"}", false},
      {"no nonce", "{\"v\":1,\"ciphertext\":\"" + cipher + "\"}", false},
      {"no ciphertext", "{\"v\":1,\"nonce\":\"" + nonce + "\"}", false},
      {"nonce as a number", "{\"v\":1,\"nonce\":12,\"ciphertext\":\"" + cipher + "\"}", false},
      {"an array", "[" + envelopeText("1", 12, 16) + "]", false},
      {"a string", "\"" + cipher + "\"", false},
      {"trailing text", envelopeText("1", 12, 16) + "{}", false},
      {"not JSON", envelopeText("1", 12, 16).substr(1), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validVaultEnvelope(c.text), c.ok) << c.name;
}

TEST(VaultEnvelope, SummaryLimitIsExact) {
  const std::string base = envelopeText("1", 12, 16, ",\"pad\":\"\"");
  auto padded = [&](size_t size) {
    std::string text = base;
    // The base text ends in a quote and a brace, so two from the end is inside the empty "pad"
    // string, and each x adds one byte. The size asked for must not be below the base size, or the
    // unsigned subtraction wraps around.
    text.insert(text.size() - 2, size - base.size(), 'x');
    return text;
  };
  // The number is written out so that a change of the constant fails here instead of moving both
  // sides of the test.
  ASSERT_EQ(padded(kMaxSummaryEnvelopeBytes).size(), 37888u);
  EXPECT_TRUE(validVaultSummary(padded(37888)));
  EXPECT_FALSE(validVaultSummary(padded(37889)));
  EXPECT_TRUE(validVaultEnvelope(padded(37889)));  // a body has no limit of its own
  // Short enough, but with the wrong version: the summary check covers the shape as well as the
  // size.
  EXPECT_FALSE(validVaultSummary(envelopeText("2", 12, 16)));
}


// The largest content that fits is measured against a real save request built the way
// a browser builds it, so the overhead the rule assumes cannot drift below the truth.
TEST(EncryptedSize, TheLargestNoteThatFitsMakesARequestWithinTheLimit) {
  const std::string id(64, 'i');
  // In JSON the quote, the backslash and the newline take two bytes each and \x01 takes six, so a
  // rule that counted the unescaped title would come out too low.
  const std::string title = "Quote \" back\\slash \n and \x01 control";
  const std::string tags = "a,b";
  // Binary search for the largest body size that fits. It relies on the rule being monotone: above
  // a size that does not fit, no other fits.
  uint64_t low = 0, high = kEncryptedRequestLimit;
  while (low < high) {
    // Rounding up is what ends the loop. With low 5 and high 6, rounding down would give 5 again,
    // and low = mid would change nothing.
    const uint64_t mid = (low + high + 1) / 2;
    if (fitsEncryptedNote(id, title, tags, mid)) low = mid; else high = mid - 1;
  }
  // A rule that refused every size would leave low at 0, and the size check at the end would pass
  // without testing anything.
  ASSERT_GT(low, 6000000u);
  EXPECT_FALSE(fitsEncryptedNote(id, title, tags, low + 1));
  const nlohmann::json summaryPlain = {{"title", title}, {"tags", tags}};
  // The ciphertext is taken as 16 bytes longer than the plaintext, so even an empty plaintext
  // gives the shortest ciphertext an envelope may have.
  auto envelope = [](size_t plaintext) {
    return R"({"v":1,"nonce":")" + base64URLEncode(std::string(12, 'n')) + R"(","ciphertext":")" +
           base64URLEncode(std::string(plaintext + 16, 'c')) + "\"}";
  };
  const std::string summary = envelope(summaryPlain.dump().size());
  // Compares the calculated size with a summary that was really serialised, escapes included.
  EXPECT_EQ(summary.size(), envelopeTextBytes(summaryPlaintextBytes(title, tags)));
  // Both numbers are the largest int64_t, 19 digits, which makes these fields as long as a
  // positive value can.
  const std::string request = R"({"id":")" + id + R"(","base_revision":9223372036854775807,"epoch":9223372036854775807,"summary":)" +
                              summary + R"(,"body":)" + envelope(low) + "}";
  // At most, not exactly: the rule may allow for more overhead than this request has, but not for
  // less.
  EXPECT_LE(request.size(), kEncryptedRequestLimit);
  // A title and tags whose summary outgrows its bound never fit, whatever the body.
  EXPECT_FALSE(fitsEncryptedNote(id, std::string(30000, 't'), "", 1));
}

TEST(VaultArchives, NamesAndExpiry) {
  EXPECT_EQ(archiveCreatedAt(archiveName(1700000000, "ab")), 1700000000);
  // The time is the number after "archive-", up to the next "-". A leading plus is accepted, a
  // leading minus is not.
  EXPECT_EQ(archiveCreatedAt("archive-+5-x"), 5);
  // The number with twenty digits is too large for int64_t and must be refused, not wrapped or
  // cut.
  for (const char* name : {"archive--5-x", "archive-old-x", "archive-", "archive-12a-x", "archive-99999999999999999999-x", "other-5-x"})
    EXPECT_FALSE(archiveCreatedAt(name)) << name;
  // An archive expires once its age reaches the retention time: created at 0 it is due at exactly
  // that second, created at 1 it has one second left.
  EXPECT_TRUE(archiveExpired(0, kArchiveRetentionSeconds));
  EXPECT_FALSE(archiveExpired(1, kArchiveRetentionSeconds));
  // The difference of these two times does not fit in int64_t, so subtracting them directly would
  // overflow. The answer must still be right in both directions.
  EXPECT_TRUE(archiveExpired(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()));
  EXPECT_FALSE(archiveExpired(std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()));
}

TEST(VaultPaths, ABackupPathMustSitBesideTheNotes) {
  const std::string notes = "/data/tarn/notes";
  // The path is normalised before it is judged: "./x/.." drops out and a slash at the end does not
  // matter. What remains must be absolute, lie in the same directory as the notes, and have a name
  // that goes on after the prefix.
  struct Case {
    const char* path;
    bool valid;
  } cases[] = {
      {"/data/tarn/.tarn-migration-backup-1", true},
      {"/data/tarn/./x/../.tarn-migration-backup-1/", true},
      {"/data/tarn/.tarn-migration-backup-", false},
      {"/data/tarn/notes/.tarn-migration-backup-1", false},
      {"/data/.tarn-migration-backup-1", false},
      {"/data/tarn/notes", false},
      {"/data/tarn/backup-1", false},
      {".tarn-migration-backup-1", false},
      {"/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validSiblingPath(notes, c.path, ".tarn-migration-backup-"), c.valid) << c.path;
  // Quotes and backslashes get a backslash in front, and the newline becomes \x0a. The d after it
  // is the last letter of the input, not a hex digit.
  EXPECT_EQ(quotedName("a\"b\\c\nd"), "\"a\\\"b\\\\c\\x0ad\"");
}

}  // namespace
}  // namespace tarn::vault
